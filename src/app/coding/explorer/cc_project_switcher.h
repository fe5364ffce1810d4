#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"

#include "utils/outside_text.h"

#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QStackedWidget;

namespace tallisk {

class AppElidedLabel;
class StateContainer;
struct ResolvedProject;

// One entry of a project's menu.
struct ProjectMenuEntry {
    QString value;
    QString label;
    bool enabled = true;
    bool operator==(const ProjectMenuEntry&) const = default;
};

// The menu of a project row: settings always, reveal for a folder on this device, the local-only
// removals, delete.
QList<ProjectMenuEntry> projectMenuEntries(const ResolvedProject& project, bool localOnly, bool hasFolder);
// Why a folder must not go to the trash with its project (a drive root, the home folder or
// one that holds it), or empty when it may.
QString projectFolderTrashRefusal(const QString& folder);
// The projects the dropdown lists: the sandbox and those with a folder on this device, whose
// name holds the filter (ignoring case).
QList<ResolvedProject> listedProjects(StateContainer& container, const QString& filter);

// The line naming the active project; a tap opens or closes the dropdown.
class CcProjectSwitcherHeader : public QWidget {
    Q_OBJECT
public:
    CcProjectSwitcherHeader(bool expanded, QWidget* parent = nullptr);
    void setProject(const OutsideText& name, bool sandbox);
    QString text() const;

Q_SIGNALS:
    void tapped();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool expanded_;
    QLabel* icon_ = nullptr;
    AppElidedLabel* label_ = nullptr;
};

// The project list in place of the explorer: a filter, the add menu and a row per project.
class CcProjectDropdown : public QWidget {
    Q_OBJECT
public:
    CcProjectDropdown(StateContainer& container, QWidget* parent = nullptr);

    QLineEdit* filterField() const { return filter_; }
    QListWidget* list() const { return list_; }
    CcProjectSwitcherHeader* header() const { return header_; }
    void refresh();
    // The filter is emptied with every closing.
    void clearFilter();
    void choose(const QString& projectId);
    Task<void> runMenuAction(QString value, QString projectId);

Q_SIGNALS:
    void closeRequested();

private:
    void showMenu(const QPoint& pos);
    void addSyncButton(QListWidgetItem* item, const QString& projectId);
    Task<bool> confirmRemoval(QString value, QString name);

    StateContainer& container_;
    CcProjectSwitcherHeader* header_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QStackedWidget* body_ = nullptr;
    QListWidget* list_ = nullptr;
    QLabel* none_ = nullptr;
    TaskScope scope_;
};

// Names a new project, picks its folder and whether it stays on this device; registers and
// activates it. A folder already marked for another project is taken over only when confirmed.
Task<void> showCreateProjectDialog(QWidget* context, StateContainer& container);
// Picks a folder and registers it under its marker, as one of the user's cloud projects not on
// this device yet, or as a new local-only project; then activates it.
Task<void> showAddExistingProjectDialog(QWidget* context, StateContainer& container);

} // namespace tallisk
