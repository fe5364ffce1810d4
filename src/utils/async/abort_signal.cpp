#include "utils/async/abort_signal.h"

#include <exception>
#include <utility>
#include <vector>

namespace tallisk {

struct AbortSignal::State {
    Completer<void> completer;
    std::vector<std::pair<AbortListenerId, std::function<void()>>> listeners;
    AbortListenerId nextId = 1;
    bool aborted = false;
};

AbortSignal::AbortSignal() : state_(std::make_shared<State>()) {}

bool AbortSignal::isAborted() const noexcept
{
    return state_->aborted;
}

SharedFuture<void> AbortSignal::whenAborted() const
{
    return state_->completer.future();
}

void AbortSignal::abort()
{
    if (state_->aborted)
        return;
    state_->aborted = true;
    state_->completer.complete();
    // Iterate a copy: listeners may add or remove listeners while we run them.
    auto listeners = std::move(state_->listeners);
    state_->listeners.clear();
    // A throwing listener must not cost the others their clean-up (a child left running, a
    // request never settled), so all run and the first error is rethrown afterwards.
    std::exception_ptr firstError;
    for (auto& entry : listeners) {
        try {
            entry.second();
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
        }
    }
    if (firstError)
        std::rethrow_exception(firstError);
}

AbortListenerId AbortSignal::addAbortListener(std::function<void()> listener)
{
    if (state_->aborted) {
        listener();
        return 0;
    }
    const AbortListenerId id = state_->nextId++;
    state_->listeners.emplace_back(id, std::move(listener));
    return id;
}

void AbortSignal::removeAbortListener(AbortListenerId id)
{
    auto& list = state_->listeners;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->first == id) {
            list.erase(it);
            return;
        }
    }
}

} // namespace tallisk
