#pragma once

#include "utils/async/future.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QThreadPool>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace tallisk {

namespace detail {
template <typename T>
struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct WorkerOutcome<void> {
    std::exception_ptr error;
};
} // namespace detail

// The pool onWorker runs on by default, and every other long work of ours (QtConcurrent::run is
// given it). Not the global one: Qt paints large areas and images on the global pool's threads
// while the loop waits, and work of ours there held the paint (an fsync; a listing of 100,000
// files held a scroll bar's paint 274 ms on two cores).
// Waited for when the application object goes, so work handed over before quitting lands.
QThreadPool* blockingWorkPool();
// Whether work handed to that pool now still lands before the process ends: false before the
// application object exists and once it has drained the pool on its way out.
bool blockingWorkIsWaitedFor();

// Runs fn on a worker of pool and gives its result, or throws what it threw, on the awaiting
// thread. For blocking calls (fsync, large copies) a caller's thread must not wait in. A pool of
// one thread runs the calls in the order they were made.
template <typename T>
Task<T> onWorker(QThreadPool* pool, std::function<T()> fn)
{
    // Named first: a temporary inside the co_await expression is destroyed twice by g++ 12.
    QFuture<detail::WorkerOutcome<T>> work = QtConcurrent::run(pool, [fn = std::move(fn)] {
        detail::WorkerOutcome<T> out;
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                out.value.emplace(fn());
        } catch (...) {
            out.error = std::current_exception();
        }
        return out;
    });
    detail::WorkerOutcome<T> out = co_await awaitFuture(std::move(work));
    if (out.error)
        std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*out.value);
}

// On a worker of the blocking-work pool.
template <typename T>
Task<T> onWorker(std::function<T()> fn)
{
    return onWorker<T>(blockingWorkPool(), std::move(fn));
}

// Lets go of value on a worker of the blocking-work pool: freeing a large list or a tree of rows
// there keeps the caller's thread turning.
template <typename T>
void freeOnWorker(T value)
{
    blockingWorkPool()->start([held = std::make_shared<T>(std::move(value))]() mutable { held.reset(); });
}

} // namespace tallisk
