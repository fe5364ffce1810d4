/*
 * Keeps the workspace's list of visited editor places and walks back and forth through it. A
 * hidden recorder widget listens to the tab, reveal and cursor notifiers and turns their changes
 * into calls to record(), which adds to the stacks and then publishes. Stepping runs the other
 * way: a stack picks an entry, openEntry() marks it as an echo and only then changes the tabs. The
 * recorder hears those changes too, finds the mark and leaves them out, so the order of mark and
 * change is what keeps a step from becoming a new entry.
 */
#include "app/coding/navigation/cc_editor_navigation_provider.h"

#include "app/coding/cc_coding_providers.h"
#include "keybindings/app_keybinding_providers.h"
#include "keybindings/context_keys.h"
#include "utils/async/event_loop.h"
#include "utils/files/path_style.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDebug>
#include <QtCore/QPointer>

namespace tallisk {

namespace {

const QString kCanBack = QStringLiteral("canNavigateBack");
const QString kCanForward = QStringLiteral("canNavigateForward");

QString navBaseName(const QString& path)
{
    return pathBasename(path, hostPathStyle());
}

// Short text for the log lines, such as "b.ts:40" with a selection and "b.ts" without one.
QString navWhere(const EditorNavigationEntry& e)
{
    return navBaseName(e.filePath) + (e.selection ? QStringLiteral(":%1").arg(e.selection->startLineNumber) : QString());
}

bool navSamePath(const QString& a, const QString& b)
{
    return pathsEqual(a, b, hostPathStyle());
}

} // namespace

EditorNavigationNotifier::EditorNavigationNotifier(StateContainer* container) : container_(container) {}

// Read from the container on each call, so the echo window runs on whatever clock the container
// provides.
const Clock& EditorNavigationNotifier::clock() const
{
    return *container_->read(codingClockProvider);
}

// Both flags are computed from the stacks at this moment. Code that changes the stacks directly
// through stacks() has to publish afterwards, or the flags stay as they were.
void EditorNavigationNotifier::publish()
{
    set({stacks_.canGoBack(), stacks_.canGoForward(), value().revision + 1});
}

// An empty path is dropped without publishing. Otherwise the entry goes in before publish(), so
// listeners and the log line below see flags that already count it.
void EditorNavigationNotifier::record(const QString& filePath, NavigationReason reason, std::optional<EditorNavSelection> selection,
                                      const QString& editorId)
{
    if (filePath.isEmpty())
        return;
    stacks_.add({editorId, filePath, selection}, reason);
    publish();
    const EditorNavigationStack& all = stacks_.stack(GoFilter::none);
    qDebug().noquote() << QStringLiteral("[nav] record %1 %2 → size=%3 index=%4 canBack=%5 canForward=%6")
                              .arg(navigationReasonName(reason), navWhere({editorId, filePath, selection}))
                              .arg(all.entries().size())
                              .arg(all.index())
                              .arg(value().canGoBack ? QLatin1String("true") : QLatin1String("false"))
                              .arg(value().canGoForward ? QLatin1String("true") : QLatin1String("false"));
}

// Takes the first tab whose path equals filePath exactly; tabs without a path are passed over.
void EditorNavigationNotifier::recordPath(const QString& filePath, NavigationReason reason, std::optional<EditorNavSelection> selection)
{
    QString editorId = filePath;
    for (const TabItem& t : container_->read(openTabsProvider).value().tabs) {
        if (!t.locationPath().isEmpty() && t.locationPath() == filePath) {
            editorId = t.id;
            break;
        }
    }
    record(filePath, reason, selection, editorId);
}

// Moves through the unfiltered stack: from index 2 of a, b, c a step back yields b and leaves
// index 1. At either end the result is empty, yet publish() still runs and raises the revision.
std::optional<EditorNavigationEntry> EditorNavigationNotifier::step(bool back)
{
    EditorNavigationStack& all = stacks_.stack(GoFilter::none);
    std::optional<EditorNavigationEntry> entry;
    // The move happens inside navigate(), so the entry found is handed out through the captured
    // variable.
    all.navigate([&] { entry = back ? all.goBack() : all.goForward(); });
    if (!entry) {
        qDebug().noquote() << QString::fromUtf8("[nav] step 无目标（栈空或到边界）");
        publish();
        return std::nullopt;
    }
    qDebug().noquote() << QStringLiteral("[nav] navigate → %1 index=%2").arg(navWhere(*entry)).arg(all.index());
    openEntry(*entry);
    publish();
    return entry;
}

std::optional<EditorNavigationEntry> EditorNavigationNotifier::goBack()
{
    return step(true);
}

std::optional<EditorNavigationEntry> EditorNavigationNotifier::goForward()
{
    return step(false);
}

// Asks the edits stack only; the position in the unfiltered stack is not moved here. With no edits
// it returns before publishing, unlike step().
std::optional<EditorNavigationEntry> EditorNavigationNotifier::goLastEditLocation()
{
    EditorNavigationStack& edits = stacks_.stack(GoFilter::edits);
    if (!edits.isNotEmpty())
        return std::nullopt;
    std::optional<EditorNavigationEntry> entry;
    edits.navigate([&] { entry = edits.goLast(); });
    if (entry) {
        openEntry(*entry);
        publish();
    }
    return entry;
}

// An entry whose file has a tab is shown by switching to it and setting a pending reveal. One
// without a tab goes out as an open request that carries line and column itself, so no reveal is
// set here.
void EditorNavigationNotifier::openEntry(const EditorNavigationEntry& entry)
{
    OpenTabsNotifier& tabs = container_->read(openTabsProvider);
    const QList<TabItem> row = tabs.value().tabs;
    int index = -1;
    for (int i = 0; i < row.size() && index < 0; ++i) {
        const QString path = row[i].locationPath();
        if (!path.isEmpty() && navSamePath(path, entry.filePath))
            index = i;
    }
    qDebug().noquote() << QStringLiteral("[nav] open %1 tabIndex=%2 tabs=%3").arg(navBaseName(entry.filePath)).arg(index).arg(row.size());
    const std::optional<int> line = entry.selection ? std::optional<int>(entry.selection->startLineNumber) : std::nullopt;
    // Must come before the request or the tab switch below, because the recorder can be told of
    // the new active tab while those calls still run. Without the mark it would record the step as
    // a fresh visit. Opening a file gets 5000 ms, switching to an open tab 2000 ms.
    markEcho(entry.filePath, index < 0 ? kOpenFileEchoMs : kOpenTabEchoMs, line);
    if (index < 0) {
        EditorOpenNotifier::instance().notify(OpenInEditorEvent{
            .path = entry.filePath, .line = line, .column = entry.selection ? std::optional<int>(entry.selection->startColumn) : std::nullopt});
        return;
    }
    tabs.switchToTab(index);
    if (entry.selection) {
        container_->read(pendingRevealProvider)
            .set(PendingReveal{entry.filePath, entry.selection->startLineNumber, entry.selection->startColumn, clock().nowUtc()});
    }
}

// There is one mark at a time, and a new step overwrites the last. The monotonic clock keeps a
// change of the system time from stretching or cutting the window.
void EditorNavigationNotifier::markEcho(const QString& path, qint64 windowMs, std::optional<int> line)
{
    echoPath_ = path;
    echoLine_ = line;
    echoAt_ = clock().monotonicMs();
    echoWindowMs_ = windowMs;
}

// The window length can stay, since it is read only while echoAt_ is set.
void EditorNavigationNotifier::clearEcho()
{
    echoPath_.reset();
    echoLine_.reset();
    echoAt_.reset();
}

// More than a query: it drops an expired mark, and a matching caret may end a live one. A
// different path gives false but keeps the mark, so a late echo of the marked file is still
// recognised.
bool EditorNavigationNotifier::isEchoOfNavigation(const QString& path, bool clearOnMatch, std::optional<int> line)
{
    if (!echoAt_ || !echoPath_)
        return false;
    // The limit itself still counts: with a window of 2000 ms, an event after 2000 ms is an echo
    // and one after 2001 ms is not.
    if (clock().monotonicMs() - *echoAt_ > echoWindowMs_) {
        clearEcho();
        return false;
    }
    if (!navSamePath(path, *echoPath_))
        return false;
    if (!clearOnMatch || !line)
        return true;
    // A caret on the marked line is the last echo of the step.
    if (echoLine_ && *echoLine_ == *line)
        clearEcho();
    return true;
}

void EditorNavigationNotifier::clear()
{
    stacks_.clear();
    publish();
}

const Provider<EditorNavigationNotifier> editorNavigationProvider(QStringLiteral("editorNavigationProvider"),
                                                                  [](StateContainer& c) { return EditorNavigationNotifier(&c); });

// A sample equal to the current one raises no change, so repeated reports of the same caret reach
// the recorder once.
void EditorCursorNotifier::report(const QString& filePath, NavigationReason reason, const EditorNavSelection& selection)
{
    if (filePath.isEmpty())
        return;
    set(EditorCursorSample{filePath, selection, reason});
}

const Provider<EditorCursorNotifier> editorCursorProvider(QStringLiteral("editorCursorProvider"),
                                                          [](StateContainer&) { return EditorCursorNotifier(); });

// The reveal is tested first and wins over a recent edit: 0 ms after an edit and 399 ms after a
// reveal is navigation. Exactly 400 ms is already outside either window.
NavigationReason classifyCursorChange(std::chrono::milliseconds sinceLastEdit, std::chrono::milliseconds sinceLastReveal)
{
    using namespace std::chrono_literals;
    if (sinceLastReveal < 400ms)
        return NavigationReason::navigation;
    if (sinceLastEdit >= 400ms)
        return NavigationReason::user;
    return NavigationReason::edit;
}

CcEditorNavigationRecorder::CcEditorNavigationRecorder(StateContainer& container, QWidget* parent) : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("editorNavigationRecorder"));
    setFixedSize(0, 0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);

    OpenTabsNotifier* tabs = &container.read(openTabsProvider);
    // lastTabs_ takes the new state before the handler runs, and the handler gets the old one to
    // compare with.
    connect(tabs, &NotifierBase::changed, this, [this, tabs] {
        const OpenTabsState next = tabs->value();
        const std::optional<OpenTabsState> previous = std::exchange(lastTabs_, next);
        onTabsChanged(previous, next);
    });
    PendingRevealNotifier* reveal = &container.read(pendingRevealProvider);
    connect(reveal, &NotifierBase::changed, this, [this, reveal] { onReveal(reveal->value()); });
    EditorCursorNotifier* cursor = &container.read(editorCursorProvider);
    connect(cursor, &NotifierBase::changed, this, [this, cursor] { onCursor(cursor->value()); });
    EditorNavigationNotifier* nav = &container.read(editorNavigationProvider);
    connect(nav, &NotifierBase::changed, this, [this, nav] { onNavigationState(nav->value()); });

    try {
        keys_ = &container.read(appScopedContextKeysProvider);
    } catch (const std::exception&) {
        // Without a key store the menus simply don't follow the history.
    }

    // After the first frame: the current state, as if it had just arrived. The container may
    // have closed by then.
    QMetaObject::invokeMethod(
        this,
        [this, tabs = QPointer<OpenTabsNotifier>(tabs), nav = QPointer<EditorNavigationNotifier>(nav)] {
            // Both are checked before anything else because onTabsChanged() reads through
            // container_, a plain reference that cannot tell whether the container still exists.
            if (!tabs || !nav)
                return;
            onNavigationState(nav->value());
            lastTabs_ = tabs->value();
            onTabsChanged(std::nullopt, tabs->value());
        },
        Qt::QueuedConnection);
}

CcEditorNavigationRecorder::~CcEditorNavigationRecorder()
{
    setKeys(std::nullopt);
}

// A state writes both keys with this recorder as their owner; nullopt withdraws them.
void CcEditorNavigationRecorder::setKeys(const std::optional<EditorNavigationState>& state)
{
    // The container may already be gone (it can close before the window that holds the
    // recorder): only the key store's own pointer says whether it is still there.
    AppScopedContextKeysNotifier* keys = keys_.data();
    if (!keys)
        return;
    if (state) {
        keys->set(this, kCanBack, state->canGoBack);
        keys->set(this, kCanForward, state->canGoForward);
        return;
    }
    // On the next turn: the window that owns the recorder is being torn down now, and what
    // follows the keys (the menus) must not rebuild into it.
    QPointer<AppScopedContextKeysNotifier> store = keys;
    // Serves only as the owner's identity. The recorder is gone when the posted call runs, so
    // nothing may be read through this pointer.
    const void* owner = this;
    postToEventLoop([store, owner] {
        if (!store)
            return;
        store->reset(owner, kCanBack);
        store->reset(owner, kCanForward);
    });
}

void CcEditorNavigationRecorder::onNavigationState(const EditorNavigationState& state)
{
    setKeys(state);
}

// Ends the history when the last tab closes, carries entries over to changed paths, then records a
// newly active path.
void CcEditorNavigationRecorder::onTabsChanged(const std::optional<OpenTabsState>& previous, const OpenTabsState& next)
{
    EditorNavigationNotifier& nav = container_.read(editorNavigationProvider);
    QSet<QString> paths;
    for (const TabItem& t : next.tabs)
        if (!t.locationPath().isEmpty())
            paths.insert(t.locationPath());
    // Closing the last tab ends the history.
    if (next.tabs.isEmpty() && !knownPaths_.isEmpty())
        nav.clear();
    if (previous) {
        for (const TabItem& t : next.tabs) {
            // Tabs are paired by id, so the same id with another path means the place has moved
            // and its entries follow. A tab with a new id is skipped.
            const int i = previous->indexOfId(t.id);
            if (i < 0)
                continue;
            const QString old = previous->tabs[i].locationPath();
            if (!old.isEmpty() && old != t.locationPath()) {
                nav.stacks().movePath(old, t.locationPath());
                nav.publish();
            }
        }
    }
    knownPaths_ = paths;

    const std::optional<TabItem> active = next.activeTab();
    if (!active || active->locationPath().isEmpty())
        return;
    const QString path = active->locationPath();
    // Changes that leave the active path alone, such as closing a background tab, stop here.
    if (lastActivePath_ && *lastActivePath_ == path)
        return;
    // Stored before the echo test, so a tab reached by a step also counts as the last active one
    // and is not recorded by a later change after the window has ended.
    lastActivePath_ = path;
    if (nav.isEchoOfNavigation(path)) {
        pendingReveal_.reset();
        return;
    }
    const qint64 now = container_.read(codingClockProvider)->monotonicMs();
    std::optional<EditorNavSelection> parked;
    // A reveal for this path that came shortly before supplies the position: 2999 ms old is used,
    // 3000 ms is not, and the visit is then recorded without one.
    if (pendingReveal_ && pendingReveal_->path == path && now - pendingReveal_->at < kParkedRevealMs) {
        parked = pendingReveal_->selection;
        pendingReveal_.reset();
    }
    if (parked)
        nav.record(path, NavigationReason::navigation, parked, active->id);
    else
        nav.record(path, NavigationReason::user, std::nullopt, active->id);
}

void CcEditorNavigationRecorder::onReveal(const std::optional<PendingReveal>& reveal)
{
    if (!reveal)
        return;
    EditorNavigationNotifier& nav = container_.read(editorNavigationProvider);
    // Keeps the mark, because the caret move caused by this reveal is still to come.
    if (nav.isEchoOfNavigation(reveal->path, false, reveal->line))
        return;
    const EditorNavSelection selection = EditorNavSelection::caret(reveal->line, reveal->column.value_or(1));
    const std::optional<TabItem> active = container_.read(openTabsProvider).value().activeTab();
    // With the file already active no activation will follow, so the place is recorded now.
    // Otherwise it waits in the single parked slot, replacing an earlier one.
    if (active && active->locationPath() == reveal->path) {
        nav.record(reveal->path, NavigationReason::navigation, selection, active->id);
        return;
    }
    pendingReveal_ = ParkedReveal{container_.read(codingClockProvider)->monotonicMs(), reveal->path, selection};
}

void CcEditorNavigationRecorder::onCursor(const std::optional<EditorCursorSample>& sample)
{
    // Carets moved by a reveal are left out here; onReveal() deals with the reveal itself.
    if (!sample || sample->reason == NavigationReason::navigation)
        return;
    EditorNavigationNotifier& nav = container_.read(editorNavigationProvider);
    if (nav.isEchoOfNavigation(sample->filePath, true, sample->selection.startLineNumber))
        return;
    // Only files with an open tab are recorded; other samples are dropped.
    for (const TabItem& t : container_.read(openTabsProvider).value().tabs) {
        if (!t.locationPath().isEmpty() && t.locationPath() == sample->filePath) {
            nav.record(sample->filePath, sample->reason, sample->selection, t.id);
            return;
        }
    }
}

} // namespace tallisk
