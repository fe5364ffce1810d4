/*
 * Drives BrowserOperationScheduler with operations whose ends the test controls and checks their
 * order from a log. Queue gives each operation a name, which finds its gate, its log entries and
 * its clean-up count. A started operation stays suspended until finish opens its gate, and
 * waitUntil lets the test wait for a future or a log entry. A gate opened before run makes the
 * operation end without further help.
 */
#include "services/browser_agent/browser_operation_scheduler.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_page.h"
#include "tests/support/async_test.h"
#include "utils/async/shared_task.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

Task<Json> gated(QStringList* log, QString name, SharedFuture<void> gate)
{
    *log << name + u'+';
    co_await gate;
    *log << name + u'-';
    co_return Json(name);
}

// The call is counted before the throw, so a failing clean-up counts too.
Task<void> countCleanup(int* count, bool fail)
{
    ++*count;
    if (fail)
        throw BrowserAgentException(QStringLiteral("Timeout"), QStringLiteral("no confirmation"));
    co_return;
}

// The scheduler tells pages apart by object, so two calls with the same id would still give two
// pages.
std::shared_ptr<BrowserAgentPage> queuedPage(const char* id)
{
    auto p = std::make_shared<BrowserAgentPage>();
    p->pageId = QLatin1String(id);
    return p;
}

// Operations whose ends the test decides, each logging its start ("+") and end ("-").
struct Queue {
    BrowserOperationScheduler scheduler;
    QStringList log;
    // The lookup with [] makes a gate on first use, so finish may come before or after run for the
    // same name.
    QHash<QString, Completer<void>> gates;
    QHash<QString, int> cleanups;

    // The shared future lets a test poll for the end and read the result or the error afterwards.
    SharedFuture<Json> run(const QString& name, std::shared_ptr<BrowserAgentPage> on, bool foreground, AbortSignal signal = AbortSignal(),
                           bool cleanupFails = false, BrowserOperationScheduler::Invalidation invalidated = {})
    {
        const SharedFuture<void> gate = gates[name].future();
        int* count = &cleanups[name];
        BrowserOperationScheduler::RunOptions options;
        options.foreground = foreground;
        options.page = std::move(on);
        options.invalidated = std::move(invalidated);
        return shareTask(scheduler.run([this, name, gate] { return gated(&log, name, gate); }, [count, cleanupFails] { return countCleanup(count, cleanupFails); },
                                       signal, options));
    }
    void finish(const QString& name) { gates[name].complete(); }
    bool ended(const QString& name) const { return log.contains(name + u'-'); }
};

// Empty both for a pending future and for a success, so callers first wait for completion. An
// exception of another type passes through to the test.
std::optional<BrowserAgentException> queueFailure(const SharedFuture<Json>& future)
{
    if (!future.isCompleted())
        return std::nullopt;
    try {
        tallisk::test::runTask(awaitShared(future));
    } catch (const BrowserAgentException& e) {
        return e;
    }
    return std::nullopt;
}

TEST(BrowserOperationScheduler, PagesKeepTheirOrderAndOneForegroundOperationRunsAtATime)
{
    Queue q;
    const auto a = queuedPage("a"), b = queuedPage("b"), c = queuedPage("c");
    const SharedFuture<Json> first = q.run("fgA", a, true);
    // On another page but also foreground, so it waits for fgA.
    const SharedFuture<Json> second = q.run("fgB", b, true);
    const SharedFuture<Json> read = q.run("bgC", c, false);
    // Without a page it waits for the last tails of a, b and c.
    const SharedFuture<Json> alone = q.run("serial", nullptr, true);
    // Page a is free once fgA ends, but this operation was queued after the page-less one and so
    // waits for that as well.
    const SharedFuture<Json> after = q.run("bgA", a, false);
    q.finish("bgC");
    ASSERT_TRUE(waitUntil([&] { return read.isCompleted(); }));
    // The background read on a third page ran beside the first foreground operation.
    EXPECT_EQ(q.log, (QStringList{"fgA+", "bgC+", "bgC-"}));
    q.finish("fgA");
    ASSERT_TRUE(waitUntil([&] { return q.log.contains("fgB+"); }));
    // These gates open in another order than the operations were queued, so the order in the log
    // below comes from the scheduler and not from the gates.
    q.finish("serial");
    q.finish("bgA");
    q.finish("fgB");
    ASSERT_TRUE(waitUntil([&] { return after.isCompleted(); }));
    EXPECT_EQ(q.log, (QStringList{"fgA+", "bgC+", "bgC-", "fgA-", "fgB+", "fgB-", "serial+", "serial-", "bgA+", "bgA-"}));
    EXPECT_EQ(tallisk::test::runTask(awaitShared(alone)), Json("serial"));
    EXPECT_EQ(q.cleanups.value("fgA"), 1);
}

// Each case puts a holder, a quitter and a follower on one page, ends only the quitter's wait,
// then checks its error, its clean-up count and the follower's place.
TEST(BrowserOperationScheduler, AnOperationThatGivesUpWaitingRunsNoCleanupAndKeepsTheOrderBehindIt)
{
    const struct {
        const char* how;
        const char* code;
        const char* message;
    } cases[] = {
        {"abort", "Interrupted", "The queued browser operation was cancelled; nothing was sent."},
        {"already aborted", "Interrupted", "The queued browser operation was cancelled; nothing was sent."},
        {"queue limit", "QueueTimeout", "Another operation still owns this page or the foreground. Nothing was sent."},
        {"page closed", "PageClosed", "The queued page was closed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Queue q;
        const auto a = queuedPage("a");
        const QString how = QLatin1String(c.how);
        AbortSignal signal;
        if (how == QLatin1String("already aborted"))
            signal.abort();
        std::function<void(std::exception_ptr)> invalidate;
        // Plays the page watcher: it keeps the fail callback, and the call it returns empties the
        // variable. An empty invalidate at the end therefore shows that run stopped watching.
        auto watch = [&invalidate](std::function<void(std::exception_ptr)> fail) {
            invalidate = std::move(fail);
            return std::function<void()>([&invalidate] { invalidate = {}; });
        };
        const SharedFuture<Json> holder = q.run("holder", a, true);
        // The limit counts from queueing.
        q.scheduler.queueWaitMs = how == QLatin1String("queue limit") ? 50 : 60000;
        const SharedFuture<Json> quitter = q.run("quitter", a, true, signal, false, watch);
        // run read the limit when quitter was queued, so in the queue limit case quitter keeps its
        // 50 ms and next gets the long limit.
        q.scheduler.queueWaitMs = 60000;
        // This background operation waits for the quitter's tail and not directly for the
        // holder's, so it would start early if that tail completed too soon.
        const SharedFuture<Json> next = q.run("next", a, false);
        if (how == QLatin1String("abort"))
            signal.abort();
        if (how == QLatin1String("page closed"))
            invalidate(std::make_exception_ptr(BrowserAgentException(QStringLiteral("PageClosed"), QStringLiteral("The queued page was closed."))));
        ASSERT_TRUE(waitUntil([&] { return quitter.isCompleted(); }));
        const std::optional<BrowserAgentException> error = queueFailure(quitter);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), QLatin1String(c.code));
        EXPECT_EQ(error->message(), QLatin1String(c.message));
        EXPECT_EQ(q.cleanups.value("quitter"), 0);
        EXPECT_FALSE(invalidate) << "the wait stopped watching";
        // The operation behind the quitter still waits for the holder.
        EXPECT_FALSE(q.log.contains("next+"));
        // The follower's gate opens first, so nothing but the queue holds it back until the holder
        // ends.
        q.finish("next");
        q.finish("holder");
        ASSERT_TRUE(waitUntil([&] { return next.isCompleted() && holder.isCompleted(); }));
        EXPECT_EQ(q.log, (QStringList{"holder+", "holder-", "next+", "next-"}));
    }
}

TEST(BrowserOperationScheduler, AFailedCleanupBlocksThePageAndTheForegroundUntilThePageIsRetired)
{
    Queue q;
    const auto a = queuedPage("a"), b = queuedPage("b");
    q.finish("timedOut");
    // The operation itself succeeds and only its clean-up throws, which blocks page a and the
    // foreground.
    const SharedFuture<Json> timedOut = q.run("timedOut", a, true, AbortSignal(), true);
    ASSERT_TRUE(waitUntil([&] { return timedOut.isCompleted(); }));
    EXPECT_FALSE(queueFailure(timedOut)) << "a clean-up failure never replaces the result";
    EXPECT_TRUE(q.scheduler.isBlocked(a));
    // inputOnB is refused through the foreground block although its own page is free; readOnA is
    // background work and is refused through its page.
    for (const char* name : {"inputOnB", "readOnA"}) {
        q.finish(QLatin1String(name));
        const SharedFuture<Json> refused = q.run(QLatin1String(name), QLatin1String(name) == QLatin1String("inputOnB") ? b : a, QLatin1String(name) == QLatin1String("inputOnB"));
        ASSERT_TRUE(waitUntil([&] { return refused.isCompleted(); }));
        const std::optional<BrowserAgentException> error = queueFailure(refused);
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(error->code(), QLatin1String("CleanupFailed"));
        EXPECT_EQ(error->dispatchState(), QStringLiteral("notSent"));
    }
    q.finish("readOnB");
    const SharedFuture<Json> readOnB = q.run("readOnB", b, false);
    ASSERT_TRUE(waitUntil([&] { return readOnB.isCompleted(); }));
    EXPECT_FALSE(queueFailure(readOnB)) << "background work on other pages goes on";
    // Page a holds both blocks, so retiring it lets foreground work on b run again.
    q.scheduler.retire(a);
    q.finish("again");
    const SharedFuture<Json> again = q.run("again", b, true);
    ASSERT_TRUE(waitUntil([&] { return again.isCompleted(); }));
    EXPECT_FALSE(queueFailure(again));
    EXPECT_FALSE(q.scheduler.isForegroundBlocked());
}

} // namespace
