#pragma once

// Waiting in a benchmark: the thread sleeps until its next event. processEvents with a time
// limit never sleeps, and a wait that spins puts its own work into what the benchmark measures.
#include "utils/async/task.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

namespace tallisk::bench {

// Until pred holds or the time is up; a slow tick wakes the loop for conditions no event
// announces (a file appearing).
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 60000)
{
    bool expired = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [&] { expired = true; });
    deadline.start(timeoutMs);
    QTimer tick;
    tick.start(50);
    while (!pred() && !expired)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return pred();
}

// Lets the application run for ms with nothing but its own events.
inline void idleFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

template <typename T>
T wait(Task<T> task, int timeoutMs = 600000)
{
    waitUntil([&] { return task.isDone(); }, timeoutMs);
    return task.result();
}

inline void wait(Task<void> task, int timeoutMs = 600000)
{
    waitUntil([&] { return task.isDone(); }, timeoutMs);
    task.result();
}

} // namespace tallisk::bench
