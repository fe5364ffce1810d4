#include "tests/support/event_loop_checker.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <dirent.h>
#include <cstdio>
#include <cstdlib>

namespace tallisk::test {

EventLoopChecker::EventLoopChecker(int limitMs) : limitMs_(limitMs)
{
    wall_.start();
    lastWaitNs_ = runQueueWaitNs();
    lastProcessWaitNs_ = processRunQueueWaitNs();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
}

EventLoopChecker::~EventLoopChecker() = default;

qint64 EventLoopChecker::runQueueWaitNs()
{
    // The second field: nanoseconds this thread spent runnable but waiting for a processor.
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().simplified().split(' ');
    return fields.size() >= 2 ? fields[1].toLongLong() : 0;
}

qint64 EventLoopChecker::processRunQueueWaitNs()
{
    // Summed over every thread of the process; plain C reads, as this runs every tick.
    qint64 total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", entry->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            unsigned long long onCpu = 0, waiting = 0;
            if (std::fscanf(f, "%llu %llu", &onCpu, &waiting) == 2)
                total += qint64(waiting);
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return total;
}

void EventLoopChecker::tick()
{
    const qint64 now = wall_.nsecsElapsed();
    const qint64 waited = runQueueWaitNs();
    const qint64 processWaited = processRunQueueWaitNs();
    qint64 blockedNs = (now - lastWallNs_) - (waited - lastWaitNs_) - qint64(timer_.interval()) * 1000000;
    // The loop may wait for a worker that holds a lock while the worker waits for a processor:
    // that too is the machine's load, not a blocking call. Other threads' waiting in the same
    // stretch is taken off as well; on a quiet machine it is near zero.
    const qint64 othersWaited = (processWaited - lastProcessWaitNs_) - (waited - lastWaitNs_);
    if (blockedNs > 0 && othersWaited > 0)
        blockedNs -= std::min(blockedNs, othersWaited);
    longest_ = std::max(longest_, blockedNs / 1000000);
    lastWallNs_ = now;
    lastWaitNs_ = waited;
    lastProcessWaitNs_ = processWaited;
}

void EventLoopChecker::verify(const char* what)
{
    tick();
    timer_.stop();
    if (limitMs_ > 0 && longest_ > limitMs_)
        ADD_FAILURE() << what << ": the event loop was blocked for " << longest_ << " ms (limit " << limitMs_ << " ms)";
}

} // namespace tallisk::test
