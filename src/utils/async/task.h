#pragma once

#include "utils/async/async_local.h"

#include <concepts>
#include <coroutine>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tallisk {

template <typename T = void>
class Task;

// Called with the error of a task nobody awaits (detached, or dropped unfinished). The
// diagnostics facade installs a handler that records it; the default prints a warning.
using DetachedErrorHandler = void (*)(std::exception_ptr error, const char* context);
void setDetachedErrorHandler(DetachedErrorHandler handler) noexcept;
void reportDetachedError(std::exception_ptr error, const char* context) noexcept;

namespace detail {

// What `co_await scope.enter()` hands the awaiting task: a link to push onto its context.
struct ScopeEntry {
    std::shared_ptr<const void> link;
};
// Frames of the async context that carry a task scope use this key.
extern const char scopeFrameKey;
// True when a scope the context is bound to was cancelled or destroyed.
bool scopeGone(const AsyncContext::Ptr& ctx) noexcept;
[[noreturn]] void throwCancelled();
[[noreturn]] void throwUnfinished();

template <typename A>
concept HasMemberCoAwait = requires(A&& a) { std::forward<A>(a).operator co_await(); };
template <typename A>
concept HasFreeCoAwait = requires(A&& a) { operator co_await(std::forward<A>(a)); };

template <typename A>
decltype(auto) getAwaiter(A&& a)
{
    if constexpr (HasMemberCoAwait<A>)
        return std::forward<A>(a).operator co_await();
    else if constexpr (HasFreeCoAwait<A>)
        return operator co_await(std::forward<A>(a));
    else
        return std::forward<A>(a);
}

class PromiseBase {
public:
    PromiseBase() : ctx_(AsyncContext::current()), outer_(AsyncContext::current()) {}

    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept
        {
            PromiseBase& p = h.promise();
            AsyncContext::exchange(std::move(p.outer_));
            p.done_ = true;
            if (p.continuation_)
                return std::exchange(p.continuation_, {});
            if (p.detached_) {
                if (p.error_)
                    reportDetachedError(p.error_, p.detachContext_);
                h.destroy();
            }
            return std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { error_ = std::current_exception(); }

    // Every co_await inside a Task goes through here, so the task's context is put aside
    // while it waits and reinstalled when it resumes.
    template <typename A>
    auto await_transform(A&& awaitable)
    {
        if constexpr (std::is_same_v<std::remove_cvref_t<A>, ScopeEntry>)
            return BindScope{std::forward<A>(awaitable), this};
        else
            return wrap(std::forward<A>(awaitable));
    }

    struct BindScope {
        ScopeEntry entry;
        PromiseBase* promise;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        void await_resume() { promise->bindScope(std::move(entry.link)); }
    };

    template <typename A>
    auto wrap(A&& awaitable)
    {
        using Inner = std::remove_cvref_t<decltype(getAwaiter(std::forward<A>(awaitable)))>;
        return ContextAwaiter<Inner>{getAwaiter(std::forward<A>(awaitable)), this};
    }

    template <typename Inner>
    struct ContextAwaiter {
        Inner inner;
        PromiseBase* promise;
        bool swapped = false;

        bool await_ready() { return inner.await_ready(); }

        template <typename P>
        auto await_suspend(std::coroutine_handle<P> h)
        {
            promise->leave();
            swapped = true;
            using R = decltype(inner.await_suspend(h));
            if constexpr (std::is_same_v<R, bool>) {
                const bool suspend = inner.await_suspend(h);
                if (!suspend) {
                    promise->enter();
                    swapped = false;
                }
                return suspend;
            } else {
                return inner.await_suspend(h);
            }
        }

        decltype(auto) await_resume()
        {
            if (swapped) {
                promise->enter();
                swapped = false;
                // The owner of this work is gone: unwind instead of running on into it.
                if (scopeGone(promise->ctx_))
                    throwCancelled();
            }
            return inner.await_resume();
        }
    };

    // Runs on the task's own context (it is between suspensions), so the frame goes on top.
    void bindScope(std::shared_ptr<const void> link)
    {
        auto frame = std::make_shared<const AsyncContext::Frame>(
            AsyncContext::Frame{AsyncContext::current(), &scopeFrameKey, std::move(link)});
        ctx_ = frame;
        AsyncContext::exchange(std::move(frame));
    }

    void leave() noexcept
    {
        ctx_ = AsyncContext::current();
        AsyncContext::exchange(std::move(outer_));
        outer_ = {};
    }
    void enter() noexcept { outer_ = AsyncContext::exchange(ctx_); }

    AsyncContext::Ptr ctx_;
    AsyncContext::Ptr outer_;
    std::coroutine_handle<> continuation_;
    std::exception_ptr error_;
    const char* detachContext_ = "task";
    bool done_ = false;
    bool detached_ = false;
    bool observed_ = false;
};

template <typename T>
class Promise : public PromiseBase {
public:
    Task<T> get_return_object() noexcept;
    template <typename U>
        requires std::convertible_to<U&&, T>
    void return_value(U&& v) noexcept(std::is_nothrow_constructible_v<T, U&&>)
    {
        value_.emplace(std::forward<U>(v));
    }
    T takeResult()
    {
        observed_ = true;
        if (error_)
            std::rethrow_exception(error_);
        return std::move(*value_);
    }
    std::optional<T> value_;
};

template <>
class Promise<void> : public PromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept {}
    void takeResult()
    {
        observed_ = true;
        if (error_)
            std::rethrow_exception(error_);
    }
};

} // namespace detail

// A coroutine that starts at once and runs until its first wait. Awaiting it gives its
// value or rethrows its exception. Dropping an unfinished Task lets it run on; an error it
// ends with is then reported instead of being lost.
template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept
    {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { release(); }

    bool isValid() const noexcept { return bool(handle_); }
    bool isDone() const noexcept { return !handle_ || handle_.promise().done_; }

    // Lets the coroutine run on its own; an error it ends with is reported under context.
    void detach(const char* context) && noexcept
    {
        if (!handle_)
            return;
        handle_.promise().detachContext_ = context;
        release();
    }

    auto operator co_await() && noexcept
    {
        struct Awaiter {
            std::coroutine_handle<promise_type> h;
            bool await_ready() const noexcept { return !h || h.promise().done_; }
            void await_suspend(std::coroutine_handle<> awaiting) noexcept { h.promise().continuation_ = awaiting; }
            T await_resume() { return h.promise().takeResult(); }
        };
        return Awaiter{handle_};
    }
    auto operator co_await() & noexcept { return std::move(*this).operator co_await(); }

    // For code outside coroutines (tests, event-loop glue): the result of a finished task.
    T result()
    {
        if (!isDone() || !handle_)
            detail::throwUnfinished();
        return handle_.promise().takeResult();
    }

private:
    void release() noexcept
    {
        if (!handle_)
            return;
        auto& p = handle_.promise();
        if (p.done_) {
            if (p.error_ && !p.observed_)
                reportDetachedError(p.error_, p.detachContext_);
            handle_.destroy();
        } else {
            p.detached_ = true;
        }
        handle_ = {};
    }

    std::coroutine_handle<promise_type> handle_;
};

template <typename T>
Task<T> detail::Promise<T>::get_return_object() noexcept
{
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> detail::Promise<void>::get_return_object() noexcept
{
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Starts work "without waiting": the task runs on, and an escaped error is recorded.
template <typename T>
void spawnDetached(Task<T>&& task, const char* context) noexcept
{
    std::move(task).detach(context);
}

} // namespace tallisk
