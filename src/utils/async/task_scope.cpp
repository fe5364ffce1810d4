#include "utils/async/task_scope.h"

namespace tallisk {

namespace detail {

struct ScopeState {
    AbortSignal signal;
    bool cancelled = false;
};

// One scope a context is bound to, and for a nested binding the binding it was started under.
struct ScopeLink {
    std::shared_ptr<ScopeState> state;
    std::shared_ptr<const ScopeLink> parent;
};

const char scopeFrameKey = 0;

namespace {
std::shared_ptr<const ScopeLink> innermostLink(const AsyncContext::Ptr& ctx)
{
    for (const AsyncContext::Frame* f = ctx.get(); f; f = f->parent.get()) {
        if (f->key == &scopeFrameKey)
            return std::static_pointer_cast<const ScopeLink>(f->value);
    }
    return {};
}

void abortQuietly(ScopeState& state) noexcept
{
    state.cancelled = true;
    try {
        state.signal.abort();
    } catch (...) {
        reportDetachedError(std::current_exception(), "task scope abort listener");
    }
}
} // namespace

bool scopeGone(const AsyncContext::Ptr& ctx) noexcept
{
    for (const AsyncContext::Frame* f = ctx.get(); f; f = f->parent.get()) {
        if (f->key != &scopeFrameKey)
            continue;
        // The innermost binding decides; a nested one chains to the scopes it was started under.
        for (auto* link = static_cast<const ScopeLink*>(f->value.get()); link; link = link->parent.get()) {
            if (link->state->cancelled)
                return true;
        }
        return false;
    }
    return false;
}

} // namespace detail

TaskScope::TaskScope() : state_(std::make_shared<detail::ScopeState>()) {}

TaskScope::~TaskScope()
{
    detail::abortQuietly(*state_);
}

detail::ScopeEntry TaskScope::enter() const
{
    return detail::ScopeEntry{std::make_shared<const detail::ScopeLink>(detail::ScopeLink{state_, nullptr})};
}

AsyncContext::Ptr TaskScope::boundContext(bool nested) const
{
    auto link = std::make_shared<const detail::ScopeLink>(
        detail::ScopeLink{state_, nested ? detail::innermostLink(AsyncContext::current()) : nullptr});
    return std::make_shared<const AsyncContext::Frame>(
        AsyncContext::Frame{AsyncContext::current(), &detail::scopeFrameKey, std::move(link)});
}

AbortSignal TaskScope::signal() const
{
    return state_->signal;
}

bool TaskScope::isCancelled() const noexcept
{
    return state_->cancelled;
}

void TaskScope::cancel()
{
    // Swap first: a listener that starts new work must find the fresh state.
    auto old = std::exchange(state_, std::make_shared<detail::ScopeState>());
    detail::abortQuietly(*old);
}

} // namespace tallisk
