#include "utils/async/on_worker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include <algorithm>

namespace tallisk {

QThreadPool* blockingWorkPool()
{
    // Never destroyed: work may be handed over while statics go away.
    static QThreadPool* const pool = [] {
        auto* p = new QThreadPool();
        // Its threads mostly wait on the disk, so more of them than processors.
        p->setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
        qAddPostRoutine([] { blockingWorkPool()->waitForDone(); });
        return p;
    }();
    return pool;
}

} // namespace tallisk
