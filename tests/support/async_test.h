#pragma once

#include "utils/async/task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk::test {

// Runs the event loop until the task finishes; fails the test when it takes longer than
// timeoutMs (a watchdog for every asynchronous test).
template <typename T>
T runTask(Task<T> task, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!task.isDone()) {
        if (timer.elapsed() > timeoutMs) {
            ADD_FAILURE() << "task did not finish within " << timeoutMs << " ms";
            throw std::runtime_error("watchdog timeout");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return task.result();
}

// Spins the event loop until pred holds or timeoutMs passes; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return pred();
}

} // namespace tallisk::test
