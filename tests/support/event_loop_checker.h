#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QTimer>

#include <string>

namespace tallisk::test {

// Ticks on the event loop while asynchronous test work runs and remembers the longest stretch
// in which the loop could not turn. Time the thread spent waiting for a processor is taken
// off, and so is the time the process's other threads waited for one meanwhile, so a busy
// machine does not count as blocking; a blocking call on the thread does. While the loop is
// stuck, a watchdog samples the loop thread's stack, and a failure names where it was.
class EventLoopChecker {
public:
    static constexpr int kDefaultLimitMs = 100;

    explicit EventLoopChecker(int limitMs = kDefaultLimitMs);
    ~EventLoopChecker();

    // Adds a test failure when the loop was blocked for longer than the limit. Called once.
    void verify(const char* what);
    qint64 longestBlockMs() const { return longest_; }

private:
    void tick();
    struct ThreadTimes {
        qint64 runningNs = 0;
        qint64 waitingNs = 0;
    };
    static ThreadTimes threadTimes();
    static qint64 processRunQueueWaitNs();

    QTimer timer_;
    QElapsedTimer wall_;
    qint64 lastWallNs_ = 0;
    qint64 lastWaitNs_ = 0;
    qint64 lastRunNs_ = 0;
    qint64 lastProcessWaitNs_ = 0;
    qint64 longest_ = 0;
    qint64 longestRunningMs_ = 0;
    std::string longestStacks_;
    int limitMs_;
};

} // namespace tallisk::test
