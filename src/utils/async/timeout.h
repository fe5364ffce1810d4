#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tallisk {

class TimeoutError : public Error {
public:
    explicit TimeoutError(const QString& what = QStringLiteral("operation timed out"))
        : Error(ErrorKind::timeout, what, QStringLiteral("timeout"))
    {
    }
};

// Resumes after ms milliseconds of the event loop.
Task<void> sleepFor(int ms);

namespace detail {
// Calls back after ms unless the returned handle is dropped first.
std::shared_ptr<void> startTimer(int ms, std::function<void()> onTimeout);

template <typename F>
auto makeStep(F& makeTask, const AbortSignal& signal)
{
    if constexpr (std::is_invocable_v<F&, const AbortSignal&>)
        return makeTask(signal);
    else
        return makeTask();
}

template <typename F>
using StepTask = decltype(makeStep(std::declval<F&>(), std::declval<const AbortSignal&>()));

template <typename T>
struct TimedRun {
    TaskScope scope;
    Completer<void> settled;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
};

// The step's outcome lands in run unless the time ran out first; a late failure is not lost.
template <typename T, typename Step>
Task<void> settle(std::shared_ptr<TimedRun<T>> run, Step step)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(step);
            if (!run->settled.isCompleted())
                run->value = true;
        } else {
            auto v = co_await std::move(step);
            if (!run->settled.isCompleted())
                run->value.emplace(std::move(v));
        }
    } catch (...) {
        if (run->settled.isCompleted()) {
            reportDetachedError(std::current_exception(), "withTimeout: step failed after its time ran out");
            co_return;
        }
        run->error = std::current_exception();
    }
    run->settled.complete();
}
} // namespace detail

// Runs makeTask() (or makeTask(signal)) for at most ms. When the time is up, the step is
// stopped: its signal fires and it unwinds at its next resumption. Gives the step's value
// (true for a step without one), or nullopt (false) on time-out; the step's error is rethrown.
template <typename F, typename T = typename detail::StepTask<F>::value_type>
Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> withTimeout(F makeTask, int ms)
{
    static_assert(std::is_invocable_v<F&> || std::is_invocable_v<F&, const AbortSignal&>,
                  "withTimeout needs a callable that returns a Task and takes nothing or an AbortSignal");
    auto run = std::make_shared<detail::TimedRun<T>>();
    {
        // The step and the work it starts are bound to the run's scope, so time-out stops them.
        auto step = run->scope.runNested([&makeTask, signal = run->scope.signal()] { return detail::makeStep(makeTask, signal); });
        spawnDetached(detail::settle<T>(run, std::move(step)), "withTimeout");
    }
    std::shared_ptr<void> timer;
    if (!run->settled.isCompleted())
        timer = detail::startTimer(ms, [weak = std::weak_ptr(run)] {
            if (auto r = weak.lock())
                r->settled.complete();
        });
    co_await run->settled.future();
    timer.reset();
    run->scope.cancel();
    if (run->error)
        std::rethrow_exception(run->error);
    co_return std::move(run->value);
}

// Like withTimeout, but throws TimeoutError when the time is up.
template <typename F, typename T = typename detail::StepTask<F>::value_type>
Task<T> withTimeoutOrThrow(F makeTask, int ms)
{
    auto result = co_await withTimeout(std::move(makeTask), ms);
    if (!result)
        throw TimeoutError();
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*result);
}

} // namespace tallisk
