#pragma once

// Runs file work of the session store off the UI thread (services/sync/dodedov_chat only).

#include "utils/async/future.h"
#include "utils/async/task.h"

#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <optional>
#include <type_traits>

namespace tallisk::transcript {

// fn() on a pool thread; its value or its exception comes back to the awaiting thread. fn
// must own everything it touches.
template <typename F>
auto onWorker(F fn) -> Task<std::invoke_result_t<F&>>
{
    using T = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<T>, "onWorker needs a callable that returns a value");
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([fn = std::move(fn)]() mutable {
        Outcome o;
        try {
            o.value.emplace(fn());
        } catch (...) {
            o.error = std::current_exception();
        }
        return o;
    });
    Outcome o = co_await awaitFuture(std::move(future));
    if (o.error)
        std::rethrow_exception(o.error);
    co_return std::move(*o.value);
}

} // namespace tallisk::transcript
