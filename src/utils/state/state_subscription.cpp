/*
 * Ends a watch through a weak reference to its shared record, so a subscription neither keeps that
 * record alive nor needs it to exist still when it cancels.
 */
#include "utils/state/state_subscription.h"

#include "utils/state/state_watcher.h"

#include <utility>

namespace tallisk {

StateSubscription::StateSubscription() noexcept = default;

StateSubscription::StateSubscription(std::weak_ptr<detail::StateWatcher> watcher) noexcept
    : watcher_(std::move(watcher))
{
}

StateSubscription::StateSubscription(StateSubscription&& other) noexcept : watcher_(std::move(other.watcher_)) {}

StateSubscription& StateSubscription::operator=(StateSubscription&& other) noexcept
{
    // Without this test, assigning a subscription to itself would cancel the very watch it holds.
    if (this != &other) {
        cancel();
        watcher_ = std::move(other.watcher_);
    }
    return *this;
}

StateSubscription::~StateSubscription()
{
    cancel();
}

void StateSubscription::cancel() noexcept
{
    if (auto watcher = watcher_.lock()) {
        watcher->active = false;
        watcher->onChange = nullptr;
    }
    watcher_.reset();
}

} // namespace tallisk
