/*
 * Runs coroutines on a real event loop and checks, mostly through a log of strings, which steps
 * ran, in what order and which were cut off. Tasks run at once up to their first suspension, so a
 * test starts work, then destroys or cancels the owner, and only then drives the loop with runTask
 * or a sleep. Those sleeps are longer than the delays under test, so a step that wrongly survived
 * would have had time to write to the log. Serial queues, shared tasks, worker futures and the
 * checker for a blocked event loop are exercised in the same way.
 */
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/serial_queue.h"
#include "utils/async/shared_task.h"
#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include "tests/support/async_test.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>
#include <QtCore/QTimer>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// An owner in the usual shape: member coroutines bound to a scope declared last.
class Owner {
public:
    // The log must outlive the owner, because the destructor still writes to it.
    explicit Owner(std::vector<std::string>& log) : log_(log) {}
    // The destructor body runs before any member is destroyed, so "destroyed" is logged while
    // scope_ is still intact; the scope then goes before name_.
    ~Owner() { log_.push_back("destroyed"); }

    Task<void> work(int ms)
    {
        // Binding comes before the first suspension, so that the wait inside helper already
        // belongs to this scope.
        co_await scope_.enter();
        log_.push_back("started");
        co_await helper(ms);
        log_.push_back("finished with " + name_);
    }

    // Not bound itself: it is bound through the coroutine that awaits it.
    Task<void> helper(int ms)
    {
        // When the scope is cancelled during this sleep, CancelledError is thrown here and the
        // next line, which reads name_, is not reached.
        co_await sleepFor(ms);
        log_.push_back("helper resumed with " + name_);
    }

    void startFromCallback(int ms)
    {
        // The lambda captures a bare this and does not keep the owner alive; the scope has to stop
        // it before name_ is gone.
        scope_.spawn([this, ms]() -> Task<void> {
            co_await sleepFor(ms);
            log_.push_back("callback work resumed with " + name_);
        }, "owner callback");
    }

    TaskScope& scope() { return scope_; }

private:
    // Members are destroyed in reverse order, so scope_ stays last: name_ must still exist when
    // the scope aborts its work.
    std::vector<std::string>& log_;
    std::string name_ = "owner";
    TaskScope scope_;
};

} // namespace

TEST(TaskScope, NoContinuationResumesIntoADestroyedOwner)
{
    std::vector<std::string> log;
    auto owner = std::make_unique<Owner>(log);
    // The call already logs "started" and then waits in helper; runTask later only collects the
    // outcome.
    Task<void> running = owner->work(20);
    owner->startFromCallback(20);
    // A copy of the signal is taken now, since the scope it came from no longer exists when it is
    // checked.
    AbortSignal signal = owner->scope().signal();
    owner.reset();
    EXPECT_TRUE(signal.isAborted());
    EXPECT_THROW(runTask(std::move(running)), CancelledError);
    // Waits 40 ms, past both 20 ms sleeps, so that a continuation that was still alive would show
    // up in the log.
    runTask(sleepFor(40));
    EXPECT_EQ(log, (std::vector<std::string>{"started", "destroyed"}));
}

TEST(TaskScope, WorkOfALivingOwnerRunsToTheEnd)
{
    std::vector<std::string> log;
    Owner owner(log);
    // The callback work is started first but logs nothing before its sleep, so "started" from work
    // leads the log and the callback's line follows.
    owner.startFromCallback(1);
    runTask(owner.work(1));
    runTask(sleepFor(10));
    EXPECT_EQ(log, (std::vector<std::string>{"started", "callback work resumed with owner", "helper resumed with owner",
                                             "finished with owner"}));
}

TEST(TaskScope, WorkFollowsItsOwnerNotTheCallerThatAskedForIt)
{
    std::vector<std::string> log;
    Owner service(log);
    auto caller = std::make_unique<TaskScope>();
    // work enters the service's own scope, which replaces the caller's binding; only the coroutine
    // that awaits it stays bound to the caller.
    Task<void> asking = caller->run([&] { return service.work(20); });
    caller.reset();
    EXPECT_THROW(runTask(std::move(asking)), CancelledError);
    runTask(sleepFor(40));
    // The living service finished its work; only the caller's wait for it stopped.
    EXPECT_EQ(log, (std::vector<std::string>{"started", "helper resumed with owner", "finished with owner"}));

    // A nested step stops with either scope.
    TaskScope outer;
    auto inner = std::make_unique<TaskScope>();
    std::vector<std::string> steps;
    // The inner step is created while outer's binding is installed, so runNested binds it to both
    // scopes; with run it would follow inner alone.
    Task<void> nested = outer.run([&] {
        return inner->runNested([&]() -> Task<void> {
            co_await sleepFor(10);
            steps.push_back("nested step resumed");
        });
    });
    // Only outer is cancelled and inner stays alive, which shows that the caller's scope is enough
    // to stop the step.
    outer.cancel();
    EXPECT_THROW(runTask(std::move(nested)), CancelledError);
    EXPECT_TRUE(steps.empty());
}

TEST(TaskScope, CancelStopsWhatRunsAndLeavesTheScopeUsable)
{
    std::vector<std::string> log;
    Owner owner(log);
    Task<void> first = owner.work(30);
    owner.scope().cancel();
    EXPECT_THROW(runTask(std::move(first)), CancelledError);
    // The second call enters the scope after cancel() and so gets the fresh signal. The log
    // therefore holds two "started" entries but one finish.
    runTask(owner.work(1));
    EXPECT_EQ(log, (std::vector<std::string>{"started", "started", "helper resumed with owner", "finished with owner"}));
}

TEST(TaskScope, CancellationIsNotReportedAsADetachedError)
{
    // Static because the handler lambda captures nothing; the separate assignment resets the count
    // if the test is repeated within one process.
    static int reported = 0;
    reported = 0;
    setDetachedErrorHandler([](std::exception_ptr, const char*) { ++reported; });
    {
        std::vector<std::string> log;
        Owner owner(log);
        owner.startFromCallback(10);
    }
    // Outlasts the 10 ms sleep of the cancelled work, so a report would have been counted by now.
    runTask(sleepFor(30));
    setDetachedErrorHandler(nullptr);
    EXPECT_EQ(reported, 0);
}

TEST(SerialQueue, RunsStepsOneAtATimeInCallOrderPastFailures)
{
    SerialQueue queue;
    std::vector<std::string> log;
    auto step = [&](std::string name, int ms, bool fail) {
        // Copies name, ms and fail, because the parameters of step are gone by the time the queue
        // gets to a later entry.
        return [&log, name, ms, fail]() -> Task<int> {
            log.push_back(name + " start");
            co_await sleepFor(ms);
            log.push_back(name + " end");
            if (fail)
                throw std::runtime_error(name);
            co_return int(name.size());
        };
    };
    // The first step is the slowest on purpose: run side by side, "bb" and "ccc" would end after 1
    // ms, before "a" at 20 ms.
    Task<int> a = queue.run(step("a", 20, false));
    Task<int> b = queue.run(step("bb", 1, true));
    Task<int> c = queue.run(step("ccc", 1, false));
    // Awaiting the last step first drives the whole queue, and shows that the failure of "bb" does
    // not hold up "ccc". Each result is the length of the name, so 3 here.
    EXPECT_EQ(runTask(std::move(c)), 3);
    EXPECT_EQ(runTask(std::move(a)), 1);
    // The error goes to the task of the step that threw it, even though that step ended long
    // before it is awaited.
    EXPECT_THROW(runTask(std::move(b)), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"a start", "a end", "bb start", "bb end", "ccc start", "ccc end"}));
    EXPECT_TRUE(queue.idle().isCompleted());
}

TEST(SerialQueue, AQueueMayGoAwayWhileItsStepsRun)
{
    Task<int> pending;
    {
        SerialQueue queue;
        // The inner lambda is a temporary that is gone while its coroutine still sleeps; this
        // works because it captures nothing.
        auto first = [] { return [] () -> Task<int> { co_await sleepFor(5); co_return 1; }(); };
        pending = queue.run(first);
    }
    EXPECT_EQ(runTask(std::move(pending)), 1);
}

TEST(SharedTask, EveryAwaiterGetsTheValueOrTheError)
{
    auto value = shareTask([]() -> Task<int> { co_await sleepFor(1); co_return 4; }());
    EXPECT_EQ(runTask(awaitShared(value)), 4);
    // A second await after completion gives 4 again, so the first one must not have moved the
    // value out.
    EXPECT_EQ(runTask(awaitShared(value)), 4);
    auto failing = shareTask([]() -> Task<void> { co_await sleepFor(1); throw std::runtime_error("x"); }());
    EXPECT_THROW(runTask(awaitShared(failing)), std::runtime_error);
    EXPECT_THROW(runTask(awaitShared(failing)), std::runtime_error);
}

// A service initialised once for everyone is often first asked from inside some owner's work; that
// owner going must not hand every later waiter its cancellation.
TEST(SharedTask, TheWaiterThatStartedItGoingFirstLeavesTheOthersTheValue)
{
    // Holds the shared work open until complete(7), so that the owner can be destroyed while the
    // work is still pending.
    Completer<int> gate;
    TaskScope service;
    std::optional<SharedFuture<int>> shared;
    auto owner = std::make_unique<TaskScope>();
    spawnDetached(owner->run([&]() -> Task<void> {
        // service.run binds the work to the service although the owner's coroutine asks for it;
        // otherwise owner.reset() below would cancel it for everyone.
        shared = shareTask(service.run([&] { return awaitShared(gate.future()); }));
        co_return;
    }),
                  "first waiter");
    owner.reset();
    gate.complete(7);
    ASSERT_TRUE(shared);
    EXPECT_EQ(runTask(awaitShared(*shared)), 7);
    EXPECT_EQ(runTask(awaitShared(*shared)), 7);
}

TEST(AwaitFuture, MovesAMoveOnlyResultOffAWorker)
{
    // A unique_ptr cannot be copied, so this compiles and passes only if the result is moved out
    // of the worker's future.
    auto onWorker = [] { return awaitFuture(QtConcurrent::run([] { return std::make_unique<int>(9); })); };
    EXPECT_EQ(*runTask(onWorker()), 9);
    auto voidWork = [] { return awaitFuture(QtConcurrent::run([] {})); };
    runTask(voidWork());
}

TEST(EventLoopChecker, MeasuresWorkThatBlocksTheLoopButNotWorkThatYields)
{
    // A limit of 0 only measures, so the test can read the figure instead of failing.
    test::EventLoopChecker yielding(0);
    runTask(sleepFor(150), 10000, 0);
    yielding.verify("yielding");
    // The sleep lasts 150 ms but leaves the loop free, so the longest block has to stay well below
    // it.
    EXPECT_LE(yielding.longestBlockMs(), 100);

    test::EventLoopChecker blocked(0);
    auto blocking = []() -> Task<void> {
        // Suspends first, so that the block falls in a resumption from the loop and not in the
        // call that creates the task.
        co_await sleepFor(1);
        QThread::msleep(250);
    };
    runTask(blocking(), 10000, 0);
    blocked.verify("blocking");
    EXPECT_GE(blocked.longestBlockMs(), 200);
}

// A failure names where the loop was while it was stuck, and whether it worked or slept there,
// so a block seen once on a loaded machine can be found without reproducing it.
void blockTheLoop()
{
    test::EventLoopChecker checker(100);
    // Fires inside processEvents below and holds the loop for 400 ms, well over the checker's
    // limit of 100.
    QTimer::singleShot(1, [] { QThread::msleep(400); });
    QElapsedTimer clock;
    clock.start();
    // Pumps events for 600 ms, so that the timer has fired and its block is over before verify is
    // called.
    while (clock.elapsed() < 600)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    checker.verify("blocking");
}

TEST(EventLoopChecker, AFailureShowsTheStackOfTheBlock)
{
    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                                                             &failures);
        // The reporter catches the failure raised on this thread, so the expected failure does not
        // fail this test.
        blockTheLoop();
    }
    ASSERT_EQ(failures.size(), 1);
    const QString message = QString::fromUtf8(failures.GetTestPartResult(0).message());
    EXPECT_TRUE(message.contains(QStringLiteral("QThread::msleep"))) << message.toStdString();
    // A sleep is a block of waiting, not of work.
    const QRegularExpressionMatch ran = QRegularExpression(QStringLiteral("on a processor for (\\d+) ms")).match(message);
    ASSERT_TRUE(ran.hasMatch()) << message.toStdString();
    // The thread slept for nearly all of the 400 ms, so its processor time must stay far below the
    // length of the block.
    EXPECT_LT(ran.captured(1).toInt(), 100) << message.toStdString();
}
