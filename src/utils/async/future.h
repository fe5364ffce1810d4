#pragma once

#include "utils/async/task.h"

#include <QtCore/QFuture>

#include <qcoro/qcorofuture.h>

namespace tallisk {

// Awaits a QFuture (from QtConcurrent::run) through QCoro and gives its result, moved out, on
// the awaiting thread. Work on a worker should catch its own exceptions: QFuture carries only
// QException kinds.
template <typename T>
Task<T> awaitFuture(QFuture<T> future)
{
    co_await qCoro(QFuture<void>(future)).waitForFinished();
    if constexpr (!std::is_void_v<T>)
        co_return future.takeResult();
}

} // namespace tallisk
