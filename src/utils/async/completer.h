#pragma once

#include "utils/async/event_loop.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace tallisk {

namespace detail {
struct CompleterStateBase {
    std::vector<std::coroutine_handle<>> waiters;
    std::exception_ptr error;
    bool completed = false;

    void resumeWaitersLater(const std::shared_ptr<CompleterStateBase>& self)
    {
        if (waiters.empty())
            return;
        // Waiters resume after the completing code has finished its synchronous work.
        postToEventLoop([self] {
            auto list = std::move(self->waiters);
            self->waiters.clear();
            for (auto h : list)
                h.resume();
        });
    }
};

template <typename T>
struct CompleterState : CompleterStateBase {
    std::optional<T> value;
};
template <>
struct CompleterState<void> : CompleterStateBase {};
} // namespace detail

// A future that any number of coroutines can await; each gets a copy of the value.
template <typename T = void>
class SharedFuture {
public:
    explicit SharedFuture(std::shared_ptr<detail::CompleterState<T>> s) : state_(std::move(s)) {}

    bool isCompleted() const noexcept { return state_->completed; }

    auto operator co_await() const noexcept { return Awaiter<false>{state_}; }

    // For a future that one coroutine awaits: the value is moved out, not copied (a reply can
    // be megabytes). Any later await sees a moved-from value.
    auto takeValue() const noexcept { return Awaiter<true>{state_}; }

private:
    template <bool Take>
    struct Awaiter {
        std::shared_ptr<detail::CompleterState<T>> s;
        bool await_ready() const noexcept { return s->completed && s->waiters.empty(); }
        void await_suspend(std::coroutine_handle<> h)
        {
            s->waiters.push_back(h);
            if (s->completed)
                s->resumeWaitersLater(s);
        }
        T await_resume() const
        {
            if (s->error)
                std::rethrow_exception(s->error);
            if constexpr (!std::is_void_v<T>) {
                if constexpr (Take)
                    return std::move(*s->value);
                else
                    return *s->value;
            }
        }
    };

    std::shared_ptr<detail::CompleterState<T>> state_;
};

// Completes a SharedFuture once, with a value or an error; later completions are refused.
template <typename T = void>
class Completer {
public:
    Completer() : state_(std::make_shared<detail::CompleterState<T>>()) {}

    SharedFuture<T> future() const { return SharedFuture<T>(state_); }
    bool isCompleted() const noexcept { return state_->completed; }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value)
    {
        if (state_->completed)
            return false;
        state_->value.emplace(std::move(value));
        finish();
        return true;
    }

    template <typename U = T>
        requires std::is_void_v<U>
    bool complete()
    {
        if (state_->completed)
            return false;
        finish();
        return true;
    }

    bool completeError(std::exception_ptr error)
    {
        if (state_->completed)
            return false;
        state_->error = std::move(error);
        finish();
        return true;
    }

private:
    void finish()
    {
        state_->completed = true;
        state_->resumeWaitersLater(state_);
    }

    std::shared_ptr<detail::CompleterState<T>> state_;
};

// A future that has already completed (the start of a chain of waits).
inline SharedFuture<void> completedFuture()
{
    Completer<void> done;
    done.complete();
    return done.future();
}

} // namespace tallisk
