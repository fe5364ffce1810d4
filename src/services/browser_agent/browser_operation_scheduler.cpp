/*
 * Chains browser operations through futures. Each call of run gathers the tails it must wait for,
 * puts its own tail in their place and waits on a gate that opens when those tails complete, or
 * when an abort, an invalidation or the time limit ends the wait. It then runs the operation and
 * its clean-up and completes its tail, which lets the next in line go. Tails and blocked pages
 * live in State, which run shares with finishLater.
 */
#include "services/browser_agent/browser_operation_scheduler.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include <algorithm>
#include <map>
#include <vector>

namespace tallisk {

namespace {

// The id lets State::finish tell whether a page's entry is still the one it installed.
struct QueueTail {
    quint64 id = 0;
    SharedFuture<void> done;
};

Task<void> allInto(std::vector<SharedFuture<void>> futures, Completer<void> done)
{
    // A throw from one wait only moves the loop on, so done completes once each future has been
    // awaited.
    for (const SharedFuture<void>& f : futures) {
        try {
            co_await f;
        } catch (...) {
        }
    }
    done.complete();
}

Task<void> completeGateAfter(SharedFuture<void> future, Completer<void> gate)
{
    try {
        co_await future;
    } catch (...) {
    }
    gate.complete();
}

// What ended one wait for predecessors.
struct QueueWait {
    Completer<void> gate;
    std::exception_ptr failed;

    // The first end of the wait wins. The error is stored before the gate completes, since run
    // reads it when it resumes.
    void fail(std::exception_ptr error)
    {
        if (gate.isCompleted())
            return;
        failed = std::move(error);
        gate.complete();
    }
};

} // namespace

struct BrowserOperationScheduler::State {
    // Holds the last tail of each page with queued work. The key is only compared, never
    // dereferenced, so finishLater can use it after the page is gone.
    std::map<const BrowserAgentPage*, QueueTail> pageTails;
    SharedFuture<void> foregroundTail = completedFuture();
    SharedFuture<void> globalTail = completedFuture();
    // The shared pointers keep a blocked page's object alive until retire, so no new page can get
    // its address and be mistaken for it.
    std::vector<std::shared_ptr<BrowserAgentPage>> blockedPages;
    std::shared_ptr<BrowserAgentPage> blockedForeground;
    quint64 nextTail = 0;
    // Tails of operations that gave up early complete here, after their own predecessors; the
    // caller's scope may be gone by then.
    TaskScope scope;

    bool blocked(const BrowserAgentPage* page) const
    {
        for (const std::shared_ptr<BrowserAgentPage>& p : blockedPages)
            if (p.get() == page)
                return true;
        return false;
    }

    // Erases the page's entry only if no later operation replaced it. With operations 1 and 2 on
    // one page the entry holds id 2: the end of 1 leaves it, the end of 2 removes it.
    void finish(const BrowserAgentPage* page, quint64 id, Completer<void> done)
    {
        done.complete();
        if (!page)
            return;
        const auto it = pageTails.find(page);
        if (it != pageTails.end() && it->second.id == id)
            pageTails.erase(it);
    }
};

namespace {

Task<void> finishLater(std::shared_ptr<BrowserOperationScheduler::State> state, SharedFuture<void> predecessors, const BrowserAgentPage* page, quint64 id,
                       Completer<void> done);

} // namespace

BrowserOperationScheduler::BrowserOperationScheduler() : state_(std::make_shared<State>()) {}

BrowserOperationScheduler::~BrowserOperationScheduler() = default;

void BrowserOperationScheduler::retire(const std::shared_ptr<BrowserAgentPage>& page)
{
    std::erase(state_->blockedPages, page);
    if (state_->blockedForeground == page)
        state_->blockedForeground.reset();
}

void BrowserOperationScheduler::block(const std::shared_ptr<BrowserAgentPage>& page, bool foreground)
{
    if (!page)
        return;
    if (!state_->blocked(page.get()))
        state_->blockedPages.push_back(page);
    if (foreground)
        state_->blockedForeground = page;
}

bool BrowserOperationScheduler::isBlocked(const std::shared_ptr<BrowserAgentPage>& page) const
{
    // A null page is never blocked, because block ignores null.
    return state_->blocked(page.get());
}

bool BrowserOperationScheduler::isForegroundBlocked() const
{
    return state_->blockedForeground != nullptr;
}

Task<Json> BrowserOperationScheduler::run(Operation operation, Cleanup cleanup, AbortSignal signal, RunOptions options)
{
    // The coroutine's own reference keeps State alive across its suspensions.
    const std::shared_ptr<State> state = state_;
    const BrowserAgentPage* page = options.page.get();

    // The place in line is taken before the first suspension.
    std::vector<SharedFuture<void>> predecessors{state->globalTail};
    if (page) {
        if (const auto it = state->pageTails.find(page); it != state->pageTails.end())
            predecessors.push_back(it->second.done);
    }
    if (options.foreground)
        predecessors.push_back(state->foregroundTail);
    // The last tail of a page is enough, because it completes only after the earlier operations on
    // that page.
    if (!page)
        for (const auto& [key, tail] : state->pageTails)
            predecessors.push_back(tail.done);
    // The operation's own tail goes in after the predecessors are read; the other way round it
    // would wait for itself.
    Completer<void> done;
    const quint64 id = ++state->nextTail;
    if (page)
        state->pageTails.insert_or_assign(page, QueueTail{id, done.future()});
    if (options.foreground)
        state->foregroundTail = done.future();
    if (!page)
        state->globalTail = done.future();
    Completer<void> predecessorsDone;
    // This wait goes on even if the operation gives up, because its tail may complete only after
    // predecessorsDone.
    state->scope.spawn([predecessors, predecessorsDone] { return allInto(predecessors, predecessorsDone); }, "browser queue: predecessors");

    const auto wait = std::make_shared<QueueWait>();
    state->scope.spawn([future = predecessorsDone.future(), gate = wait->gate] { return completeGateAfter(future, gate); }, "browser queue: wait");
    // Runs at once when the signal has already fired.
    const AbortListenerId listener = signal.addAbortListener([wait] {
        wait->fail(std::make_exception_ptr(BrowserAgentException(QStringLiteral("Interrupted"), QStringLiteral("The queued browser operation was cancelled; nothing was sent."),
                                                                 QStringLiteral("queue"), QStringLiteral("notSent"))));
    });
    std::function<void()> unwatch;
    if (options.invalidated)
        unwatch = options.invalidated([wait](std::exception_ptr error) { wait->fail(std::move(error)); });
    std::shared_ptr<void> timer;
    // A signal or invalidation that fired while it was being registered has already completed the
    // gate, and then no timer is needed. A negative limit counts as 0.
    if (!wait->gate.isCompleted())
        timer = detail::startTimer(std::max(0, queueWaitMs), [wait] {
            wait->fail(std::make_exception_ptr(BrowserAgentException(QStringLiteral("QueueTimeout"),
                                                                     QStringLiteral("Another operation still owns this page or the foreground. Nothing was sent."),
                                                                     QStringLiteral("queue"), QStringLiteral("notSent"))));
        });
    std::exception_ptr waitFailed;
    try {
        const SharedFuture<void> gate = wait->gate.future();
        co_await gate;
    } catch (...) {
        // The caller's scope went while the operation waited.
        waitFailed = std::current_exception();
    }
    signal.removeAbortListener(listener);
    if (unwatch)
        unwatch();
    timer.reset();
    if (!waitFailed)
        waitFailed = wait->failed;
    // QueueWait::fail drops an abort that comes after the gate opened, so the signal is asked
    // again here.
    if (!waitFailed && signal.isAborted())
        waitFailed = std::make_exception_ptr(BrowserAgentException(QStringLiteral("Interrupted"), QStringLiteral("The browser operation was cancelled.")));
    // Asked after the wait, because a predecessor's clean-up may have set the block meanwhile.
    if (!waitFailed && ((page && state->blocked(page)) || (options.foreground && state->blockedForeground)))
        waitFailed = std::make_exception_ptr(BrowserAgentException(
            QStringLiteral("CleanupFailed"), QStringLiteral("Previous native input cleanup could not be confirmed. Close its page before continuing foreground operations."),
            QStringLiteral("queue"), QStringLiteral("notSent")));
    if (waitFailed) {
        // Never started: no clean-up, and the tail still waits for this operation's predecessors
        // so that the order of later operations holds.
        if (predecessorsDone.isCompleted())
            state->finish(page, id, done);
        else
            state->scope.spawn([state, future = predecessorsDone.future(), page, id, done] { return finishLater(state, future, page, id, done); },
                               "browser queue: tail");
        std::rethrow_exception(waitFailed);
    }

    Json result;
    std::exception_ptr failed;
    // The operation's error is held back so that the clean-up still runs.
    try {
        auto running = operation();
        result = co_await std::move(running);
    } catch (...) {
        failed = std::current_exception();
    }
    // A cancelled clean-up does not count as failed; any other throw does.
    bool cleanupFailed = false;
    try {
        auto cleaning = cleanup();
        co_await std::move(cleaning);
    } catch (const CancelledError&) {
    } catch (...) {
        cleanupFailed = true;
    }
    // The block is set before the tail completes, so the next in line finds it when its wait ends.
    if (cleanupFailed && options.page && !(options.isRetired && options.isRetired()))
        block(options.page, options.foreground);
    state->finish(page, id, done);
    // A failed clean-up shows only in the block: the caller still gets the operation's result or
    // error.
    if (failed)
        std::rethrow_exception(failed);
    co_return result;
}

namespace {

Task<void> finishLater(std::shared_ptr<BrowserOperationScheduler::State> state, SharedFuture<void> predecessors, const BrowserAgentPage* page, quint64 id,
                       Completer<void> done)
{
    // However the wait ends, the tail must complete, or the operations behind it would stay queued
    // until their limit.
    try {
        co_await predecessors;
    } catch (...) {
    }
    state->finish(page, id, done);
}

} // namespace

} // namespace tallisk
