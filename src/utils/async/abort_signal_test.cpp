/*
 * Checks the promises of AbortSignal: listeners run once and in order, waiters resume only after
 * abort has returned, and neither removals nor exceptions during abort keep the other listeners
 * from running. Most tests append to a log and compare it whole, so a missing, extra or misplaced
 * call shows up.
 */
#include "utils/async/abort_signal.h"

#include "tests/support/async_test.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace tallisk;
using tallisk::test::runTask;

TEST(AbortSignal, AbortRunsListenersOnceInOrderAndCompletesTheFuture)
{
    AbortSignal signal;
    std::vector<std::string> log;
    // Logs the state seen from inside the listener, which shows that the flag is set before
    // listeners run.
    signal.addAbortListener([&] { log.push_back(signal.isAborted() ? "a:aborted" : "a:live"); });
    signal.addAbortListener([&] { log.push_back("b"); });
    EXPECT_FALSE(signal.isAborted());
    EXPECT_FALSE(signal.whenAborted().isCompleted());

    signal.abort();
    // The second call must add nothing to the log.
    signal.abort();

    EXPECT_EQ(log, (std::vector<std::string>{"a:aborted", "b"}));
    EXPECT_TRUE(signal.isAborted());
    EXPECT_TRUE(signal.whenAborted().isCompleted());
}

TEST(AbortSignal, WaitersResumeAfterAbortReturns)
{
    AbortSignal signal;
    std::vector<std::string> log;
    // A named lambda: a coroutine's captures live in the closure, which must outlive it.
    auto wait = [&]() -> Task<void> {
        co_await signal.whenAborted();
        log.push_back("resumed");
    };
    Task<void> waiter = wait();
    signal.addAbortListener([&] { log.push_back("listener"); });
    signal.abort();
    log.push_back("abort returned");
    // The waiter is driven to its end only now, after "abort returned" has been logged.
    runTask(std::move(waiter));
    EXPECT_EQ(log, (std::vector<std::string>{"listener", "abort returned", "resumed"}));
}

TEST(AbortSignal, ListenerAddedAfterAbortRunsAtOnceAndIsNotKept)
{
    AbortSignal signal;
    signal.abort();
    int calls = 0;
    EXPECT_EQ(signal.addAbortListener([&] { ++calls; }), 0u);
    EXPECT_EQ(calls, 1);
    // A kept listener would raise the count to 2 here.
    signal.abort();
    EXPECT_EQ(calls, 1);
}

TEST(AbortSignal, RemovalDuringAbortDoesNotDisturbTheRun)
{
    AbortSignal signal;
    std::vector<std::string> log;
    // Declared ahead of the first listener, which captures it by reference and reads it only
    // during abort, when the real id has been assigned.
    AbortListenerId second = 0;
    AbortListenerId first = signal.addAbortListener([&] {
        log.push_back("first");
        signal.removeAbortListener(second);
    });
    second = signal.addAbortListener([&] {
        log.push_back("second");
        signal.removeAbortListener(first);
    });
    signal.addAbortListener([&] {
        log.push_back("third");
        // The signal is already aborted at this point, so this listener runs at once, inside the
        // third.
        signal.addAbortListener([&] { log.push_back("late"); });
    });
    signal.abort();
    // "second" still appears although the first listener removed it, because abort works through a
    // list it has already taken out of the shared state.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second", "third", "late"}));
}

TEST(AbortSignal, RemoveDropsOnlyThatListener)
{
    AbortSignal signal;
    std::vector<std::string> log;
    // Registered twice on purpose: only the ids tell the two registrations apart.
    auto same = [&] { log.push_back("same"); };
    AbortListenerId a = signal.addAbortListener(same);
    signal.addAbortListener(same);
    signal.removeAbortListener(a);
    // Removing the same id again must not take the other registration with it.
    signal.removeAbortListener(a);
    signal.removeAbortListener(0);
    signal.removeAbortListener(12345);
    signal.abort();
    EXPECT_EQ(log, (std::vector<std::string>{"same"}));
}

TEST(AbortSignal, ThrowingListenerLeavesAbortButOthersStillRun)
{
    AbortSignal signal;
    std::vector<std::string> log;
    signal.addAbortListener([&] { log.push_back("before"); });
    signal.addAbortListener([] { throw std::runtime_error("listener failed"); });
    signal.addAbortListener([] { throw std::logic_error("second failure"); });
    signal.addAbortListener([&] { log.push_back("after"); });

    // The two listeners throw unrelated types, so expecting runtime_error proves that the first
    // exception is the one passed on.
    EXPECT_THROW(signal.abort(), std::runtime_error);
    EXPECT_EQ(log, (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(signal.isAborted());
    // The first abort used up the listeners, so nothing is left to throw or to log.
    EXPECT_NO_THROW(signal.abort());
    EXPECT_EQ(log.size(), 2u);
}
