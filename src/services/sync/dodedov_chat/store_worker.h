#pragma once

// Runs file work of the session store off the UI thread (services/sync/dodedov_chat only).

#include "utils/async/future.h"
#include "utils/async/task.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace tallisk::transcript {

template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <typename T>
Task<T> awaitOutcome(QFuture<WorkerOutcome<T>> future)
{
    WorkerOutcome<T> o = co_await awaitFuture(std::move(future));
    if (o.error)
        std::rethrow_exception(o.error);
    co_return std::move(*o.value);
}

// fn() on a pool thread; its value or its exception comes back to the awaiting thread. fn
// must own everything it touches. Not a coroutine itself: fn never becomes a coroutine's
// parameter, whose captures g++ 12 may destroy twice when an error unwinds the frame.
template <typename F>
auto onWorker(F fn) -> Task<std::invoke_result_t<F&>>
{
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<T>, "onWorker needs a callable that returns a value");
    QFuture<WorkerOutcome<T>> future = QtConcurrent::run(blockingWorkPool(), [fn = std::move(fn)]() mutable {
        WorkerOutcome<T> o;
        try {
            o.value.emplace(fn());
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
    return awaitOutcome<T>(std::move(future));
}

} // namespace tallisk::transcript
