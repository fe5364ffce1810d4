#pragma once

#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/task.h"
#include "utils/async/timeout.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/state_container.h"

#include <exception>
#include <optional>

namespace tallisk {

// The state of a value that arrives later: loading, data, or an error. Loading and error
// states may carry the value they had before.
template <typename T>
struct AsyncValue {
    enum class Kind { loading, data, error };
    Kind kind = Kind::loading;
    std::optional<T> value;
    std::exception_ptr error;

    static AsyncValue loading(std::optional<T> previous = std::nullopt) { return {Kind::loading, std::move(previous), {}}; }
    static AsyncValue data(T v) { return {Kind::data, std::move(v), {}}; }
    static AsyncValue failure(std::exception_ptr e, std::optional<T> previous = std::nullopt)
    {
        return {Kind::error, std::move(previous), std::move(e)};
    }
};

template <typename T>
using AsyncNotifier = Notifier<AsyncValue<T>>;

inline constexpr int kFirstAsyncDataTimeoutMs = 90000;

// The first data of an asynchronous provider, its present state included: loading states are
// passed over, an error that carries no value fails with that error, and nothing within the
// time limit fails with TimeoutError. The watch ends with the wait.
// N is AsyncNotifier<T> or a notifier class derived from it.
template <typename T, typename N>
Task<T> firstAsyncDataOf(StateContainer& container, Provider<N> provider, int timeoutMs = kFirstAsyncDataTimeoutMs)
{
    Completer<T> outcome;
    auto settle = [&container, provider, outcome]() mutable {
        if (outcome.isCompleted())
            return; // only the first outcome counts
        try {
            const AsyncValue<T>& state = container.read(provider).value();
            if (state.kind == AsyncValue<T>::Kind::loading)
                return;
            if (state.value)
                outcome.complete(*state.value);
            else
                outcome.completeError(state.error ? state.error
                                                  : std::make_exception_ptr(std::runtime_error("asynchronous value failed")));
        } catch (...) {
            outcome.completeError(std::current_exception()); // a disposed container, a failing build
        }
    };
    settle();
    auto watched = container.watch(provider, settle);
    SharedFuture<T> future = outcome.future();
    auto wait = [future] { return awaitShared(future); };
    T value = co_await withTimeoutOrThrow(wait, timeoutMs);
    co_return value;
}

template <typename T>
Task<T> firstAsyncData(StateContainer& container, Provider<AsyncNotifier<T>> provider,
                       int timeoutMs = kFirstAsyncDataTimeoutMs)
{
    return firstAsyncDataOf<T>(container, std::move(provider), timeoutMs);
}

} // namespace tallisk
