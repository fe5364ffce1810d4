#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QFuture>
#include <QtCore/QFutureWatcher>

#include <memory>

namespace tallisk {

// Awaits a QFuture (from QtConcurrent::run) and gives its result on the awaiting thread.
// Work on a worker should catch its own exceptions: QFuture carries only QException kinds.
template <typename T>
Task<T> awaitFuture(QFuture<T> future)
{
    Completer<void> done;
    auto watcher = std::make_unique<QFutureWatcher<T>>();
    QObject::connect(watcher.get(), &QFutureWatcherBase::finished, watcher.get(), [done]() mutable { done.complete(); });
    watcher->setFuture(future);
    SharedFuture<void> finished = done.future();
    co_await finished;
    if constexpr (std::is_void_v<T>) {
        future.waitForFinished();
    } else {
        co_return future.takeResult();
    }
}

} // namespace tallisk
