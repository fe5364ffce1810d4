#include "utils/delay_timer.h"

#include "tests/support/async_test.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"

#include <QtCore/QEventLoop>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <memory>

using namespace tallisk;

// Under test time, timers fire in the order they fall due, at the time they fall due, as often as
// they fall due within one move; a stopped, restarted or deleted one keeps to what was last asked.
TEST(DelayTimer, ManualTimeFiresWhatFallsDueInOrderAndNothingElse)
{
    ManualTimers timers;
    QStringList fired;
    auto make = [&](const QString& name, int ms, bool single) {
        auto t = std::make_unique<DelayTimer>();
        t->setInterval(ms);
        t->setSingleShot(single);
        QObject::connect(t.get(), &DelayTimer::timeout, [&fired, &timers, name] { fired << QStringLiteral("%1@%2").arg(name).arg(timers.nowMs()); });
        return t;
    };
    auto late = make(QStringLiteral("late"), 300, true);
    auto poll = make(QStringLiteral("poll"), 100, false);
    auto stopped = make(QStringLiteral("stopped"), 50, true);
    auto restarted = make(QStringLiteral("restarted"), 100, true);
    auto deleted = make(QStringLiteral("deleted"), 10, true);
    for (DelayTimer* t : {late.get(), poll.get(), stopped.get(), restarted.get(), deleted.get()})
        t->start();
    stopped->stop();
    deleted.reset();
    EXPECT_FALSE(stopped->isActive());
    timers.advanceMs(60);
    restarted->start(); // due at 160 now
    timers.advanceMs(99);
    EXPECT_EQ(fired, QStringList{QStringLiteral("poll@100")});
    EXPECT_TRUE(restarted->isActive());
    timers.advanceMs(251);
    // Of two due at once, the one started first fires first.
    EXPECT_EQ(fired, (QStringList{"poll@100", "restarted@160", "poll@200", "late@300", "poll@300", "poll@400"}));
    EXPECT_FALSE(late->isActive());
    EXPECT_TRUE(poll->isActive());
    EXPECT_EQ(timers.nowMs(), 410);
}

// A timer's own handler may stop or delete another that falls due in the same move.
TEST(DelayTimer, AHandlerThatEndsAnotherTimerOfTheSameMoveEndsIt)
{
    ManualTimers timers;
    auto first = std::make_unique<DelayTimer>();
    auto second = std::make_unique<DelayTimer>();
    int secondFired = 0;
    first->setSingleShot(true);
    second->setSingleShot(true);
    QObject::connect(first.get(), &DelayTimer::timeout, [&] { second.reset(); });
    QObject::connect(second.get(), &DelayTimer::timeout, [&] { ++secondFired; });
    first->start(10);
    second->start(20);
    timers.advanceMs(100);
    EXPECT_EQ(secondFired, 0);
    EXPECT_EQ(timers.pending(), 0);
}

// A one-off call runs once after its delay and never after its context is gone; without test
// time it runs on the event loop.
TEST(DelayTimer, ASingleShotRunsOnceAndNotAfterItsContext)
{
    int ran = 0;
    {
        ManualTimers timers;
        QObject context;
        DelayTimer::singleShot(20, &context, [&] { ++ran; });
        auto gone = std::make_unique<QObject>();
        DelayTimer::singleShot(20, gone.get(), [&] { ran += 100; });
        gone.reset();
        timers.advanceMs(19);
        EXPECT_EQ(ran, 0);
        timers.advanceMs(100);
        EXPECT_EQ(ran, 1);
    }
    QObject context;
    DelayTimer::singleShot(0, &context, [&] { ++ran; });
    EXPECT_TRUE(tallisk::test::waitUntil([&] { return ran == 2; }, 5000));
}

// A time limit of the coroutine runtime waits on the test's time like any delay; longer than the
// test's own watchdogs, so that it cannot pass by waiting in real time.
TEST(DelayTimer, TimeLimitsWaitOnTestTime)
{
    ManualTimers timers;
    Completer<void> never;
    auto hung = [never] { return awaitShared(never.future()); };
    Task<bool> limited = withTimeout(hung, 120000);
    timers.advanceMs(119999);
    EXPECT_FALSE(limited.isDone());
    timers.advanceMs(1);
    EXPECT_FALSE(tallisk::test::runTask(std::move(limited)));
}

// Test time ends with the test's ManualTimers: what still waits then goes on in real time for what
// is left of its wait instead of never firing, and timers of other threads never wait on it.
TEST(DelayTimer, WaitsLeftWhenTestTimeEndsAndOtherThreadsKeepRealTime)
{
    DelayTimer soon;
    DelayTimer later;
    soon.setSingleShot(true);
    later.setSingleShot(true);
    int soonFired = 0;
    QObject::connect(&soon, &DelayTimer::timeout, [&] { ++soonFired; });
    {
        ManualTimers timers;
        soon.start(1000);
        later.start(3600 * 1000);
        timers.advanceMs(990);

        bool fired = false;
        std::unique_ptr<QThread> worker(QThread::create([&fired] {
            QEventLoop loop;
            DelayTimer t;
            t.setSingleShot(true);
            QObject::connect(&t, &DelayTimer::timeout, [&] {
                fired = true;
                loop.quit();
            });
            t.start(5);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }));
        worker->start();
        EXPECT_TRUE(worker->wait(20000));
        EXPECT_TRUE(fired) << "the worker's timer waited on the test's time";
        EXPECT_EQ(soonFired, 0);
    }
    EXPECT_TRUE(tallisk::test::waitUntil([&] { return soonFired == 1; }));
    EXPECT_TRUE(later.isActive());
}
