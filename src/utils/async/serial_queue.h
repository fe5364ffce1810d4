#pragma once

#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <type_traits>
#include <utility>

namespace tallisk {

// "One at a time": each step starts once every step queued before it has ended, whether it
// succeeded, failed or was cancelled. Queuing is synchronous, so the order is the call order.
class SerialQueue {
public:
    SerialQueue() : tail_(completedFuture()) {}

    template <typename F>
    auto run(F makeStep) -> Task<typename std::invoke_result_t<F&>::value_type>
    {
        static_assert(std::is_invocable_v<F&>, "SerialQueue::run needs a callable that takes no arguments and returns a Task");
        Completer<void> done;
        SharedFuture<void> previous = std::exchange(tail_, done.future());
        return step(std::move(previous), std::move(done), std::move(makeStep));
    }

    // Completes when everything queued so far has ended.
    SharedFuture<void> idle() const { return tail_; }

private:
    struct Release {
        Completer<void> done;
        ~Release() { done.complete(); }
    };

    // Touches nothing of the queue, so a queue may go away while its steps run.
    template <typename F>
    static Task<typename std::invoke_result_t<F&>::value_type> step(SharedFuture<void> previous, Completer<void> done, F makeStep)
    {
        Release release{std::move(done)};
        co_await previous;
        co_return co_await makeStep();
    }

    SharedFuture<void> tail_;
};

} // namespace tallisk
