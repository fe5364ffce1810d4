#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <chrono>
#include <optional>
#include <stdexcept>

namespace tallisk {

class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& what = "operation timed out") : std::runtime_error(what) {}
};

// Resumes after ms milliseconds of the event loop.
Task<void> sleepFor(int ms);

namespace detail {
void startTimer(int ms, std::function<void()> onTimeout);

template <typename T>
Task<void> completeFrom(Task<T> task, Completer<std::optional<T>> out)
{
    try {
        auto value = co_await std::move(task);
        out.complete(std::optional<T>(std::move(value)));
    } catch (...) {
        out.completeError(std::current_exception());
    }
}
} // namespace detail

// Waits at most ms for task. The task itself runs on when the time is up; its later error
// is reported like that of any detached task.
template <typename T>
    requires(!std::is_void_v<T>)
Task<std::optional<T>> withTimeout(Task<T> task, int ms)
{
    Completer<std::optional<T>> done;
    spawnDetached(detail::completeFrom<T>(std::move(task), done), "withTimeout");
    if (!done.isCompleted())
        detail::startTimer(ms, [done]() mutable { done.complete(std::nullopt); });
    co_return co_await done.future();
}

// For a task without a value: true when it finished within ms.
Task<bool> withTimeout(Task<void> task, int ms);

// Like withTimeout, but throws TimeoutError when the time is up.
template <typename T>
    requires(!std::is_void_v<T>)
Task<T> withTimeoutOrThrow(Task<T> task, int ms)
{
    auto result = co_await withTimeout(std::move(task), ms);
    if (!result)
        throw TimeoutError();
    co_return std::move(*result);
}
Task<void> withTimeoutOrThrow(Task<void> task, int ms);

} // namespace tallisk
