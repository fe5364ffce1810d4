#pragma once

#include "tests/support/event_loop_checker.h"
#include "utils/async/task.h"
#include "utils/delay_timer.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace tallisk::test {

// Runs the event loop until the task finishes; fails the test when it takes longer than
// timeoutMs (a watchdog for every asynchronous test), or when the awaited work blocks the event
// loop for more than blockLimitMs (0 turns that check off).
template <typename T>
T runTask(Task<T> task, int timeoutMs = 10000, int blockLimitMs = EventLoopChecker::kDefaultLimitMs)
{
    EventLoopChecker checker(blockLimitMs);
    QElapsedTimer timer;
    timer.start();
    while (!task.isDone()) {
        if (timer.elapsed() > timeoutMs) {
            ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
            throw std::runtime_error("watchdog timeout");
        }
        // The checker's timer wakes this wait often enough to see the task finish.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    checker.verify("runTask");
    return task.result();
}

// Spins the event loop until pred holds or timeoutMs passes; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 5000, int blockLimitMs = EventLoopChecker::kDefaultLimitMs)
{
    EventLoopChecker checker(blockLimitMs);
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    checker.verify("waitUntil");
    return pred();
}

// waitUntil for what the code looks at again on a DelayTimer (a poll, a refresh, a freeze the
// engine put off): each look comes stepMs of the test's time later.
template <typename Pred>
bool waitUntilAdvancing(ManualTimers& timers, int stepMs, Pred pred, int timeoutMs = 5000,
                        int blockLimitMs = EventLoopChecker::kDefaultLimitMs)
{
    return waitUntil([&] {
        timers.advanceMs(stepMs);
        return pred();
    }, timeoutMs, blockLimitMs);
}

// What a failed task threw, as that type; fails the test (and gives nothing) when the task
// succeeded or threw something else.
template <typename E, typename T>
std::optional<E> failureOf(Task<T> task, int timeoutMs = 10000)
{
    try {
        runTask(std::move(task), timeoutMs);
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure: " << e.what();
        return std::nullopt;
    }
    ADD_FAILURE() << "the task succeeded";
    return std::nullopt;
}

} // namespace tallisk::test
