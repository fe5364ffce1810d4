#pragma once

#include "app/coding/tabs/cc_editor_group_model.h"
#include "utils/async/shared_task.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace tallisk {

class BrowserWorkspaceTabs;
class Clock;
class StateContainer;
class WorkspaceStateStore;

// The time source of the workspace's windows and deadlines; tests override it.
extern const Provider<Clock*> codingClockProvider;

// The user's "editor_associations" (an empty object while no settings are loaded) and
// "editor_enable_preview" (on while none are).
Json currentEditorAssociations(StateContainer& container);
bool editorPreviewEnabled(StateContainer& container);

// What the user chose for a tab with unsaved changes that is being closed.
enum class DirtyTabChoice { save, discard, cancel };

// How a dirty tab is asked about and saved. The editor host provides save (true once written);
// the view that closes tabs provides ask, which is told whether saving is possible.
struct DirtyTabHandlers {
    std::function<Task<DirtyTabChoice>(TabItem tab, bool canSave)> ask;
    std::function<Task<bool>(TabItem tab)> save;
};

// The user, project and folder whose tabs are shown.
struct WorkspaceKey {
    std::optional<QString> userId;
    QString projectId;
    QString rootPath;
    bool operator==(const WorkspaceKey&) const = default;
};

// The editor group of the active workspace: its operations, and its restore from and writes to
// the workspace state store ("editorpart.state"). A change of user or project empties the row
// and restores the new workspace's; nothing is written before that restore has finished.
// The tabs whose unsaved text the user was asked about before they go together: only a settle
// makes one, so a close can let go only the text the user answered for, as it was when answered.
class SettledTabs {
public:
    bool contains(const QString& id) const { return asked_.contains(id); }

private:
    friend class OpenTabsNotifier;
    QHash<QString, quint64> asked_; // id -> the group's edit clock when its text was settled
};

class OpenTabsNotifier : public Notifier<OpenTabsState> {
public:
    static constexpr const char* kStateKey = "editorpart.state";

    explicit OpenTabsNotifier(StateContainer* container);
    ~OpenTabsNotifier() override;

    // The index of the opened (or activated) tab.
    int openTab(TabItem tab, std::optional<bool> pinned = std::nullopt);
    // The open tab that already shows the same file in another editor, else the given tab.
    TabItem reuseOpenedResource(const TabItem& tab) const;
    void switchToTab(int index);
    void pinTab(const QString& id);
    // Never asks: closeTabAsking is the user's close.
    void closeTab(int index);
    void closeTabById(const QString& id);
    // The tabs of a deleted file or folder; the focus goes to the nearest surviving left tab.
    void closeTabByPath(const QString& path);
    // Closes the tabs going names, after their unsaved text was asked about: a tab with unsaved
    // text the user was not asked about (it joined, or was typed into while another tab's
    // question was open), or typed into since it was saved or let go, stays open.
    void closeSettledTabs(const SettledTabs& settled, const std::function<bool(const TabItem&, int)>& going);
    // The same for the tabs of path and what lies inside it.
    void closeSettledTabsAt(const SettledTabs& settled, const QString& path);
    void closeOtherTabs(int index);
    void closeTabsToRight(int index);
    void updateTab(const TabItem& tab);
    void replaceTab(const QString& oldId, const TabItem& tab);
    // A tab with unsaved text kept from elsewhere (an ended session of the same account) joins the
    // group, in place of a clean copy of it. False, and nothing changes, while a tab of that file
    // holds unsaved text of another document.
    bool keepUnsavedTab(TabItem tab);
    void markDirty(const QString& id, bool isDirty);
    // The tab's text was edited: a settle before this no longer answers for it.
    void noteEdited(const QString& id);
    // The tabs of a file, or of the files inside a folder.
    QStringList tabIdsAt(const QString& path) const;
    // A file or folder was renamed or moved: its tabs keep their views under the new path.
    void moveFile(const QString& from, const QString& to);

    // Closes the tab; one with unsaved changes asks first (ask overrides the handlers' ask).
    // True when the tab is gone. Cancel, a failed save, or nobody to ask keep it.
    Task<bool> closeTabAsking(QString id, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask = {});
    // Asks about each of these tabs that has unsaved changes, before they go together (Close
    // Others, a project switch, signing out, quitting): saves the ones the user saves and lets
    // the discarded ones be. False at the first cancel or failed save; then nothing should go.
    // An empty list means every tab.
    Task<bool> settleDirtyTabs(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask = {});
    // The same for these tabs alone, before closeSettledTabs lets them go: which were asked
    // about, or nothing at the first cancel or failed save.
    Task<std::optional<SettledTabs>> settleDirtyTabsToClose(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask = {});
    void setDirtyTabHandlers(DirtyTabHandlers handlers);
    const DirtyTabHandlers& dirtyTabHandlers() const { return dirtyHandlers_; }

    // Fails with "The workspace is not ready." when there is no usable workspace.
    Task<void> ensureRestored();
    Task<std::optional<QString>> readWorkspaceTabs();
    Task<void> writeWorkspaceTabs(QString text);

    bool needsRestore() const { return needsRestore_; }
    int revision() const { return revision_; }

private:
    Task<std::optional<SettledTabs>> settle(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask, bool every);
    void start();
    bool resolvePinned(const TabItem& tab, std::optional<bool> pinned);
    void watchPreviewSetting();
    void setSuppressed(OpenTabsState state);
    void onStateChanged();
    void onActiveProjectChanged();
    void onUserChanged();
    void onPreviewSettingChanged();
    void reset(bool keepDirty = false);
    void closeWhere(const std::function<bool(const TabItem&, int)>& going);
    std::optional<WorkspaceKey> currentKey() const;
    std::optional<SharedFuture<void>> runningRestore() const;
    std::optional<SharedFuture<void>> startHydrate();
    Task<void> hydrate();
    Task<void> readAndRestore(quint64 generation, int revision);
    Task<void> persist();
    std::shared_ptr<WorkspaceStateStore> stateStore();

    StateContainer* container_;
    bool needsRestore_ = true;
    bool suppressPersist_ = false;
    bool disposed_ = false;
    int revision_ = 0;
    int resetRevision_ = 0;
    std::optional<WorkspaceKey> hydratedKey_;
    quint64 generation_ = 0;
    std::shared_ptr<WorkspaceStateStore> store_;
    std::optional<WorkspaceKey> storeKey_;
    std::optional<SharedFuture<void>> pendingHydrate_;
    std::optional<std::pair<QString, QString>> lastProject_; // id, root path
    std::optional<std::optional<QString>> lastUser_;
    bool lastPreview_ = true;
    bool previewWatched_ = false;
    DirtyTabHandlers dirtyHandlers_;
    quint64 editClock_ = 0;
    QHash<QString, quint64> editedAt_;
    TaskScope scope_;
};

// One per account's container.
extern const Provider<OpenTabsNotifier> openTabsProvider;

// Asks over context whether to save a tab's changes before it closes: "Save" (when canSave),
// "Don't Save", or cancel (also a dismissal).
Task<DirtyTabChoice> askAboutDirtyTab(QWidget* context, TabItem tab, bool canSave);
// The question a view asks before one of its commands closes dirty tabs: the group's own ask
// handler when one is set, else the dialog above over context.
std::function<Task<DirtyTabChoice>(TabItem, bool)> dirtyTabAsker(StateContainer& container, QWidget* context);
// Asks about every dirty tab of the container's group before its tabs all go; true to go on.
Task<bool> settleAllDirtyTabs(StateContainer& container, QWidget* context);

// Binds the workspace model to a page of the account while it lives: open requests become tabs
// of container, and the navigation recorder runs as the page's invisible child.
void attachCodingWorkspace(StateContainer& container, QWidget* page);

// The open tabs as the browser agent sees them.
std::shared_ptr<BrowserWorkspaceTabs> makeBrowserWorkspaceTabs(StateContainer& container);

} // namespace tallisk
