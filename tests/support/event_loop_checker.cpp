#include "tests/support/event_loop_checker.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace tallisk::test {

EventLoopChecker::EventLoopChecker(int limitMs) : limitMs_(limitMs)
{
    wall_.start();
    lastWaitNs_ = runQueueWaitNs();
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

void EventLoopChecker::tick()
{
    const qint64 now = wall_.nsecsElapsed();
    const qint64 waited = runQueueWaitNs();
    const qint64 blockedNs = (now - lastWallNs_) - (waited - lastWaitNs_) - qint64(timer_.interval()) * 1000000;
    longest_ = std::max(longest_, blockedNs / 1000000);
    lastWallNs_ = now;
    lastWaitNs_ = waited;
}

void EventLoopChecker::verify(const char* what)
{
    tick();
    timer_.stop();
    if (limitMs_ > 0 && longest_ > limitMs_)
        ADD_FAILURE() << what << ": the event loop was blocked for " << longest_ << " ms (limit " << limitMs_ << " ms)";
}

} // namespace tallisk::test
