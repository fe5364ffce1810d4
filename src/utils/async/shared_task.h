#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"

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

// The hand-over of a shared task belongs to no caller: the one that started it may go first while
// the others still wait for its outcome (the task keeps its own binding, each waiter its own).
// Never destroyed, so never cancelled.
inline TaskScope& sharingScope()
{
    static TaskScope* const scope = new TaskScope;
    return *scope;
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
    detail::sharingScope().spawn([task = std::move(task), out]() mutable { return detail::completeShared<T>(std::move(task), out); },
                                 "shared task");
    return out.future();
}

} // namespace tallisk
