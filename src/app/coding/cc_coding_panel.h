#pragma once

#include "utils/async/task_scope.h"

#include <QtWidgets/QWidget>

#include <functional>

class QLabel;
class QToolButton;

namespace tallisk {

class CcCodingWorkspaceView;
class CcExplorerTree;
class CcFindBar;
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

private:
    void layoutColumns();
    void followProject();
    void ensureSandbox();

    StateContainer& container_;
    QWidget* explorerColumn_ = nullptr;
    QLabel* projectName_ = nullptr;
    CcExplorerTree* explorer_ = nullptr;
    QWidget* explorerLine_ = nullptr;
    CcCodingWorkspaceView* editorArea_ = nullptr;
    CcFindBar* findBar_ = nullptr;
    bool sandboxEnsured_ = false;
    TaskScope scope_;
};

// Lends the explorer's undo and redo to the Edit commands while the coding panel is open and
// the explorer holds the focus; the slot is emptied when owner goes.
void attachCodingShortcuts(StateContainer& container, QObject* owner);
// Whether the focus is in an explorer tree.
bool explorerHasFocus();

} // namespace tallisk
