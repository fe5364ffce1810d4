#pragma once

#include <memory>

namespace tallisk {

namespace detail {
struct StateWatcher;
}

// Keeps a watch alive; destroying or cancelling it stops the callback for good.
class [[nodiscard]] StateSubscription {
public:
    StateSubscription() noexcept;
    explicit StateSubscription(std::weak_ptr<detail::StateWatcher> watcher) noexcept;
    StateSubscription(StateSubscription&& other) noexcept;
    StateSubscription& operator=(StateSubscription&& other) noexcept;
    StateSubscription(const StateSubscription&) = delete;
    StateSubscription& operator=(const StateSubscription&) = delete;
    ~StateSubscription();

    void cancel() noexcept;

private:
    std::weak_ptr<detail::StateWatcher> watcher_;
};

} // namespace tallisk
