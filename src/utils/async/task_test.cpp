/*
 * Checks the task type and the tools around it: awaiting and error passing, detached errors, time
 * limits, completers and values that follow an async context. Small helper coroutines succeed or
 * fail after a short sleep, so results arrive through the event loop, which runTask drives. Tasks
 * run up to their first suspension when called, and several tests rely on that to set up waiters
 * before anything completes. The label and the list of detached errors are shared by the whole
 * file, so tests that use the list clear it first.
 */
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/timeout.h"

#include "tests/support/async_test.h"

#include <QtCore/QTimer>

#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

AsyncLocal<std::string> label;

std::string currentLabel()
{
    return label.valueOr("<none>");
}

Task<int> answerLater(int ms, int value)
{
    co_await sleepFor(ms);
    co_return value;
}

Task<int> failLater()
{
    // Sleeps first, so that the error arises in a later resumption and not in the call that starts
    // the task.
    co_await sleepFor(1);
    throw std::runtime_error("boom");
}

// At file scope because the handler is a plain function, with no captures to carry a list of its
// own.
std::vector<std::string> detachedErrors;
void recordDetached(std::exception_ptr e, const char* context)
{
    try {
        // An exception_ptr can only be looked into by throwing it again; the entry then reads
        // "context:message".
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        detachedErrors.push_back(std::string(context) + ":" + ex.what());
    }
}

} // namespace

TEST(Task, AwaitsTasksAndCarriesExceptions)
{
    auto outer = []() -> Task<int> {
        int a = co_await answerLater(5, 20);
        int b = co_await answerLater(0, 22);
        try {
            co_await failLater();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "boom");
            // Reached only through the catch: 20 + 22 = 42. The -1 below would show that the error
            // got lost.
            co_return a + b;
        }
        co_return -1;
    };
    EXPECT_EQ(runTask(outer()), 42);
}

TEST(Task, AwaitsQCoroAwaitables)
{
    auto body = []() -> Task<int> {
        // The timer lives in the coroutine frame, so it survives the suspension that waits for it.
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(5);
        co_await qCoro(timer).waitForTimeout();
        co_return 7;
    };
    EXPECT_EQ(runTask(body()), 7);
}

TEST(Task, DetachedAndDroppedErrorsAreReported)
{
    detachedErrors.clear();
    setDetachedErrorHandler(&recordDetached);
    spawnDetached(failLater(), "detached-test");
    { auto dropped = failLater(); }
    runTask(sleepFor(30));
    setDetachedErrorHandler(nullptr);
    ASSERT_EQ(detachedErrors.size(), 2u);
    EXPECT_EQ(detachedErrors[0], "detached-test:boom");
    EXPECT_EQ(detachedErrors[1], "task:boom");
}

TEST(Task, WithTimeoutGivesValueOrNothing)
{
    // These are callables and not ready-made tasks, because withTimeout has to create the step
    // under its own scope to be able to stop it.
    auto quick = [] { return answerLater(1, 5); };
    auto slow = [] { return answerLater(500, 5); };
    auto sleepy = [] { return sleepFor(500); };
    auto failing = [] { return failLater(); };
    EXPECT_EQ(runTask(withTimeout(quick, 1000)), std::optional<int>(5));
    EXPECT_EQ(runTask(withTimeout(slow, 10)), std::nullopt);
    // A step without a value gives a plain bool, here false because 10 ms pass before the 500 ms
    // sleep ends.
    EXPECT_FALSE(runTask(withTimeout(sleepy, 10)));
    EXPECT_THROW(runTask(withTimeoutOrThrow(slow, 10)), TimeoutError);
    // The step fails well within its limit, so its own error comes out and not a time-out.
    EXPECT_THROW(runTask(withTimeout(failing, 1000)), std::runtime_error);
}

TEST(Task, WithTimeoutStopsTheStepItGaveUpOn)
{
    std::vector<std::string> log;
    AbortSignal seen;
    auto step = [&](const AbortSignal& signal) -> Task<int> {
        // Keeps a copy of the signal, to be checked after the run that owned it has finished.
        seen = signal;
        co_await sleepFor(50);
        log.push_back("resumed after the time-out");
        co_return 1;
    };
    EXPECT_EQ(runTask(withTimeout(step, 5)), std::nullopt);
    EXPECT_TRUE(seen.isAborted());
    // Waits past the step's 50 ms sleep, so a step that had not been stopped would have written to
    // the log.
    runTask(sleepFor(80));
    EXPECT_TRUE(log.empty());
}

TEST(Task, WithTimeoutTakesMoveOnlyResults)
{
    auto make = []() -> Task<std::unique_ptr<int>> {
        co_await sleepFor(1);
        co_return std::make_unique<int>(7);
    };
    auto result = runTask(withTimeout(make, 1000));
    // Checks both the optional and the pointer inside it before the double dereference below.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, 7);
    EXPECT_EQ(*runTask(withTimeoutOrThrow(make, 1000)), 7);
}

TEST(Task, LateErrorOfAnAbandonedStepIsReported)
{
    detachedErrors.clear();
    setDetachedErrorHandler(&recordDetached);
    // Stopping the step fails (say, its child process can't be killed): nobody awaits the step
    // any more, so the error goes to the detached-error record. Its cancellation does not.
    auto step = [](const AbortSignal& signal) -> Task<int> {
        AbortSignal s = signal;
        // The listener runs when the time-out cancels the step's scope, and its error has no
        // awaiter to go to.
        s.addAbortListener([] { throw std::runtime_error("late"); });
        co_await sleepFor(1000);
        co_return 1;
    };
    EXPECT_EQ(runTask(withTimeout(step, 5)), std::nullopt);
    setDetachedErrorHandler(nullptr);
    EXPECT_EQ(detachedErrors, std::vector<std::string>{"task scope abort listener:late"});
}

TEST(Task, ResultOfAnUnfinishedTaskThrows)
{
    Task<int> pending = answerLater(20, 1);
    // Asking too early throws but leaves the task intact, so it can still be run to its value of
    // 1.
    EXPECT_THROW(pending.result(), std::logic_error);
    EXPECT_EQ(runTask(std::move(pending)), 1);
}

TEST(Completer, ResumesEveryWaiterOnceAfterTheCompletingCode)
{
    Completer<int> c;
    std::vector<std::string> log;
    auto waiter = [&](std::string name) -> Task<void> {
        int v = co_await c.future();
        log.push_back(name + "=" + std::to_string(v));
    };
    // Both waiters run up to the await and suspend there, since the completer has no value yet.
    auto a = waiter("a");
    auto b = waiter("b");
    EXPECT_TRUE(c.complete(3));
    // Logged ahead of both waiters, because complete() only schedules their resumption and does
    // not run them inside the call.
    log.push_back("completed");
    // A second completion is refused and its 4 is discarded; the waiters still see 3.
    EXPECT_FALSE(c.complete(4));
    runTask(std::move(a));
    runTask(std::move(b));
    EXPECT_EQ(log, (std::vector<std::string>{"completed", "a=3", "b=3"}));
    // Awaiting a completed future gives the value at once.
    EXPECT_EQ(runTask([&]() -> Task<int> { co_return co_await c.future(); }()), 3);
}

TEST(AsyncLocal, ContextRules)
{
    std::vector<std::string> log;
    auto worker = [&](std::string name, int delay) -> Task<void> {
        log.push_back(name + ":" + currentLabel());
        co_await sleepFor(delay);
        log.push_back(name + ":" + currentLabel());
        co_await sleepFor(delay);
        log.push_back(name + ":" + currentLabel());
    };
    // Two interleaved tasks each keep their own value; the caller's context is untouched.
    auto a = label.withValue("A", [&] { return worker("a", 3); });
    auto b = label.withValue("B", [&] { return worker("b", 2); });
    EXPECT_EQ(currentLabel(), "<none>");
    runTask(std::move(a));
    runTask(std::move(b));
    // Lines look like "a:A", so the text from index 2 on is the label that the worker saw.
    for (const auto& line : log)
        EXPECT_EQ(line.substr(2), line[0] == 'a' ? "A" : "B") << line;

    // Nested scopes extend and inner values win; afterwards the outer value is back.
    AsyncLocal<int> depth;
    label.withValue("outer", [&] {
        depth.withValue(1, [&] {
            label.withValue("inner", [&] {
                EXPECT_EQ(currentLabel(), "inner");
                EXPECT_EQ(depth.valueOr(0), 1);
            });
            EXPECT_EQ(currentLabel(), "outer");
        });
    });
    EXPECT_EQ(depth.get(), nullptr);

    // A timer started inside keeps the context after the scope has returned.
    std::string seen;
    // The context is captured when bindAsyncContext is called; the timer fires after withValue has
    // returned and would otherwise see no label.
    label.withValue("timer", [&] { QTimer::singleShot(1, bindAsyncContext([&] { seen = currentLabel(); })); });
    runTask(sleepFor(20));
    EXPECT_EQ(seen, "timer");
}

TEST(AsyncLocal, ScopeInsideCoroutineSurvivesAwait)
{
    auto body = []() -> Task<std::string> {
        // The scope object stays open in the suspended frame, yet its value must not leak to the
        // caller, as the check after body() shows.
        AsyncLocal<std::string>::Scope scope(label, "inside");
        co_await sleepFor(1);
        co_return currentLabel();
    };
    auto t = body();
    EXPECT_EQ(currentLabel(), "<none>");
    EXPECT_EQ(runTask(std::move(t)), "inside");
    EXPECT_EQ(currentLabel(), "<none>");
}
