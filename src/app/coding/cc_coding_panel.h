#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include <QtCore/QStringList>

#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <utility>

class QLabel;
class QStackedWidget;
class QToolButton;

namespace tallisk {

class CcCodingWorkspaceView;
class CcExplorerTree;
class CcFindBar;
class CcProjectDropdown;
class CcProjectSwitcherHeader;
class StateContainer;

// The coding workspace beside the chat: the explorer column (the project's name over its
// folder tree), the editor area, and the find bar across both. Kept mounted once opened, so
// hiding the explorer or the panel keeps the tree, the editors and the viewers as they were.
class CcCodingPanel : public QWidget {
    Q_OBJECT
public:
    explicit CcCodingPanel(StateContainer& container, QWidget* parent = nullptr);
    ~CcCodingPanel() override;

    CcExplorerTree* explorer() const { return explorer_; }
    CcCodingWorkspaceView* editorArea() const { return editorArea_; }
    CcFindBar* findBar() const { return findBar_; }
    QWidget* explorerColumn() const { return explorerColumn_; }
    CcProjectSwitcherHeader* projectHeader() const { return header_; }
    CcProjectDropdown* projectDropdown() const { return dropdown_; }
    bool dropdownOpen() const { return dropdownOpen_; }
    void toggleProjectDropdown();
    // What the explorer area shows: the tree, "No active project" or the missing folder.
    QWidget* explorerContent() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutColumns();
    void followProject();
    void ensureSandbox();

    StateContainer& container_;
    // The root the drop zone last logged, so a project change logs once.
    std::optional<QString> loggedRoot_;
    QWidget* explorerColumn_ = nullptr;
    QStackedWidget* columnStack_ = nullptr;
    QWidget* collapsed_ = nullptr;
    CcProjectSwitcherHeader* header_ = nullptr;
    CcProjectDropdown* dropdown_ = nullptr;
    bool dropdownOpen_ = false;
    QStackedWidget* explorerStack_ = nullptr;
    QLabel* noProject_ = nullptr;
    QLabel* pathMissing_ = nullptr;
    CcExplorerTree* explorer_ = nullptr;
    QWidget* explorerLine_ = nullptr;
    CcCodingWorkspaceView* editorArea_ = nullptr;
    CcFindBar* findBar_ = nullptr;
    bool sandboxEnsured_ = false;
    TaskScope scope_;
};

// The explorer and editor widths for a drag of the explorer's edge from startX to x: their sum
// stays, neither goes below 246; nothing when both minimums do not fit.
std::optional<std::pair<double, double>> explorerDragWidths(double startExplorer, double startEditor, double startX, double x);

// Lends the explorer's undo and redo to the Edit commands while the coding panel is open and
// the explorer holds the focus; the slot is emptied when owner goes.
void attachCodingShortcuts(StateContainer& container, QObject* owner);
// Whether the focus is in an explorer tree.
bool explorerHasFocus();

// A folder dropped on the project header or list: the project it is the folder of becomes
// active, one marked for a project joins under that id, any other becomes a new local-only
// project. Anything but one existing folder is refused with a message.
Task<void> handleProjectFolderDrop(QWidget* context, QStringList paths, StateContainer& container);
// Files dropped on the editor area open as pinned tabs, in drop order; folders are skipped.
void openDroppedFiles(StateContainer& container, const QStringList& paths);

} // namespace tallisk
