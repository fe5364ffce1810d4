#include "utils/queue_once.h"

#include <QtCore/QMetaObject>
#include <QtCore/QObject>

namespace tallisk {

void queueOnce(QObject* target, bool& queued, std::function<void()> run)
{
    if (queued)
        return;
    queued = true;
    QMetaObject::invokeMethod(target, [&queued, run = std::move(run)] {
        queued = false;
        run();
    }, Qt::QueuedConnection);
}

} // namespace tallisk
