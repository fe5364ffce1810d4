// The guards every browser operation uses and the queueing of operations through the scheduler.
#include "services/browser_agent/browser_agent_service.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "services/browser_agent/browser_operation_scheduler.h"
#include "services/browser_agent/windows_browser_agent_bridge.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QPointer>

#include <cstdio>

namespace tallisk {

namespace {

BrowserAgentException scheduleError(const char* code, const QString& message)
{
    return BrowserAgentException(QLatin1String(code), message);
}

// Opens the gate once the future has ended, whichever way. The error can be dropped here because
// race() awaits the same shared future again and gets it there.
Task<void> openGateAfter(SharedFuture<Json> future, Completer<void> gate)
{
    try {
        co_await future;
    } catch (...) {
    }
    gate.complete();
}

// Yields a Json null instead of nothing, so that a plain pause has the result type race() expects.
Task<Json> pauseThenNull(int ms)
{
    co_await sleepFor(ms);
    co_return Json(nullptr);
}

// The bridge stays while its call runs, also past the caller's time limit.
Task<void> dropReply(std::shared_ptr<WindowsBrowserAgentBridge> bridge, Task<Json> call)
{
    co_await std::move(call);
}

// What ended one race; the first reason wins.
struct RaceState {
    Completer<void> gate;
    std::optional<BrowserAgentException> failure;
    // Cleared when the race is over, so that an abort callback arriving late neither cancels
    // native work nor reports a failure.
    bool active = true;

    // Does nothing once the gate is open, whether through an earlier reason or because the work
    // ended first. The error is stored before the gate completes, so the code resuming from the
    // gate finds it.
    void fail(BrowserAgentException error)
    {
        if (gate.isCompleted())
            return;
        failure = std::move(error);
        gate.complete();
    }
};

} // namespace

// Looks up a registered page or throws an error worded for the model, telling it how to recover.
// Pass requireShared as false to reach a page that is open but not shared.
std::shared_ptr<BrowserAgentPage> BrowserAgentService::requirePage(const QString& pageId, bool requireShared) const
{
    if (disposed_)
        throw scheduleError("Unavailable", QStringLiteral("The browser agent was disposed."));
    const std::shared_ptr<BrowserAgentPage> page = pages_.value(pageId);
    if (!page)
        throw scheduleError("PageNotFound", QStringLiteral("No registered browser page matches pageId ") + toJsonText(Json(pageId)) +
                                               QStringLiteral(". This does not mean the browser disconnected. An element ref or URL is not a pageId. Call "
                                                              "browser_tabs first and copy a returned pageId; do not reopen the page merely to recover its ID."));
    if (requireShared && !page->shared)
        throw scheduleError("NotShared", QStringLiteral("This page is open but is not shared with the agent. Use browser_open_page without a URL to request "
                                                       "explicit sharing of the existing page, or ask the user to enable Share with Agent. Do not open a "
                                                       "duplicate page."));
    return page;
}

void BrowserAgentService::check(const AbortSignal& signal) const
{
    if (disposed_)
        throw scheduleError("Unavailable", QStringLiteral("The browser agent was disposed."));
    if (signal.isAborted())
        throw scheduleError("Interrupted", QStringLiteral("The browser operation was interrupted by the user."));
}

// Meant to be repeated after a wait, since the page may have navigated, closed or lost its sharing
// meanwhile. The registry is compared by pointer: another record under the same pageId counts as a
// replacement and gives PageClosed.
void BrowserAgentService::assertCurrent(const std::shared_ptr<BrowserAgentPage>& page) const
{
    if (page->url && !localUrlAllowed(page->url().toString()))
        throw scheduleError("PermissionDenied", QStringLiteral("Browser tools cannot read protected or other-account local files."));
    if (pages_.value(page->pageId) != page)
        throw scheduleError("PageClosed", QStringLiteral("The browser page was closed or replaced."));
    if (!page->shared)
        throw scheduleError("NotShared", QStringLiteral("Browser sharing was revoked."));
}

// Calls fail when the page closes or loses its sharing, and returns the function that ends the
// watch. If that has already happened, fail runs before this returns and the returned function
// does nothing.
std::function<void()> BrowserAgentService::watchReach(const std::shared_ptr<BrowserAgentPage>& page, std::function<void(std::exception_ptr)> fail)
{
    // The callback is stored inside the page itself, so a strong pointer here would form a cycle
    // and keep the page alive.
    auto failWith = [fail, weak = std::weak_ptr<BrowserAgentPage>(page)] {
        const std::shared_ptr<BrowserAgentPage> p = weak.lock();
        if (!p)
            return;
        // Both endings arrive through endReach(); the completed closed future tells them apart.
        // Callers must therefore complete closed or unshared before calling endReach().
        if (p->closed.isCompleted())
            fail(std::make_exception_ptr(scheduleError("PageClosed", QStringLiteral("The queued page was closed."))));
        else
            fail(std::make_exception_ptr(scheduleError("NotShared", QStringLiteral("Sharing was revoked for the queued page."))));
    };
    if (page->closed.isCompleted() || page->unshared.isCompleted()) {
        failWith();
        return [] {};
    }
    const quint64 id = ++page->nextReachWatcher;
    page->reachWatchers.emplace(id, failWith);
    return [weak = std::weak_ptr<BrowserAgentPage>(page), id] {
        if (const std::shared_ptr<BrowserAgentPage> p = weak.lock())
            p->reachWatchers.erase(id);
    };
}

void BrowserAgentService::endReach(const std::shared_ptr<BrowserAgentPage>& page)
{
    // A watcher removes others (and itself) as its wait ends; call a copy.
    const std::map<quint64, std::function<void()>> watchers = page->reachWatchers;
    // The lookup in the live map skips a watcher that an earlier one in this loop has already
    // removed.
    for (const auto& [id, watcher] : watchers)
        if (page->reachWatchers.count(id))
            watcher();
}

// Waits for work until it ends or until an abort, a closed page, revoked sharing, a dialog or the
// time limit comes first. The work itself is shared and goes on after a lost race;
// cancelPageOnAbort asks for the native side to be cancelled too. The steps are: register the
// sources of failure, wait on one gate, remove the sources, then throw or return.
Task<Json> BrowserAgentService::race(SharedFuture<Json> work, AbortSignal signal, std::shared_ptr<BrowserAgentPage> page, std::optional<int> timeoutMs,
                                     bool cancelPageOnAbort)
{
    const auto state = std::make_shared<RaceState>();
    // The abort callback may outlive the service, so it reaches it through a guarded pointer.
    QPointer<BrowserAgentService> self(this);
    // Runs at once when the signal has already fired.
    const AbortListenerId listener = signal.addAbortListener([state, self, page, cancelPageOnAbort] {
        if (!state->active)
            return;
        if (page && cancelPageOnAbort && self && !self->disposed_)
            self->cancelNative(page);
        state->fail(scheduleError("Interrupted", QStringLiteral("The browser operation was interrupted by the user.")));
    });
    std::function<void()> unwatch;
    // The exception from watchReach() speaks of a queued page; this callback ignores it and words
    // the error for a running operation.
    if (page)
        unwatch = watchReach(page, [state, weak = std::weak_ptr<BrowserAgentPage>(page)](std::exception_ptr) {
            const std::shared_ptr<BrowserAgentPage> p = weak.lock();
            if (p && p->closed.isCompleted())
                state->fail(scheduleError("PageClosed", QStringLiteral("The browser page was closed.")));
            else
                state->fail(scheduleError("NotShared", QStringLiteral("Browser sharing was revoked.")));
        });
    std::function<void()> undialog;
    if (page) {
        // onEvent() calls these watchers for a dialog event. A file chooser does not trigger them,
        // so it does not end a race.
        const quint64 id = ++page->nextDialogWatcher;
        page->dialogWatchers.emplace(id, [state] {
            state->fail(scheduleError("DialogOpened", QStringLiteral("A dialog opened on the page while the browser operation ran.")));
        });
        undialog = [weak = std::weak_ptr<BrowserAgentPage>(page), id] {
            if (const std::shared_ptr<BrowserAgentPage> p = weak.lock())
                p->dialogWatchers.erase(id);
        };
    }
    std::shared_ptr<void> timer;
    // No value means no limit, a negative value means the default from timings.raceMs, and zero or
    // more is taken as milliseconds: nullopt gives -1 and no timer, -1 gives raceMs, 250 gives
    // 250.
    const int limit = !timeoutMs ? -1 : *timeoutMs < 0 ? timings.raceMs : *timeoutMs;
    // The listener or watchers above may have decided the race while being registered; then
    // neither the wait on the work nor the timer is started.
    if (!state->gate.isCompleted()) {
        spawnDetached(openGateAfter(work, state->gate), "browser race");
        if (limit >= 0)
            timer = detail::startTimer(limit, [state] {
                state->fail(scheduleError("Timeout", QStringLiteral("The browser operation timed out. Do not blindly repeat an action that may have taken effect.")));
            });
    }
    std::exception_ptr ended;
    try {
        const SharedFuture<void> gate = state->gate.future();
        co_await gate;
    } catch (...) {
        // The exception is held back so that the listener, watchers and timer below are removed on
        // this path as well.
        ended = std::current_exception();
    }
    state->active = false;
    signal.removeAbortListener(listener);
    if (unwatch)
        unwatch();
    if (undialog)
        undialog();
    timer.reset();
    if (ended)
        std::rethrow_exception(ended);
    if (state->failure) {
        const QString code = state->failure->code();
        // An abort has already cancelled the native work in its listener. Timeout and revoked
        // sharing do so here, while PageClosed and DialogOpened start no cancellation in this
        // function.
        if ((code == QLatin1String("Timeout") || code == QLatin1String("NotShared")) && page && cancelPageOnAbort && !disposed_)
            cancelNative(page);
        throw *state->failure;
    }
    // The gate opened without a failure, so the work has ended; awaiting it again yields its value
    // or rethrows its own error.
    Json value = co_await work;
    co_return value;
}

// Pauses for ms but ends early with an error on an abort, a dialog, a closed page or revoked
// sharing. Native work is left alone.
Task<void> BrowserAgentService::sleepOnPage(std::shared_ptr<BrowserAgentPage> page, AbortSignal signal, int ms)
{
    const SharedFuture<Json> pause = shareTask(pauseThenNull(ms));
    auto raced = race(pause, std::move(signal), std::move(page), std::nullopt, false);
    co_await std::move(raced);
}

std::optional<BrowserAgentService::NativeCancel> BrowserAgentService::nativeCancelOf(const std::shared_ptr<BrowserAgentPage>& page) const
{
    for (const NativeCancel& entry : nativeCancels_)
        if (entry.page == page)
            return entry;
    return std::nullopt;
}

// Matches the entry's id and not the page, so a newer cancellation of the same page is not dropped
// with the old one.
void BrowserAgentService::forgetNativeCancel(quint64 id)
{
    std::erase_if(nativeCancels_, [id](const NativeCancel& entry) { return entry.id == id; });
}

// Starts a native cancel and records it in nativeCancels_ with a future for its confirmation. A
// page has one entry at a time: while it is there, further calls do nothing. The entry stays until
// a cleanup step calls forgetNativeCancel(), and forPageStep() holds the page's next operation
// until it is confirmed.
void BrowserAgentService::cancelNative(const std::shared_ptr<BrowserAgentPage>& page)
{
    if (nativeCancelOf(page))
        return;
    Json arguments = Json::object();
    arguments["id"] = page->nativeId;
    std::shared_ptr<WindowsBrowserAgentBridge> bridge = bridge_;
    auto cancel = [bridge, arguments] { return dropReply(bridge, bridge->call(QStringLiteral("cancel"), arguments)); };
    // The task comes in as a parameter because a coroutine's parameters live in its frame, while a
    // lambda's captures live in the closure, which may be gone when the coroutine resumes.
    auto confirm = [](Task<bool> limited) -> Task<void> {
        try {
            // A false result means the limit passed without a reply. Turning it into an exception
            // makes the shared future fail, which the cleanup steps rely on to notice an
            // unconfirmed cancel.
            if (!co_await std::move(limited))
                throw TimeoutError(QStringLiteral("no confirmation within the limit"));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Browser native cancellation could not be confirmed: %s\n", e.what());
            throw;
        }
    };
    const int limit = timings.cancelConfirmMs;
    const SharedFuture<void> confirmed = shareTask(scope_.run([confirm, cancel, limit] { return confirm(withTimeout(cancel, limit)); }));
    nativeCancels_.push_back(NativeCancel{page, ++nextNativeCancel_, confirmed});
}

// Queues an operation for one page. The page must be registered and shared now; forPageStep()
// checks again when its turn comes, and the watch passed as invalidated reports a page closed or
// unshared in the queue.
Task<Json> BrowserAgentService::forPage(QString pageId, Operation operation, AbortSignal signal, bool foreground)
{
    const std::shared_ptr<BrowserAgentPage> page = requirePage(pageId);
    BrowserOperationScheduler::RunOptions options;
    options.foreground = foreground;
    options.page = page;
    options.invalidated = [this, page](std::function<void(std::exception_ptr)> fail) { return watchReach(page, std::move(fail)); };
    QPointer<BrowserAgentService> self(this);
    // Compared by pointer, so a record replaced under the same pageId counts as retired; so does a
    // page whose service is gone.
    options.isRetired = [self, page] { return !self || self->pages_.value(page->pageId) != page; };
    auto step = [this, page, operation, signal] { return forPageStep(page, operation, signal); };
    auto cleanup = [this, page] { return forPageCleanup(page); };
    auto queued = scope_.runNested([this, step, cleanup, signal, options] { return scheduler_->run(step, cleanup, signal, options); });
    co_return co_await std::move(queued);
}

Task<Json> BrowserAgentService::forPageStep(std::shared_ptr<BrowserAgentPage> page, Operation operation, AbortSignal signal)
{
    // A cancellation left by an earlier operation (or by unsharing) must be confirmed first.
    if (const std::optional<NativeCancel> pending = nativeCancelOf(page)) {
        const SharedFuture<void> confirmed = pending->confirmed;
        co_await confirmed;
    }
    // These checks follow the wait for the cancellation, during which the user may have aborted or
    // the page may have changed. If that cancellation failed, its error has already left this
    // function and the operation does not start.
    check(signal);
    assertCurrent(page);
    auto running = operation();
    co_return co_await std::move(running);
}

// Waits for a cancellation the operation may have caused, so that the next one does not meet
// native work still winding down.
Task<void> BrowserAgentService::forPageCleanup(std::shared_ptr<BrowserAgentPage> page)
{
    const std::optional<NativeCancel> pending = nativeCancelOf(page);
    if (!pending)
        co_return;
    std::exception_ptr failed;
    try {
        const SharedFuture<void> confirmed = pending->confirmed;
        co_await confirmed;
    } catch (...) {
        failed = std::current_exception();
    }
    // The entry goes even after a failed confirmation; otherwise it would stop cancelNative() from
    // sending another cancel for this page.
    forgetNativeCancel(pending->id);
    // The scheduler blocks the page on this failure.
    if (failed)
        std::rethrow_exception(failed);
}

// Queues an operation bound to no page: the run options stay empty, and the cleanup covers the
// pending cancellations of all pages.
Task<Json> BrowserAgentService::serial(Operation operation, AbortSignal signal)
{
    if (disposed_)
        throw scheduleError("Unavailable", QStringLiteral("The browser agent was disposed."));
    auto step = [this, operation, signal] { return serialStep(operation, signal); };
    auto cleanup = [this] { return serialCleanup(); };
    auto queued = scope_.runNested([this, step, cleanup, signal] { return scheduler_->run(step, cleanup, signal, {}); });
    co_return co_await std::move(queued);
}

// Asks first and queues the work once the answer is there, so an unanswered question does not
// occupy the scheduler. The answer is handed to the queued work as its argument.
Task<Json> BrowserAgentService::serialAfterAsking(Operation ask, Answered then, AbortSignal signal)
{
    check(signal);
    Json answer;
    {
        const SharedFuture<Json> asked = shareTask(ask());
        // With no page and no limit, the question ends by its own result or by an abort.
        auto raced = race(asked, signal, nullptr, std::nullopt, false);
        answer = co_await std::move(raced);
    }
    auto work = [then, answer] { return then(answer); };
    auto queued = serial(work, signal);
    co_return co_await std::move(queued);
}

Task<Json> BrowserAgentService::serialStep(Operation operation, AbortSignal signal)
{
    check(signal);
    auto running = operation();
    co_return co_await std::move(running);
}

Task<void> BrowserAgentService::serialCleanup()
{
    // A copy, because entries are removed during the loop and others can be added while it waits.
    const std::vector<NativeCancel> pending = nativeCancels_;
    for (const NativeCancel& entry : pending) {
        bool failed = false;
        try {
            const SharedFuture<void> confirmed = entry.confirmed;
            co_await confirmed;
        } catch (...) {
            failed = true;
        }
        // A failure is tied to its own page here and not thrown, so the remaining entries are
        // still handled. A page closed or replaced meanwhile needs no block.
        if (failed && pages_.value(entry.page->pageId) == entry.page)
            scheduler_->block(entry.page, true);
        forgetNativeCancel(entry.id);
    }
}

} // namespace tallisk
