#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <exception>

namespace tallisk {

namespace detail {
template <typename T>
Task<void> completeShared(Task<T> task, Completer<T> out)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            out.complete();
        } else {
            out.complete(co_await std::move(task));
        }
    } catch (...) {
        out.completeError(std::current_exception());
    }
}
} // namespace detail

// A task that waits for a shared future: for APIs that take or return a Task.
template <typename T>
Task<T> awaitShared(SharedFuture<T> future)
{
    if constexpr (std::is_void_v<T>)
        co_await future;
    else
        co_return co_await future;
}

// Lets any number of coroutines await one task: each gets a copy of its value or its error.
template <typename T>
SharedFuture<T> shareTask(Task<T> task)
{
    Completer<T> out;
    spawnDetached(detail::completeShared<T>(std::move(task), out), "shared task");
    return out.future();
}

} // namespace tallisk
