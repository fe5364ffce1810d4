#include "utils/async/on_worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>

namespace tallisk {

namespace {
std::atomic<bool> drained{false};
} // namespace

QThreadPool* blockingWorkPool()
{
    // Never destroyed: work may be handed over while statics go away.
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool();
        // Its threads mostly wait on the disk, so more of them than processors.
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        qAddPostRoutine([] {
            blockingWorkPool()->waitForDone();
            drained = true;
        });
        return p;
    }();
    return pool;
}

bool blockingWorkIsWaitedFor()
{
    return QCoreApplication::instance() && !drained;
}

} // namespace tallisk
