/*
 * Keeps a layout snapshot in each container, brings the window in line with it and saves it per
 * user. Layout steps that touch the window run on one serial queue: a step reads the snapshot, may
 * wait for the screen size, checks that its container is still bound, changes the window and
 * commits. A commit publishes the snapshot and starts a short timer, and the write that follows
 * waits for the user's previous one. The bound container, its user and the restore generation are
 * shared by the whole process and make outdated steps give up.
 */
#include "app/app_layout_manager.h"

#include "app/app_window_control.h"
#include "app/state/auth/auth_providers.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/serial_queue.h"
#include "utils/async/shared_task.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"
#include "utils/state/state_container.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCoreApplication>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tallisk {

namespace {

// Each commit starts the timer afresh, so a run of resizes a few milliseconds apart is written
// once, 120 ms after the last.
constexpr int kWriteQuietMs = 120;

// With an editor of 600 and an explorer of 300 this gives 904, or 600 when the explorer is hidden.
// setPartHidden uses the same 4, and the two have to agree.
AppLayoutField<double> panelWidthField(StateContainer& c)
{
    return AppLayoutField<double>(c.read(appLayoutSnapshotProvider), [](const AppLayoutSnapshot& s) {
        return s.explorerHidden ? s.editorWidth : s.editorWidth + s.explorerWidth + 4;
    });
}

} // namespace

// The field providers below each derive one value from this snapshot and store nothing of their
// own, so changes are made here.
const Provider<Notifier<AppLayoutSnapshot>> appLayoutSnapshotProvider(
    QStringLiteral("appLayoutSnapshotProvider"), [](StateContainer&) { return Notifier<AppLayoutSnapshot>(); });
// The window width last applied or recorded here. recordWindowResize measures its change from it,
// and 0 means that no width is known yet.
const Provider<Notifier<double>> lastWindowWidthProvider(QStringLiteral("lastWindowWidthProvider"),
                                                         [](StateContainer&) { return Notifier<double>(0); });
const Provider<AppLayoutField<bool>> codingPanelOpenProvider(QStringLiteral("codingPanelOpenProvider"), [](StateContainer& c) {
    return AppLayoutField<bool>(c.read(appLayoutSnapshotProvider), [](const AppLayoutSnapshot& s) { return s.panelOpen; });
});
const Provider<AppLayoutField<double>> editorWidthProvider(QStringLiteral("editorWidthProvider"), [](StateContainer& c) {
    return AppLayoutField<double>(c.read(appLayoutSnapshotProvider), [](const AppLayoutSnapshot& s) { return s.editorWidth; });
});
const Provider<AppLayoutField<double>> explorerWidthProvider(QStringLiteral("explorerWidthProvider"), [](StateContainer& c) {
    return AppLayoutField<double>(c.read(appLayoutSnapshotProvider), [](const AppLayoutSnapshot& s) { return s.explorerWidth; });
});
const Provider<AppLayoutField<bool>> codingChatHiddenProvider(QStringLiteral("codingChatHiddenProvider"), [](StateContainer& c) {
    return AppLayoutField<bool>(c.read(appLayoutSnapshotProvider), [](const AppLayoutSnapshot& s) { return s.chatHidden; });
});
const Provider<AppLayoutField<bool>> codingExplorerHiddenProvider(
    QStringLiteral("codingExplorerHiddenProvider"), [](StateContainer& c) {
        return AppLayoutField<bool>(c.read(appLayoutSnapshotProvider),
                                    [](const AppLayoutSnapshot& s) { return s.explorerHidden; });
    });
const Provider<AppLayoutField<double>> codingPanelWidthProvider(QStringLiteral("codingPanelWidthProvider"), panelWidthField);

namespace {

using ContainerAction = std::function<Task<void>(StateContainer&)>;

// State behind the AppLayoutManager methods, reached through st(). It has no lock, so it must be
// used from one thread; just the file reads and writes go to the worker pool, and they get copies.
struct ManagerState {
    SerialQueue chain;
    // While set, commits from other containers are dropped. When null, the next queued action
    // binds its own container.
    StateContainer* active = nullptr;
    std::optional<QString> activeUserId;
    // Raised when a restore binds anew, so that a restore queued with a lower number stops.
    int restoreGeneration = 0;
    // Above zero while the manager itself changes the window; recordings made meanwhile are
    // skipped, so its own frames do not pass for the user's.
    int windowOpsInFlight = 0;
    // Kept until setWindow is called. A failed lookup is not kept, so the next step asks again.
    std::optional<QRectF> cachedScreenArea;
    // The newest snapshot per user that no write has taken yet; a later commit replaces it.
    QHash<QString, AppLayoutSnapshot> queuedSnapshots;
    QHash<QString, QPointer<QTimer>> writeTimers;
    // The last write started per user, which the next one waits for.
    QHash<QString, SharedFuture<void>> pendingWrites;
    // Never null: this stands in until setWindow is called, and setWindow replaces null in the
    // same way.
    std::shared_ptr<AppWindowControl> window = std::make_shared<InMemoryAppWindow>();
};

ManagerState& st()
{
    static ManagerState state;
    return state;
}

void logLine(const QString& text)
{
    std::fprintf(stderr, "[layout] %s\n", qPrintable(text));
}

std::optional<QString> currentUserId(StateContainer& c)
{
    return c.read(currentUserIdProvider).value();
}

// Unbinds a container when it is disposed, so a later container at the same address is
// never taken for it.
const Provider<std::shared_ptr<bool>> bindingGuardProvider(QStringLiteral("appLayoutBindingGuard"), [](StateContainer& c) {
    StateContainer* container = &c;
    c.onDispose([container] {
        ManagerState& s = st();
        if (s.active == container) {
            s.active = nullptr;
            s.activeUserId.reset();
        }
    });
    // Weak copies of this pointer expire once the container lets go of it. That is how
    // runForContainer learns that its raw container pointer no longer points at anything.
    return std::make_shared<bool>(true);
});

void bind(StateContainer& c, std::optional<QString> userId)
{
    // Reading the provider registers the dispose callback, which has to exist before the raw
    // pointer is stored below.
    c.read(bindingGuardProvider);
    st().active = &c;
    st().activeUserId = std::move(userId);
}

Notifier<AppLayoutSnapshot>& snapshotOf(StateContainer& c)
{
    return c.read(appLayoutSnapshotProvider);
}

Notifier<double>& lastWidthOf(StateContainer& c)
{
    return c.read(lastWindowWidthProvider);
}

Task<void> writeLayout(QString userId, AppLayoutSnapshot snapshot)
{
    QString path;
    try {
        // When no path can be made for the user, the layout lives in memory only.
        path = FileToolsSandbox::uiStatePath(userId);
    } catch (const std::exception&) {
        co_return;
    }
    // The text is made before the worker starts, so the worker handles its own copies and no
    // shared layout.
    const QByteArray bytes = toJsonText(snapshot.toJson()).toUtf8();
    // A failed write leaves the old file; the next commit writes again.
    auto write = [path, bytes] { writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true}); };
    QFuture<void> running = QtConcurrent::run(blockingWorkPool(), std::move(write));
    co_await awaitFuture(std::move(running));
}

Task<void> writeAfter(SharedFuture<void> previous, QString userId, AppLayoutSnapshot snapshot)
{
    // Waiting keeps two writes of one file from overlapping or finishing in the wrong order. A
    // failure of the earlier write is swallowed, since the newer snapshot should be written all
    // the same.
    try {
        co_await previous;
    } catch (const std::exception&) {
    }
    co_await writeLayout(std::move(userId), std::move(snapshot));
}

void flushSnapshotWrite(const QString& userId)
{
    ManagerState& s = st();
    // Taking the timer out of the map makes the next persistSnapshot create a new one instead of
    // restarting one about to be deleted.
    if (QPointer<QTimer> timer = s.writeTimers.take(userId))
        timer->deleteLater();
    if (!s.queuedSnapshots.contains(userId))
        return;
    AppLayoutSnapshot snapshot = s.queuedSnapshots.take(userId);
    // A user without an earlier write gets a finished future, so the first write does not wait.
    SharedFuture<void> previous = s.pendingWrites.value(userId, completedFuture());
    s.pendingWrites.insert(userId, shareTask(writeAfter(std::move(previous), userId, std::move(snapshot))));
}

void persistSnapshot(const std::optional<QString>& userId, const AppLayoutSnapshot& snapshot)
{
    if (!userId || userId->isEmpty())
        return;
    ManagerState& s = st();
    s.queuedSnapshots.insert(*userId, snapshot);
    // The application deletes its child timers when it ends; the QPointer then reads as null and
    // counts as no timer.
    QPointer<QTimer> timer = s.writeTimers.value(*userId);
    if (!timer) {
        // Parented to the application so no timer outlives the event loop.
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        const QString id = *userId;
        QObject::connect(timer, &QTimer::timeout, [id] { flushSnapshotWrite(id); });
        s.writeTimers.insert(*userId, timer);
    }
    timer->start(kWriteQuietMs);
}

// Publishes a snapshot and, with persist, marks it as stored and queues it for the bound user. A
// commit from a container that is not the bound one is dropped whole. With nothing bound the
// snapshot is published, but activeUserId is empty then and nothing is saved.
void commitSnapshot(StateContainer& c, AppLayoutSnapshot snapshot, bool persist = true)
{
    ManagerState& s = st();
    if (s.active && s.active != &c)
        return;
    if (persist)
        snapshot.hasStored = true;
    snapshotOf(c).set(snapshot);
    if (persist)
        persistSnapshot(s.activeUserId, snapshot);
}

// A missing or blank file, text that is not a JSON object and an exception from fromJson all give
// nullopt, so a damaged file leads to the default layout and not to a failed restore.
Task<std::optional<AppLayoutSnapshot>> loadLayout(QString userId)
{
    QString path;
    try {
        path = FileToolsSandbox::uiStatePath(userId);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    auto read = [path] { return readFileBytes(path); };
    QFuture<std::optional<QByteArray>> running = QtConcurrent::run(blockingWorkPool(), std::move(read));
    std::optional<QByteArray> bytes = co_await awaitFuture(std::move(running));
    if (!bytes || bytes->trimmed().isEmpty())
        co_return std::nullopt;
    const Json json = tryParseJson(*bytes).value_or(Json());
    if (json.is_discarded() || !json.is_object())
        co_return std::nullopt;
    try {
        co_return AppLayoutSnapshot::fromJson(json);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Task<std::optional<QRectF>> screenArea()
{
    ManagerState& s = st();
    if (s.cachedScreenArea)
        co_return s.cachedScreenArea;
    // The local copy keeps this window object alive over the wait, even if setWindow replaces it
    // meanwhile.
    std::shared_ptr<AppWindowControl> window = s.window;
    std::optional<QSizeF> size;
    try {
        size = co_await window->primaryScreenSize();
    } catch (const std::exception& e) {
        logLine(QStringLiteral("screen area lookup failed: ") + QString::fromUtf8(e.what()));
        co_return std::nullopt;
    }
    if (!size || size->width() <= 0 || size->height() <= 0)
        co_return std::nullopt;
    s.cachedScreenArea = QRectF(QPointF(0, 0), *size);
    co_return s.cachedScreenArea;
}

// Minimum size, position and size, in that order; each step runs even when one before failed.
void applyWindowFrame(StateContainer& c, const QRectF& frame, QSizeF minimumSize, const QString& reason)
{
    ManagerState& s = st();
    std::shared_ptr<AppWindowControl> window = s.window;
    // Each step below catches its own exceptions, so the matching decrement is reached; a counter
    // left above zero would stop all later recording.
    ++s.windowOpsInFlight;
    // Noted before the window changes, so a resize recorded afterwards at this width finds a
    // change of 0 and leaves the coding widths alone.
    lastWidthOf(c).set(frame.width());
    try {
        window->setMinimumSize(minimumSize);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("setMinimumSize(%1) failed: %2").arg(reason, QString::fromUtf8(e.what())));
    }
    try {
        if (window->position() != frame.topLeft())
            window->setPosition(frame.topLeft());
    } catch (const std::exception& e) {
        logLine(QStringLiteral("setPosition(%1) failed: %2").arg(reason, QString::fromUtf8(e.what())));
    }
    try {
        if (window->size() != frame.size())
            window->setSize(frame.size());
    } catch (const std::exception& e) {
        logLine(QStringLiteral("setSize(%1) failed: %2").arg(reason, QString::fromUtf8(e.what())));
    }
    --s.windowOpsInFlight;
}

// Makes an open frame when none is usable, starting from the closed one. A closed frame of 400 by
// 800 at (100, 50) with a minimum width of 900 gives 900 by 800 at (100, 50). Without a closed
// frame it sits at the origin with the minimum width and the screen's height, or 900 if that is
// unknown.
QRectF fallbackOpenFrame(const AppLayoutSnapshot& snapshot, const std::optional<QRectF>& area, double minimumWidth)
{
    const std::optional<QRectF>& close = snapshot.closeFrame;
    const double height = close ? close->height() : (area ? area->height() : 900);
    const QRectF frame(close ? close->x() : 0, close ? close->y() : 0,
                       std::max(minimumWidth, close ? close->width() : 0.0), height);
    // If validation refuses the frame, it is used as computed, because the caller needs some
    // frame.
    return AppLayoutPolicy::validateFrame(frame, area).value_or(frame);
}

// Changes the two widths of its copy and nothing else; visibility and frames stay as given.
AppLayoutSnapshot withFittedWidths(AppLayoutSnapshot snapshot, double windowWidth)
{
    const auto [editor, explorer] = AppLayoutPolicy::fitCodingWidths(
        !snapshot.chatHidden, !snapshot.explorerHidden, snapshot.editorWidth, snapshot.explorerWidth, windowWidth);
    snapshot.editorWidth = editor;
    snapshot.explorerWidth = explorer;
    return snapshot;
}

Task<void> runForContainer(StateContainer* container, std::weak_ptr<bool> alive, ContainerAction action)
{
    ManagerState& s = st();
    // Tested before anything else: the container may have been disposed while the action waited,
    // and the pointer must not be followed then.
    if (alive.expired())
        co_return;
    // Lets the panel be used before any restore. This binds the container to its user but does not
    // load the saved layout.
    if (!s.active)
        bind(*container, currentUserId(*container));
    if (s.active != container)
        co_return;
    // action is a parameter by value, so the coroutine keeps the callable alive until the awaited
    // task is done.
    co_await action(*container);
}

Task<void> enqueueForContainer(StateContainer& c, ContainerAction action)
{
    StateContainer* container = &c;
    // Taken now, while the container is certainly alive; by the time the action runs, only the
    // weak pointer can tell.
    std::weak_ptr<bool> alive = c.read(bindingGuardProvider);
    return st().chain.run([container, alive, action = std::move(action)] { return runForContainer(container, alive, action); });
}

Task<void> restoreStep(StateContainer* c, std::optional<QString> userId, int generation, bool reload)
{
    ManagerState& s = st();
    // True once a newer restore has bound anew or c is no longer the bound container. It is asked
    // after each wait, and it only compares the pointer, since c may be gone by then.
    auto superseded = [&s, c, generation] { return generation != s.restoreGeneration || s.active != c; };
    if (superseded())
        co_return;
    if (reload) {
        std::optional<AppLayoutSnapshot> loaded;
        if (userId && !userId->isEmpty()) {
            loaded = co_await loadLayout(*userId);
            if (superseded())
                co_return;
        }
        // Without a saved layout the defaults replace what the container held, so a new user does
        // not inherit the previous user's panel state.
        snapshotOf(*c).set(loaded.value_or(AppLayoutSnapshot{}));
    }
    AppLayoutSnapshot snapshot = snapshotOf(*c).value();
    // Nothing was ever saved, so the window stays as it is; openPanelStep later treats this as a
    // first opening.
    if (!snapshot.hasStored)
        co_return;
    const std::optional<QRectF> area = co_await screenArea();
    if (superseded())
        co_return;

    const std::optional<QRectF> open = snapshot.openFrame ? AppLayoutPolicy::validateFrame(*snapshot.openFrame, area) : std::nullopt;
    const std::optional<QRectF> close = snapshot.closeFrame ? AppLayoutPolicy::validateFrame(*snapshot.closeFrame, area) : std::nullopt;
    // Validation can adjust or drop a stored frame. Remembering that lets the branch without a
    // target write to disk only when something differs.
    const bool changed = open != snapshot.openFrame || close != snapshot.closeFrame;
    snapshot.openFrame = open;
    snapshot.closeFrame = close;

    const double minimumWidth = AppLayoutPolicy::minimumWindowWidth(snapshot);
    const QSizeF minimumSize = snapshot.panelOpen ? QSizeF(minimumWidth, 400) : QSizeF(400, 300);
    std::optional<QRectF> target = snapshot.panelOpen ? open : close;
    // With the panel open there is a target in the end: the stored frame or a fallback, widened to
    // the minimum. So only a closed panel without a usable frame takes the branch after this.
    if (snapshot.panelOpen) {
        if (!target)
            target = fallbackOpenFrame(snapshot, area, minimumWidth);
        target = AppLayoutPolicy::frameWithMinimumWidth(*target, area, minimumWidth);
    }
    if (!target) {
        try {
            s.window->setMinimumSize(minimumSize);
        } catch (const std::exception& e) {
            logLine(QStringLiteral("restore minimum size failed: ") + QString::fromUtf8(e.what()));
        }
        // Position and size are left alone here. hasStored is true already, so a commit without
        // persist still publishes a layout marked as stored.
        commitSnapshot(*c, snapshot, changed);
        co_return;
    }
    lastWidthOf(*c).set(target->width());
    applyWindowFrame(*c, *target, minimumSize, QStringLiteral("restore"));
    if (superseded())
        co_return;
    if (snapshot.panelOpen) {
        snapshot = withFittedWidths(snapshot, target->width());
        snapshot.openFrame = target;
    } else {
        snapshot.closeFrame = target;
    }
    commitSnapshot(*c, snapshot, true);
}

// Both recordings skip the manager's own window changes and unbound containers.
Task<void> recordWindowResize(StateContainer* c)
{
    ManagerState& s = st();
    if (s.windowOpsInFlight > 0)
        co_return;
    const QSizeF size = s.window->size();
    if (s.windowOpsInFlight > 0 || s.active != c)
        co_return;
    const double last = lastWidthOf(*c).value();
    // From a last width of 1000 to a window of 1100 the change is 100, which goes to
    // resizeCodingWidths. With no known last width the change counts as 0, or the full window
    // width would be added.
    const double change = last > 0 ? size.width() - last : 0;
    AppLayoutSnapshot snapshot = snapshotOf(*c).value();
    if (snapshot.panelOpen && change != 0)
        snapshot = AppLayoutPolicy::resizeCodingWidths(snapshot, change);
    // Refers into the local snapshot, so the assignment below updates the frame for the current
    // state, open or closed, and keeps the other one.
    std::optional<QRectF>& frame = snapshot.panelOpen ? snapshot.openFrame : snapshot.closeFrame;
    frame = QRectF(frame ? frame->topLeft() : QPointF(0, 0), size);
    lastWidthOf(*c).set(size.width());
    commitSnapshot(*c, snapshot, true);
}

Task<void> recordWindowMove(StateContainer* c)
{
    ManagerState& s = st();
    if (s.windowOpsInFlight > 0)
        co_return;
    const QPointF position = s.window->position();
    if (s.windowOpsInFlight > 0 || s.active != c)
        co_return;
    AppLayoutSnapshot snapshot = snapshotOf(*c).value();
    std::optional<QRectF>& frame = snapshot.panelOpen ? snapshot.openFrame : snapshot.closeFrame;
    // A move recorded before any size takes 400 by 800, and the next recorded resize replaces that
    // size.
    frame = QRectF(position, frame ? frame->size() : QSizeF(400, 800));
    commitSnapshot(*c, snapshot, true);
}

// A stored layout returns to its open frame, while a first opening takes the whole screen. Both
// ways frame the window before they commit, so the panel is published after the window was asked
// to make room.
Task<void> openPanelStep(StateContainer& c)
{
    ManagerState& s = st();
    const AppLayoutSnapshot snapshot = snapshotOf(c).value();
    if (snapshot.panelOpen)
        co_return;
    AppLayoutSnapshot opened = snapshot;
    opened.panelOpen = true;
    const double minimumWidth = AppLayoutPolicy::minimumWindowWidth(opened);
    const std::optional<QRectF> area = co_await screenArea();
    // Disposal during the wait clears active, and a restore may have bound another container.
    // Comparing addresses does not touch c.
    if (s.active != &c)
        co_return;

    if (snapshot.hasStored) {
        std::optional<QRectF> valid = snapshot.openFrame ? AppLayoutPolicy::validateFrame(*snapshot.openFrame, area) : std::nullopt;
        QRectF frame = valid ? *valid : fallbackOpenFrame(snapshot, area, minimumWidth);
        frame = AppLayoutPolicy::frameWithMinimumWidth(frame, area, minimumWidth);
        AppLayoutSnapshot next = withFittedWidths(opened, frame.width());
        next.openFrame = frame;
        next.hasStored = true;
        lastWidthOf(c).set(frame.width());
        applyWindowFrame(c, frame, QSizeF(minimumWidth, 400), QStringLiteral("open"));
        commitSnapshot(c, next);
        co_return;
    }
    // First opening: the whole screen. Closing gives the window back the frame it had before,
    // so the chat alone keeps the width the user chose; a window that tells no size gets a third.
    const double width = std::max(area ? area->width() : 1440.0, minimumWidth);
    const double height = std::max(area ? area->height() : 900.0, 400.0);
    std::optional<QRectF> before;
    try {
        const QRectF frame(s.window->position(), s.window->size());
        if (frame.width() > 0 && frame.height() > 0)
            before = AppLayoutPolicy::validateFrame(frame, area);
    } catch (const std::exception& e) {
        logLine(QStringLiteral("window frame unreadable: ") + QString::fromUtf8(e.what()));
    }
    AppLayoutSnapshot next = opened;
    // On a screen 1440 wide the editor gets 960 - 300 - 4 = 656, which leaves a third, 480, beside
    // the two parts. The floor of 246 takes over below a width of 825.
    next.editorWidth = std::max(2 * width / 3 - 300 - 4, 246.0);
    next.explorerWidth = 300;
    next = withFittedWidths(next, width);
    next.openFrame = QRectF(0, 0, width, height);
    // With no usable earlier frame on a 1440 by 900 screen, closing leads to 480 by 900 at the
    // origin.
    next.closeFrame = before.value_or(QRectF(0, 0, std::round(width / 3), height));
    next.hasStored = true;
    lastWidthOf(c).set(width);
    applyWindowFrame(c, *next.openFrame, QSizeF(minimumWidth, 400), QStringLiteral("first-open"));
    commitSnapshot(c, next);
}

Task<void> closePanelStep(StateContainer& c)
{
    ManagerState& s = st();
    AppLayoutSnapshot closed = snapshotOf(c).value();
    if (!closed.panelOpen)
        co_return;
    closed.panelOpen = false;
    closed.hasStored = true;
    // The panel goes before the window shrinks.
    commitSnapshot(c, closed);
    std::optional<QRectF> area;
    // The screen size serves only to validate the closed frame, so without one there is no wait.
    if (closed.closeFrame)
        area = co_await screenArea();
    if (s.active != &c)
        co_return;
    const std::optional<QRectF> target = closed.closeFrame ? AppLayoutPolicy::validateFrame(*closed.closeFrame, area) : std::nullopt;
    // The window keeps its size, but the minimum set for the open panel has to go, or the user
    // could not make the window narrower.
    if (!target) {
        try {
            s.window->setMinimumSize(QSizeF(400, 300));
        } catch (const std::exception& e) {
            logLine(QStringLiteral("setMinimumSize failed: ") + QString::fromUtf8(e.what()));
        }
        co_return;
    }
    lastWidthOf(c).set(target->width());
    // applyWindowFrame lowers the minimum before it sets the size; under the open panel's minimum
    // the window could not shrink to a narrower target.
    applyWindowFrame(c, *target, QSizeF(400, 300), QStringLiteral("close"));
    closed.closeFrame = target;
    commitSnapshot(c, closed);
}

// Gives the window width the parts will share, widening the window to the new minimum.
double preparePartVisibilityChange(StateContainer& c, const AppLayoutSnapshot& next)
{
    ManagerState& s = st();
    const double minimumWidth = AppLayoutPolicy::minimumWindowWidth(next);
    // The answer if the window calls below throw: the last known width.
    double result = lastWidthOf(c).value();
    ++s.windowOpsInFlight;
    try {
        // The size is read after this, so a window that grows to meet the new minimum is seen at
        // its new width.
        s.window->setMinimumSize(QSizeF(minimumWidth, 400));
        const QSizeF size = s.window->size();
        if (s.active == &c) {
            // With a new minimum of 950, a window of 800 is widened and the result is 950; one of
            // 1200 stays and gives 1200.
            const double width = std::max(size.width(), minimumWidth);
            lastWidthOf(c).set(width);
            result = width;
            if (size.width() < minimumWidth)
                s.window->setSize(QSizeF(width, size.height()));
        }
    } catch (const std::exception& e) {
        logLine(QStringLiteral("part visibility window ops failed: ") + QString::fromUtf8(e.what()));
    }
    --s.windowOpsInFlight;
    return result;
}

Task<void> setPartHidden(StateContainer& c, bool explorer, bool hidden)
{
    const AppLayoutSnapshot snapshot = snapshotOf(c).value();
    const bool current = explorer ? snapshot.explorerHidden : snapshot.chatHidden;
    // Parts change only while the panel is open. The check for an equal state also keeps the
    // explorer's room from being added to the editor twice.
    if (!snapshot.panelOpen || current == hidden)
        co_return;
    AppLayoutSnapshot next = snapshot;
    if (explorer) {
        next.explorerHidden = hidden;
        // The editor takes the explorer's room and gives it back.
        const double room = snapshot.explorerWidth + 4;
        // With an editor of 600 and an explorer of 300, hiding gives 904 and showing takes the
        // same 304 away again, before the widths are fitted. explorerWidth keeps its value here,
        // so that there is something to subtract.
        next.editorWidth += hidden ? room : -room;
    } else {
        next.chatHidden = hidden;
    }
    const double width = preparePartVisibilityChange(c, next);
    commitSnapshot(c, withFittedWidths(next, width));
}

} // namespace

// Null brings back the in-memory window. The screen area came from the previous window object, so
// it is looked up again.
void AppLayoutManager::setWindow(std::shared_ptr<AppWindowControl> window)
{
    ManagerState& s = st();
    s.window = window ? std::move(window) : std::make_shared<InMemoryAppWindow>();
    s.cachedScreenArea.reset();
}

Task<void> AppLayoutManager::restoreLayout(StateContainer& container)
{
    ManagerState& s = st();
    const std::optional<QString> userId = currentUserId(container);
    // For the bound container with an unchanged user the file is not read again; the window is
    // just brought back to the snapshot in memory.
    const bool reload = s.active != &container || userId != s.activeUserId;
    if (reload) {
        // Binding happens now and not in the queue, so actions still waiting for another container
        // find themselves unbound, and older restores see the raised generation.
        bind(container, userId);
        ++s.restoreGeneration;
    }
    StateContainer* c = &container;
    const int generation = s.restoreGeneration;
    return s.chain.run([c, userId, generation, reload] { return restoreStep(c, userId, generation, reload); });
}

Task<void> AppLayoutManager::handleWindowResize(StateContainer& container)
{
    StateContainer* c = &container;
    // Queued behind the steps already waiting. recordWindowResize compares the pointer with the
    // bound container before following it.
    return st().chain.run([c] { return recordWindowResize(c); });
}

Task<void> AppLayoutManager::handleWindowMove(StateContainer& container)
{
    StateContainer* c = &container;
    return st().chain.run([c] { return recordWindowMove(c); });
}

// Publishes new widths without queueing a write, which suits many calls in a row. A later
// persistCodingWidths commits the snapshot as it then stands.
void AppLayoutManager::updateCodingWidths(StateContainer& container, double editorWidth, double explorerWidth)
{
    AppLayoutSnapshot snapshot = snapshotOf(container).value();
    snapshot.editorWidth = editorWidth;
    snapshot.explorerWidth = explorerWidth;
    snapshotOf(container).set(snapshot);
}

void AppLayoutManager::persistCodingWidths(StateContainer& container)
{
    commitSnapshot(container, snapshotOf(container).value());
}

Task<void> AppLayoutManager::openCodingPanel(StateContainer& container)
{
    return enqueueForContainer(container, openPanelStep);
}

Task<void> AppLayoutManager::toggleCodingWorkspace(StateContainer& container)
{
    // The panel state is read when the action's turn comes, not when it is queued, so two quick
    // toggles open and then close the panel instead of both trying to open it.
    return enqueueForContainer(container, [](StateContainer& c) {
        return snapshotOf(c).value().panelOpen ? closePanelStep(c) : openPanelStep(c);
    });
}

Task<void> AppLayoutManager::toggleChatHidden(StateContainer& container)
{
    // The new value is worked out at the action's turn too, so two quick toggles cancel out.
    return enqueueForContainer(container, [](StateContainer& c) {
        return setPartHidden(c, false, !snapshotOf(c).value().chatHidden);
    });
}

Task<void> AppLayoutManager::toggleExplorerHidden(StateContainer& container)
{
    return enqueueForContainer(container, [](StateContainer& c) {
        return setPartHidden(c, true, !snapshotOf(c).value().explorerHidden);
    });
}

} // namespace tallisk
