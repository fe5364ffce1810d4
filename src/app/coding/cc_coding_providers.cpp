/*
 * Holds the row of open editor tabs for the current user and project, asks about unsaved text
 * before tabs go, and stores the row per workspace. A tab operation builds a new state and hands
 * it to set(); the change signal then raises a revision count and, unless a restore is still owed,
 * spawns a write. A restore reads the store asynchronously and uses the result only if its
 * generation is still current and the row has not changed since the last reset. The free functions
 * at the end tie this group to a page, to the project switch and to the browser agent's view of
 * tabs.
 */
#include "app/coding/cc_coding_providers.h"

#include "app/cc_browser_agent_host.h"
#include "app/choice_sheet.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/user_settings_field_providers.h"
#include "app/coding/navigation/cc_editor_navigation_provider.h"
#include "app/coding/tabs/cc_editor_part_state.h"
#include "app/coding/tabs/cc_open_in_editor_event.h"
#include "app/coding/cc_workspace_services.h"
#include "services/settings_sync/projects_controller.h"
#include "services/workspace_state/workspace_state_store.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/files/path_style.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QPointer>

#include <cstdio>

namespace tallisk {

namespace {

// A file kind whose path is the given file, or lies inside it as a folder.
bool tabHasPath(const TabItem& tab, const QString& path)
{
    // Tabs of other kinds do not match, whatever their path field holds.
    if (!tab.isFileKind())
        return false;
    return pathStartsWith(tab.filePath, path, hostPathStyle());
}

// Keeps the preview mark only while a tab with that id is still in the list. Operations that
// remove or swap tabs pass their new list through here, so the state does not go on naming a
// preview tab that has left the row.
std::optional<QString> previewAfter(const QList<TabItem>& tabs, const std::optional<QString>& previewTabId)
{
    if (!previewTabId)
        return std::nullopt;
    for (const TabItem& t : tabs)
        if (t.id == *previewTabId)
            return previewTabId;
    return std::nullopt;
}

// Gives a tab its new id and path after a move, so that the two stay in step. Moving /a/b to /a/c
// turns the path /a/b/x.txt into /a/c/x.txt, and an id containing the old path changes the same
// way; an id without it stays as it was.
TabItem rebaseTab(const TabItem& tab, const QString& from, const QString& to)
{
    if (!tab.isFileKind())
        return tab;
    auto replaceFirst = [&](QString s) {
        // Plain text search, and only the first occurrence is replaced: a folder name that recurs
        // deeper in the path keeps its later copies.
        const qsizetype at = s.indexOf(from);
        if (at >= 0)
            s.replace(at, from.size(), to);
        return s;
    };
    TabItem next = tab;
    next.id = replaceFirst(tab.id);
    next.filePath = replaceFirst(tab.filePath);
    // Taken from the new path, so renaming the file itself also changes the name shown, while
    // moving its folder leaves it alone.
    next.fileName = pathBasename(next.filePath, hostPathStyle());
    return next;
}

} // namespace

namespace {

// The settings are read only once the account has built its controller (the settings gate does
// before the main page shows): a container without one keeps the defaults.
bool settingsAvailable(StateContainer& container)
{
    // isBuilt() comes first and short-circuits, so a controller that nobody has built is not read.
    // One that was built may still hold null, which counts as unavailable too.
    return container.isBuilt(userSettingsControllerProvider) && container.read(userSettingsControllerProvider);
}

} // namespace

// An empty object stands for both cases, no controller yet and settings without a value, so the
// result can be used without a further check.
Json currentEditorAssociations(StateContainer& container)
{
    if (!settingsAvailable(container))
        return Json::object();
    const std::optional<UserSettings>& settings = container.read(userSettingsProvider).value();
    return settings ? settings->editorAssociations : Json::object();
}

// Preview counts as enabled until the account's settings are there to say otherwise.
bool editorPreviewEnabled(StateContainer& container)
{
    if (!settingsAvailable(container))
        return true;
    return container.read(userSettingsEditorEnablePreviewProvider).value();
}

const Provider<Clock*> codingClockProvider(QStringLiteral("codingClockProvider"), [](StateContainer&) { return &Clock::system(); });

OpenTabsNotifier::OpenTabsNotifier(StateContainer* container) : container_(container)
{
    // The group listens to its own signal, so tab operations only need to call set(); counting and
    // writing happen in onStateChanged(). setSuppressed() depends on this running before set()
    // returns.
    connect(this, &NotifierBase::changed, this, [this] { onStateChanged(); });
    // Subscribing from inside the provider's build would make the group depend on the project
    // and be rebuilt, tabs lost, on every switch: the listeners start on the next turn.
    QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
}

OpenTabsNotifier::~OpenTabsNotifier()
{
    disposed_ = true;
    ++generation_;
    // A destructor cannot wait, so the store closes in a detached task. The lambda captures
    // nothing and takes the pointer as a parameter, which the coroutine frame copies; that keeps
    // the store alive until dispose() is through.
    if (std::shared_ptr<WorkspaceStateStore> store = std::move(store_))
        spawnDetached([](std::shared_ptr<WorkspaceStateStore> s) -> Task<void> { co_await s->dispose(); }(store), "close workspace state");
}

void OpenTabsNotifier::start()
{
    if (disposed_)
        return;
    try {
        const ResolvedProject& project = container_->watch(activeProjectProvider, this, [this] { onActiveProjectChanged(); });
        // The baseline for onActiveProjectChanged(), which ignores a notification that leaves both
        // the id and the root folder as they are.
        lastProject_ = std::make_pair(project.id(), project.local.rootPath.value_or(QString()));
    } catch (const std::exception& e) {
        // This runs from the event loop, which must never see the error: without a project the
        // tabs stay empty.
        std::fprintf(stderr, "[coding] no active project for the open tabs: %s\n", e.what());
        return;
    }
    lastUser_ = container_->watch(currentUserIdProvider, this, [this] { onUserChanged(); }).value();
    watchPreviewSetting();
    scope_.spawn([this] { return hydrate(); }, "restore open tabs");
}

// Subscribes at most once, and only when the settings exist. They may arrive after start(), so
// resolvePinned() tries again whenever a tab is opened.
void OpenTabsNotifier::watchPreviewSetting()
{
    if (previewWatched_ || !settingsAvailable(*container_))
        return;
    previewWatched_ = true;
    lastPreview_ = container_->watch(userSettingsEditorEnablePreviewProvider, this, [this] { onPreviewSettingChanged(); }).value();
}

// Decides whether a tab opens pinned or as the preview. The order matters: with previews switched
// off everything is pinned, then unsaved text pins a file tab whatever the caller asked, and only
// then does the caller's wish count, with preview as the default.
bool OpenTabsNotifier::resolvePinned(const TabItem& tab, std::optional<bool> pinned)
{
    // An empty lastProject_ means start() has not got as far as reading the project. Subscribing
    // waits for it, for the reason given in the constructor.
    if (!disposed_ && lastProject_)
        watchPreviewSetting();
    if (!editorPreviewEnabled(*container_))
        return true;
    // The next preview would take this tab's place in the row, and the unsaved text with it.
    if (tab.kind == TabKind::file && tab.isDirty)
        return true;
    return pinned.value_or(false);
}

// For a state that comes from a reset or a restore and not from the user. revision_ stays put, so
// readAndRestore() does not mistake it for tabs opened in the meantime, and nothing is written.
void OpenTabsNotifier::setSuppressed(OpenTabsState state)
{
    suppressPersist_ = true;
    set(std::move(state));
    suppressPersist_ = false;
}

void OpenTabsNotifier::onStateChanged()
{
    if (suppressPersist_)
        return;
    // Counted even while a restore is owed. The write is then left to readAndRestore(), which
    // persists the row itself when it finds that the count has moved.
    ++revision_;
    if (!needsRestore_)
        scope_.spawn([this] { return persist(); }, "write open tabs");
}

// Returns the index where the tab ended up. With the row [A, B] and B as preview, opening C
// unpinned gives [A, C] and returns 1, C being the new preview; opening C pinned gives [A, B, C]
// and returns 2, and B stays the preview.
int OpenTabsNotifier::openTab(TabItem tab, std::optional<bool> pinned)
{
    const bool pin = resolvePinned(tab, pinned);
    OpenTabsState next = value();
    if (const int i = next.indexOfId(tab.id); i >= 0) {
        // The tab already in the row stays; only the focus and maybe the preview change.
        next.activeIndex = i;
        // Opening the preview tab again as pinned promotes it; an unpinned call leaves the mark as
        // it is.
        if (pin && next.isPreview(next.tabs[i]))
            next.previewTabId.reset();
        set(std::move(next));
        return i;
    }
    if (!pin && next.previewTabId) {
        if (const int j = next.indexOfId(*next.previewTabId); j >= 0) {
            // The id has to be copied before the next line moves the tab away. The append path
            // below keeps the same order.
            next.previewTabId = tab.id;
            next.tabs[j] = std::move(tab);
            next.activeIndex = j;
            set(std::move(next));
            return j;
        }
    }
    if (!pin)
        next.previewTabId = tab.id;
    next.tabs.append(std::move(tab));
    next.activeIndex = int(next.tabs.size()) - 1;
    const int index = next.activeIndex;
    set(std::move(next));
    return index;
}

// Looks for a tab that shows the same file under another id and returns it in place of the given
// one. The active tab is preferred when several match, so the focus does not jump to a twin.
// Without a match the argument comes back, and the row itself is not touched.
TabItem OpenTabsNotifier::reuseOpenedResource(const TabItem& tab) const
{
    const OpenTabsState& state = value();
    if (state.indexOfId(tab.id) >= 0 || !tab.isFileKind())
        return tab;
    if (const std::optional<TabItem> active = state.activeTab(); active && active->isFileKind() && active->filePath == tab.filePath)
        return *active;
    for (const TabItem& t : state.tabs)
        if (t.isFileKind() && t.filePath == tab.filePath)
            return t;
    return tab;
}

void OpenTabsNotifier::switchToTab(int index)
{
    if (index < 0 || index >= value().tabs.size())
        return;
    OpenTabsState next = value();
    next.activeIndex = index;
    set(std::move(next));
}

// Pinning is nothing more than clearing the preview mark, since the other tabs are pinned already.
// The id may refer to the state's own string, as in onPreviewSettingChanged(), so it must not be
// read after set().
void OpenTabsNotifier::pinTab(const QString& id)
{
    if (!value().previewTabId || *value().previewTabId != id)
        return;
    OpenTabsState next = value();
    next.previewTabId.reset();
    set(std::move(next));
}

// Does not look at isDirty: asking about unsaved text is the part of closeTabAsking(). An index
// out of range does nothing, which closeTabById() relies on for an unknown id.
void OpenTabsNotifier::closeTab(int index)
{
    if (index < 0 || index >= value().tabs.size())
        return;
    OpenTabsState next = value();
    const int a = next.activeIndex;
    next.tabs.removeAt(index);
    const int n = int(next.tabs.size());
    // With four tabs and index 2 active, closing 0 gives 1, the same tab; closing 2 keeps 2, now
    // its right neighbour. With 3 active, closing 3 gives 2. Closing the only tab gives -1.
    if (a >= n)
        next.activeIndex = n - 1;
    else if (index < a)
        next.activeIndex = a - 1;
    next.previewTabId = previewAfter(next.tabs, next.previewTabId);
    set(std::move(next));
}

void OpenTabsNotifier::closeTabById(const QString& id)
{
    closeTab(value().indexOfId(id));
}

QStringList OpenTabsNotifier::tabIdsAt(const QString& path) const
{
    QStringList ids;
    for (const TabItem& tab : value().tabs)
        if (tabHasPath(tab, path))
            ids << tab.id;
    return ids;
}

void OpenTabsNotifier::closeTabByPath(const QString& path)
{
    closeWhere([&](const TabItem& tab, int) { return tabHasPath(tab, path); });
}

// Closes the chosen tabs, but spares a file tab whose unsaved text the user has not answered for
// or has edited since. An answer stamped 7 covers a last edit stamped 7; one more edit stamps 8
// and the tab stays.
void OpenTabsNotifier::closeSettledTabs(const SettledTabs& settled, const std::function<bool(const TabItem&, int)>& going)
{
    closeWhere([&](const TabItem& tab, int index) {
        if (!going(tab, index))
            return false;
        if (tab.kind != TabKind::file || !tab.isDirty)
            return true;
        const auto answered = settled.asked_.constFind(tab.id);
        // A tab without a noted edit yields zero here, so its answer alone is enough to close it.
        return answered != settled.asked_.cend() && editedAt_.value(tab.id) <= *answered;
    });
}

void OpenTabsNotifier::closeSettledTabsAt(const SettledTabs& settled, const QString& path)
{
    closeSettledTabs(settled, [&](const TabItem& tab, int) { return tabHasPath(tab, path); });
}

// Removes all matching tabs in one pass with a single set(), so listeners do not see half-closed
// rows. The predicate gets indexes of the old row.
void OpenTabsNotifier::closeWhere(const std::function<bool(const TabItem&, int)>& going)
{
    const OpenTabsState& old = value();
    QList<TabItem> kept;
    // Maps each old index to its place in the new row; -1 marks a tab that is going.
    QList<int> newIndexOf(old.tabs.size(), -1);
    for (int i = 0; i < old.tabs.size(); ++i) {
        if (!going(old.tabs[i], i)) {
            newIndexOf[i] = int(kept.size());
            kept.append(old.tabs[i]);
        }
    }
    // Nothing matched: returning without set() avoids a needless revision and write.
    if (kept.size() == old.tabs.size())
        return;
    OpenTabsState next;
    if (!kept.isEmpty()) {
        const int a = old.activeIndex;
        int active = 0;
        if (a >= 0 && a < old.tabs.size()) {
            if (newIndexOf[a] >= 0) {
                active = newIndexOf[a];
            } else {
                // The active tab is going, so the nearest survivor to its left takes over, or the
                // first tab if there is none. For [A, B, C, D] with C active, closing B and C
                // activates A at 0. closeTab() differs: it moves to the right neighbour where
                // there is one.
                for (int i = a - 1; i >= 0; --i) {
                    if (newIndexOf[i] >= 0) {
                        active = newIndexOf[i];
                        break;
                    }
                }
            }
        }
        next.activeIndex = std::clamp(active, 0, int(kept.size()) - 1);
        next.previewTabId = previewAfter(kept, old.previewTabId);
        next.tabs = std::move(kept);
    }
    set(std::move(next));
}

void OpenTabsNotifier::closeOtherTabs(int index)
{
    if (index < 0 || index >= value().tabs.size())
        return;
    OpenTabsState next;
    // A copy, because set() replaces the list it comes from.
    const TabItem keep = value().tabs[index];
    next.tabs = {keep};
    next.activeIndex = 0;
    if (value().isPreview(keep))
        next.previewTabId = keep.id;
    set(std::move(next));
}

void OpenTabsNotifier::closeTabsToRight(int index)
{
    if (index < 0 || index >= value().tabs.size())
        return;
    OpenTabsState next = value();
    next.tabs = next.tabs.mid(0, index + 1);
    // An active tab beyond the cut gives its focus to the last one kept: with index 1 and tab 3
    // active, the row shrinks to two tabs and 1 becomes active.
    next.activeIndex = std::clamp(next.activeIndex, 0, index);
    next.previewTabId = previewAfter(next.tabs, next.previewTabId);
    set(std::move(next));
}

// Finds the tab by its own id, so the preview mark still fits afterwards. A tab whose id changes
// has to go through replaceTab().
void OpenTabsNotifier::updateTab(const TabItem& tab)
{
    const int i = value().indexOfId(tab.id);
    if (i < 0)
        return;
    OpenTabsState next = value();
    next.tabs[i] = tab;
    set(std::move(next));
}

void OpenTabsNotifier::replaceTab(const QString& oldId, const TabItem& tab)
{
    const int i = value().indexOfId(oldId);
    if (i < 0)
        return;
    OpenTabsState next = value();
    next.tabs[i] = tab;
    // If the preview tab was replaced by one with another id, the mark lapses here and the new tab
    // counts as pinned.
    next.previewTabId = previewAfter(next.tabs, next.previewTabId);
    set(std::move(next));
}

void OpenTabsNotifier::markDirty(const QString& tabId, bool isDirty)
{
    const QString id = tabId; // the caller's text may live in the list that set() replaces
    const int i = value().indexOfId(id);
    if (i < 0)
        return;
    if (value().tabs[i].kind == TabKind::file) {
        OpenTabsState next = value();
        next.tabs[i].isDirty = isDirty;
        set(std::move(next));
    }
    // Runs for both values of isDirty and for other tab kinds as well: a tab that was edited stays
    // pinned after its save.
    pinTab(id);
}

// Follows a rename or move of a file, or of a folder with open files below it. Tabs keep their
// position and their unsaved mark; nothing is set when no tab lies at the old path.
void OpenTabsNotifier::moveFile(const QString& from, const QString& to)
{
    if (from == to)
        return;
    OpenTabsState next = value();
    bool any = false;
    for (TabItem& t : next.tabs) {
        if (!tabHasPath(t, from))
            continue;
        // Has to be asked while the tab still has its old id; the mark then moves to the new one.
        const bool wasPreview = next.isPreview(t);
        t = rebaseTab(t, from, to);
        if (wasPreview)
            next.previewTabId = t.id;
        any = true;
    }
    if (any)
        set(std::move(next));
}

// One counter serves all tabs, so an answer stamped with its present value covers the edits noted
// up to then, and a later edit in any tab gets a higher number.
void OpenTabsNotifier::noteEdited(const QString& id)
{
    editedAt_.insert(id, ++editClock_);
}

// The save step is taken from here in each closing method, while the asker is used only when the
// caller passes none.
void OpenTabsNotifier::setDirtyTabHandlers(DirtyTabHandlers handlers)
{
    dirtyHandlers_ = std::move(handlers);
}

// True means that the tab is gone. An unknown id, a cancel, a failed save or an edit made after
// the answer gives false.
Task<bool> OpenTabsNotifier::closeTabAsking(QString id, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask)
{
    co_await scope_.enter();
    const int index = value().indexOfId(id);
    if (index < 0)
        co_return false;
    // A copy, since the row may be replaced during the waits below.
    const TabItem tab = value().tabs[index];
    if (tab.kind != TabKind::file || !tab.isDirty) {
        closeTab(index);
        co_return true;
    }
    if (!ask)
        ask = dirtyHandlers_.ask;
    // Nobody to ask: the changes are kept rather than dropped unseen.
    if (!ask)
        co_return false;
    // Copied before the wait, so the question and the save that follows use the same handler even
    // if the handlers are replaced meanwhile.
    const auto save = dirtyHandlers_.save;
    const DirtyTabChoice choice = co_await ask(tab, bool(save));
    if (choice == DirtyTabChoice::cancel)
        co_return false;
    SettledTabs settled;
    // Stamped before the save is awaited: text typed while it writes gets a later number and keeps
    // the tab open.
    settled.asked_.insert(id, editClock_);
    if (choice == DirtyTabChoice::save) {
        if (!save || !co_await save(tab))
            co_return false;
    }
    // The row may have changed while the user chose or the save wrote.
    closeSettledTabs(settled, [&](const TabItem& t, int) { return t.id == id; });
    co_return value().indexOfId(id) < 0;
}

// An empty list means all open tabs. True says that each unsaved tab among them was saved or let
// go, so the caller may go ahead.
Task<bool> OpenTabsNotifier::settleDirtyTabs(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask)
{
    co_await scope_.enter();
    // Every tab is settled before the group goes (a sign-out, a switch, a quit), which keeps what
    // is still marked.
    const bool every = ids.isEmpty();
    if (every)
        for (const TabItem& t : value().tabs)
            ids << t.id;
    auto settling = settle(std::move(ids), std::move(ask), every);
    co_return (co_await std::move(settling)).has_value();
}

// Hands back the stamped answers for closeSettledTabs(), which compares them with later edits.
// Unlike settleDirtyTabs(), an empty list here settles nothing and succeeds, and discarded tabs
// keep their unsaved mark.
Task<std::optional<SettledTabs>> OpenTabsNotifier::settleDirtyTabsToClose(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask)
{
    return settle(std::move(ids), std::move(ask), false);
}

// Asks about one tab after another in the order given. The first cancel, failed save or missing
// asker ends it with no result; tabs saved before that stay saved.
Task<std::optional<SettledTabs>> OpenTabsNotifier::settle(QStringList ids, std::function<Task<DirtyTabChoice>(TabItem, bool)> ask, bool every)
{
    co_await scope_.enter();
    // Named tabs are closed by the caller's action, which lets their text go; one that then fails
    // (a trash move refused, the tab that stays went meanwhile) keeps them unsaved.
    SettledTabs settled;
    if (!ask)
        ask = dirtyHandlers_.ask;
    // Collected and unmarked only after the last answer, so a cancel halfway leaves the tabs
    // already answered with discard still marked as unsaved.
    QStringList discarded;
    for (const QString& id : ids) {
        // Read afresh: the row may have changed while the user chose.
        const int index = value().indexOfId(id);
        if (index < 0)
            continue;
        const TabItem tab = value().tabs[index];
        if (tab.kind != TabKind::file || !tab.isDirty)
            continue;
        if (!ask)
            co_return std::nullopt;
        const auto save = dirtyHandlers_.save;
        switchToTab(index); // the question is about what the user sees
        const DirtyTabChoice choice = co_await ask(tab, bool(save));
        if (choice == DirtyTabChoice::cancel)
            co_return std::nullopt;
        // What the save writes or the user let go is the text as it is now.
        const quint64 answeredAt = editClock_;
        if (choice == DirtyTabChoice::save && (!save || !co_await save(tab)))
            co_return std::nullopt;
        settled.asked_.insert(id, answeredAt);
        if (choice == DirtyTabChoice::discard && every)
            discarded << id;
    }
    // The user let these go: nothing keeps their text for later.
    for (const QString& id : discarded)
        markDirty(id, false);
    co_return settled;
}

// Names the stored row by user, project and root folder, so the same project in another folder has
// a row of its own. Without a root folder there is no key, and nothing is read or written.
std::optional<WorkspaceKey> OpenTabsNotifier::currentKey() const
{
    const ResolvedProject& project = container_->read(activeProjectProvider);
    const QString root = project.local.rootPath.value_or(QString());
    if (root.isEmpty())
        return std::nullopt;
    return WorkspaceKey{container_->read(currentUserIdProvider).value(), project.id(), root};
}

// The unsaved tab takes the place of a stored copy of it: that one is clean and names another
// document, which would drop the text. One of the same file that holds unsaved text of another
// document is kept, and the unsaved tab does not join: either text would be lost.
static bool joinUnsavedTab(OpenTabsState& state, const TabItem& tab)
{
    // Matches by id, or by path between two file tabs, because the stored copy may have been
    // opened under another id.
    const auto same = std::find_if(state.tabs.begin(), state.tabs.end(), [&](const TabItem& t) {
        return t.id == tab.id || (t.kind == TabKind::file && tab.kind == TabKind::file && t.filePath == tab.filePath);
    });
    if (same == state.tabs.end()) {
        state.tabs.append(tab);
        return true;
    }
    if (same->kind == TabKind::file && same->isDirty && same->sessionKey != tab.sessionKey)
        return false;
    // An unsaved tab must not take over the preview mark, or the next preview would replace it.
    if (state.previewTabId && *state.previewTabId == same->id)
        state.previewTabId.reset();
    *same = tab;
    return true;
}

// Works on a copy, so a refusal leaves the row as it was. The focus stays where it is unless no
// tab was active.
bool OpenTabsNotifier::keepUnsavedTab(TabItem tab)
{
    tab.isDirty = true;
    OpenTabsState next = value();
    if (!joinUnsavedTab(next, tab))
        return false;
    if (next.activeIndex < 0)
        next.activeIndex = 0;
    set(std::move(next));
    return true;
}

void OpenTabsNotifier::reset(bool keepDirty)
{
    needsRestore_ = true;
    // Remembers the count so that tabs opened before the read begins are noticed too. After a
    // reset at 5, a tab opened at once makes it 6; the read then starts with 6 and ends with 6,
    // but 6 is not 5, so the row counts as changed.
    resetRevision_ = revision_;
    OpenTabsState kept;
    if (keepDirty)
        for (const TabItem& tab : value().tabs)
            if (tab.kind == TabKind::file && tab.isDirty)
                kept.tabs.append(tab);
    setSuppressed(std::move(kept));
}

// Acts on a new project id or a new root folder. When only the folder differs the row is not
// reset, but hydrate() still runs for the new key, and a row changed since the last reset wins
// over what is stored there.
void OpenTabsNotifier::onActiveProjectChanged()
{
    if (disposed_)
        return;
    const ResolvedProject& project = container_->read(activeProjectProvider);
    const auto next = std::make_pair(project.id(), project.local.rootPath.value_or(QString()));
    const auto previous = std::exchange(lastProject_, next);
    if (previous && *previous == next)
        return;
    // Unsaved text stays open across the switch, saved where it belongs: the switch guard has
    // settled every tab it asked about (saved, or let go and so no longer marked), so what is
    // still marked joined or was typed during its questions, or the switch came unasked (another
    // device, settings sync).
    if (previous && previous->first != next.first)
        reset(true);
    scope_.spawn([this] { return hydrate(); }, "restore open tabs");
}

void OpenTabsNotifier::onUserChanged()
{
    if (disposed_)
        return;
    const std::optional<QString> user = container_->read(currentUserIdProvider).value();
    const auto previous = std::exchange(lastUser_, user);
    if (previous && *previous == user)
        return;
    reset();
    scope_.spawn([this] { return hydrate(); }, "restore open tabs");
}

// Turning previews off pins the tab that is the preview now. Turning them on changes no open tab
// and takes effect with the next one opened.
void OpenTabsNotifier::onPreviewSettingChanged()
{
    const bool on = editorPreviewEnabled(*container_);
    const bool was = std::exchange(lastPreview_, on);
    if (was && !on && value().previewTabId)
        pinTab(*value().previewTabId);
}

// A finished restore counts as none, which lets the loop in ensureRestored() come to an end.
std::optional<SharedFuture<void>> OpenTabsNotifier::runningRestore() const
{
    if (pendingHydrate_ && !pendingHydrate_->isCompleted())
        return pendingHydrate_;
    return std::nullopt;
}

// Contains no wait, so the check and the bookkeeping cannot interleave with another call on the
// same thread. No result means that there is nothing to wait for.
std::optional<SharedFuture<void>> OpenTabsNotifier::startHydrate()
{
    if (disposed_)
        return std::nullopt;
    const std::optional<WorkspaceKey> key = currentKey();
    if (!key)
        return std::nullopt;
    // For the same workspace a running read is shared and a finished one is not repeated. It is
    // read again only if a reset has come since.
    if (hydratedKey_ && *hydratedKey_ == *key) {
        if (auto running = runningRestore())
            return running;
        if (!needsRestore_)
            return std::nullopt;
    }
    hydratedKey_ = key;
    // Holds persist() back until the stored row has been read; otherwise the present row could
    // overwrite it first.
    needsRestore_ = true;
    // Makes an older read still under way drop its result when it resumes.
    const quint64 g = ++generation_;
    const int r = revision_;
    pendingHydrate_ = shareTask(scope_.run([this, g, r] { return readAndRestore(g, r); }));
    return pendingHydrate_;
}

Task<void> OpenTabsNotifier::hydrate()
{
    co_await scope_.enter();
    if (std::optional<SharedFuture<void>> running = startHydrate())
        co_await *running;
}

Task<void> OpenTabsNotifier::readAndRestore(quint64 generation, int revision)
{
    const std::optional<QString> raw = co_await readWorkspaceTabs();
    // A newer restore has taken over, and clearing needsRestore_ is its business.
    if (disposed_ || generation_ != generation)
        co_return;
    // Tabs opened since the last reset, or while the value was read, win over the stored ones.
    const bool changed = !(revision == revision_ && revision == resetRevision_);
    if (!changed) {
        OpenTabsState restored;
        if (raw) {
            try {
                // Text that cannot be parsed leaves the restored row empty, the same as having no
                // stored value, and the restore still completes.
                restored = deserializeOpenTabs(*raw);
            } catch (const FormatError&) {
            } catch (const JsonTypeError&) {
            }
        }
        // Dirty tabs kept through a project switch join the restored ones.
        for (const TabItem& tab : value().tabs)
            if (tab.isDirty)
                joinUnsavedTab(restored, tab);
        if (restored.activeIndex < 0 && !restored.tabs.isEmpty())
            restored.activeIndex = 0;
        setSuppressed(std::move(restored));
    }
    // Cleared only once the row is in place, and before persist(), which returns at once while the
    // flag is set.
    needsRestore_ = false;
    if (changed)
        co_await persist();
}

Task<void> OpenTabsNotifier::persist()
{
    co_await scope_.enter();
    // Checked again here because a reset may have come between spawning this task and running it;
    // writing then would store the emptied row.
    if (needsRestore_ || !currentKey())
        co_return;
    // Serialises the row as it is now and not as it was when the task was spawned, so a delayed
    // write does not bring back an older state.
    co_await writeWorkspaceTabs(serializeOpenTabs(value()));
}

Task<void> OpenTabsNotifier::ensureRestored()
{
    co_await scope_.enter();
    if (needsRestore_ && !runningRestore())
        co_await hydrate();
    // A loop, because a project or user change can start another restore while this one is
    // awaited.
    while (std::optional<SharedFuture<void>> running = runningRestore())
        co_await *running;
    // Reached, for example, when the project has no root folder: hydrate() then starts nothing and
    // the flag stays set.
    if (needsRestore_)
        throw StateError(QStringLiteral("The workspace is not ready."));
}

// Keeps one store open for the current key and replaces it when the key changes. Gives null when
// there is no key.
std::shared_ptr<WorkspaceStateStore> OpenTabsNotifier::stateStore()
{
    const std::optional<WorkspaceKey> key = currentKey();
    if (!key)
        return nullptr;
    if (store_ && storeKey_ == key)
        return store_;
    if (std::shared_ptr<WorkspaceStateStore> old = std::move(store_))
        spawnDetached([](std::shared_ptr<WorkspaceStateStore> s) -> Task<void> { co_await s->dispose(); }(old), "close workspace state");
    store_ = std::make_shared<WorkspaceStateStore>(key->userId, key->projectId, key->rootPath);
    storeKey_ = key;
    return store_;
}

Task<std::optional<QString>> OpenTabsNotifier::readWorkspaceTabs()
{
    co_await scope_.enter();
    // The local pointer keeps the store object alive through the wait, even if a switch replaces
    // store_ meanwhile.
    std::shared_ptr<WorkspaceStateStore> store = stateStore();
    if (!store)
        co_return std::nullopt;
    co_return co_await store->getString(QString::fromLatin1(kStateKey));
}

Task<void> OpenTabsNotifier::writeWorkspaceTabs(QString text)
{
    co_await scope_.enter();
    std::shared_ptr<WorkspaceStateStore> store = stateStore();
    if (!store)
        co_return;
    co_await store->setString(QString::fromLatin1(kStateKey), std::move(text));
}

const Provider<OpenTabsNotifier> openTabsProvider(QStringLiteral("openTabsProvider"),
                                                  [](StateContainer& c) { return OpenTabsNotifier(&c); });

// Without a way to save, the sheet offers only discard and cancel. A sheet that ends with no
// choice counts as cancel, so the text is kept.
Task<DirtyTabChoice> askAboutDirtyTab(QWidget* context, TabItem tab, bool canSave)
{
    QList<ChoiceSheetRow> rows;
    if (canSave)
        rows.append({QStringLiteral("save"), I(QStringLiteral("Save")), {}});
    rows.append({QStringLiteral("discard"), I(QStringLiteral("Don't Save")), I(QStringLiteral("Your changes will be lost."))});
    AppDialogRoute* route = ChoiceSheet::open(
        context, ChoiceSheet::Options{.title = I(QStringLiteral("Do you want to save the changes you made to {name}?"), {{"name", tab.fileName}}),
                                      .rows = rows,
                                      .cancelLabel = I(QStringLiteral("Cancel"))});
    const std::optional<QString> chosen = co_await ChoiceSheet::result(route);
    if (chosen == QLatin1String("save"))
        co_return DirtyTabChoice::save;
    if (chosen == QLatin1String("discard"))
        co_return DirtyTabChoice::discard;
    co_return DirtyTabChoice::cancel;
}

// A registered handler takes precedence; otherwise the returned function opens the sheet over the
// given widget.
std::function<Task<DirtyTabChoice>(TabItem, bool)> dirtyTabAsker(StateContainer& container, QWidget* context)
{
    if (auto ask = container.read(openTabsProvider).dirtyTabHandlers().ask)
        return ask;
    // The function may be called after the widget is gone. It then answers cancel, so unsaved text
    // is not dropped without a question.
    QPointer<QWidget> anchor = context;
    return [anchor](TabItem tab, bool canSave) -> Task<DirtyTabChoice> {
        if (!anchor)
            co_return DirtyTabChoice::cancel;
        auto asking = askAboutDirtyTab(anchor, std::move(tab), canSave);
        co_return co_await std::move(asking);
    };
}

Task<bool> settleAllDirtyTabs(StateContainer& container, QWidget* context)
{
    auto settling = container.read(openTabsProvider).settleDirtyTabs({}, dirtyTabAsker(container, context));
    co_return co_await std::move(settling);
}

namespace {

BrowserWorkspaceTab toBrowserTab(const TabItem& t)
{
    BrowserWorkspaceTab b;
    b.id = t.id;
    b.sessionKey = t.sessionKey;
    b.kind = t.kind == TabKind::web    ? BrowserWorkspaceTab::Kind::web
             : t.kind == TabKind::html ? BrowserWorkspaceTab::Kind::html
                                       : BrowserWorkspaceTab::Kind::other;
    b.url = t.url;
    b.title = t.title;
    b.filePath = t.filePath;
    b.agentShared = t.agentShared;
    return b;
}

// Shows the tab group to the browser agent without owning it. Once the group is destroyed the
// pointer turns null: the list reads as empty and not restored, the active index is -1, the
// operations do nothing and ensureRestored() throws.
class OpenTabsBrowserList : public BrowserWorkspaceTabs {
public:
    explicit OpenTabsBrowserList(OpenTabsNotifier* tabs) : tabs_(tabs)
    {
        connect(tabs, &NotifierBase::changed, this, &BrowserWorkspaceTabs::changed);
    }

    Task<void> ensureRestored() override
    {
        QPointer<OpenTabsNotifier> tabs = tabs_;
        if (!tabs)
            throw StateError(QStringLiteral("The workspace is not ready."));
        co_await tabs->ensureRestored();
    }
    bool isRestored() const override { return tabs_ && !tabs_->needsRestore(); }
    // Lists tabs of other kinds as well, so that positions agree with activeIndex() and
    // switchToTab().
    QList<BrowserWorkspaceTab> tabs() const override
    {
        QList<BrowserWorkspaceTab> out;
        if (tabs_)
            for (const TabItem& t : tabs_->value().tabs)
                out.append(toBrowserTab(t));
        return out;
    }
    int activeIndex() const override { return tabs_ ? tabs_->value().activeIndex : -1; }
    void switchToTab(int index) override
    {
        if (tabs_)
            tabs_->switchToTab(index);
    }
    void openTab(BrowserWorkspaceTab tab, bool pinned) override
    {
        if (!tabs_)
            return;
        // Html tabs are opened by file path with the name taken from it. Any other kind is opened
        // as a web tab by its address, and only there is the agentShared mark passed on.
        if (tab.kind == BrowserWorkspaceTab::Kind::html)
            tabs_->openTab(TabItem::viewer(TabKind::html, tab.id, tab.filePath, pathBasename(tab.filePath, hostPathStyle()), tab.sessionKey),
                           pinned);
        else
            tabs_->openTab(TabItem::web(tab.id, tab.url, tab.title, tab.sessionKey, tab.agentShared), pinned);
    }

private:
    QPointer<OpenTabsNotifier> tabs_;
};

} // namespace

// Connects the workspace to a page for as long as that page lives: its destruction removes the
// open handler and the switch guard again.
void attachCodingWorkspace(StateContainer& container, QWidget* page)
{
    new CcEditorNavigationRecorder(container, page);
    attachWorkspaceServices(container, page);
    // Captured as a plain pointer by the handler and the guard, so the container has to outlive
    // both.
    StateContainer* c = &container;
    const quint64 token = EditorOpenNotifier::instance().registerHandler([c](const OpenInEditorEvent& event) { applyOpenInEditorEvent(*c, event); });
    QObject::connect(page, &QObject::destroyed, [token] { EditorOpenNotifier::instance().unregister(token); });
    // Switching the project empties the tab group: unsaved files are asked about first.
    std::weak_ptr<ProjectsController> projects = container.read(projectsControllerProvider);
    QPointer<QWidget> anchor = page;
    if (auto p = projects.lock())
        p->setSwitchGuard([c, anchor](QString id) -> Task<bool> {
            // Nothing to ask when the page is gone or the project is already the active one.
            // Otherwise the guard's answer is whether all unsaved tabs were settled.
            if (!anchor || id == c->read(activeProjectProvider).id())
                co_return true;
            auto settling = settleAllDirtyTabs(*c, anchor);
            co_return co_await std::move(settling);
        });
    // Holds the controller weakly, since it may be gone before the page is.
    QObject::connect(page, &QObject::destroyed, [projects] {
        if (auto p = projects.lock())
            p->setSwitchGuard({});
    });
}

std::shared_ptr<BrowserWorkspaceTabs> makeBrowserWorkspaceTabs(StateContainer& container)
{
    return std::make_shared<OpenTabsBrowserList>(&container.read(openTabsProvider));
}

} // namespace tallisk
