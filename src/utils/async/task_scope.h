#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace tallisk {

namespace detail {
struct ScopeState;
struct ScopeLink;

template <typename F>
using TaskResultOf = typename std::invoke_result_t<F&>::value_type;

// Keeps the callable (and its captures) in the coroutine frame for as long as its task runs.
template <typename F>
Task<TaskResultOf<F>> runOwned(F makeTask)
{
    if constexpr (std::is_void_v<TaskResultOf<F>>)
        co_await makeTask();
    else
        co_return co_await makeTask();
}
} // namespace detail

// Owns the coroutines an object starts. Destroying the scope (or cancel()) aborts its signal,
// and every coroutine bound to it stops at its next resumption with CancelledError instead of
// running on into a destroyed owner; tasks those coroutines start are bound too.
//
// Work belongs to one owner: binding to a scope replaces the caller's binding, so the work of a
// living object runs on when the object that asked for it goes (that caller's own coroutine
// still stops). Only runNested binds to both, for a sub-step of the caller's own work.
//
// Declare the scope as the owner's last member, so that it is destroyed first, before anything
// a resumed coroutine could touch. Bind a member coroutine with `co_await scope_.enter();` as its
// first statement; start work from a callback with `scope_.spawn(makeTask, "context")`.
class TaskScope {
public:
    TaskScope();
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Awaited first thing in a coroutine: binds it to this scope without suspending.
    detail::ScopeEntry enter() const;

    // Starts makeTask() bound to this scope; an error it ends with is recorded under context.
    template <typename F>
    void spawn(F makeTask, const char* context)
    {
        static_assert(std::is_invocable_v<F&>, "TaskScope::spawn needs a callable that takes no arguments and returns a Task");
        spawnDetached(run(std::move(makeTask)), context);
    }

    // The task of makeTask(), created bound to this scope, for the caller to await.
    template <typename F>
    Task<detail::TaskResultOf<F>> run(F makeTask)
    {
        static_assert(std::is_invocable_v<F&>, "TaskScope::run needs a callable that takes no arguments and returns a Task");
        AsyncContext::Installed bound(boundContext());
        return detail::runOwned(std::move(makeTask));
    }

    // Like run, but the task stays bound to the caller's scopes too: it stops when either goes.
    template <typename F>
    Task<detail::TaskResultOf<F>> runNested(F makeTask)
    {
        static_assert(std::is_invocable_v<F&>, "TaskScope::runNested needs a callable that takes no arguments and returns a Task");
        AsyncContext::Installed bound(boundContext(true));
        return detail::runOwned(std::move(makeTask));
    }

    // Fires when the scope is cancelled; long work takes it to stop before its next resumption.
    AbortSignal signal() const;
    bool isCancelled() const noexcept;

    // Stops everything started so far; work started afterwards runs under a fresh signal.
    void cancel();

private:
    AsyncContext::Ptr boundContext(bool nested = false) const;

    std::shared_ptr<detail::ScopeState> state_;
};

} // namespace tallisk
