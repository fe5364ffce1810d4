#pragma once

#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/error.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

#include <exception>
#include <memory>

namespace tallisk {

// The value of an asynchronous provider that loads: loading now, then the loaded data or the
// error. The load stops when the value is disposed of, so a late answer never lands in a value
// rebuilt since.
template <typename T, typename Load>
AsyncNotifier<T> loadAsync(StateContainer& c, Provider<AsyncNotifier<T>> self, Load load)
{
    auto scope = std::make_shared<TaskScope>();
    c.onDispose([scope] { scope->cancel(); });
    StateContainer* container = &c;
    scope->spawn(
        [container, self, load = std::move(load)]() mutable -> Task<void> {
            // Never inside the build that is making the value.
            co_await sleepFor(0);
            AsyncValue<T> outcome = AsyncValue<T>::loading();
            try {
                auto loading = load();
                outcome = AsyncValue<T>::data(co_await std::move(loading));
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                outcome = AsyncValue<T>::failure(std::current_exception());
            }
            container->read(self).set(std::move(outcome));
        },
        "provider load");
    return AsyncNotifier<T>(AsyncValue<T>::loading());
}

// The value of an asynchronous provider computed from another one's: loading and errors pass
// through, and a computation that throws becomes the error.
template <typename T, typename U, typename F>
AsyncNotifier<T> deriveAsync(const AsyncValue<U>& from, F compute)
{
    AsyncValue<T> out = AsyncValue<T>::loading();
    if (from.kind == AsyncValue<U>::Kind::error) {
        out = AsyncValue<T>::failure(from.error);
    } else if (from.kind == AsyncValue<U>::Kind::data && from.value) {
        try {
            out = AsyncValue<T>::data(compute(*from.value));
        } catch (...) {
            out = AsyncValue<T>::failure(std::current_exception());
        }
    }
    return AsyncNotifier<T>(std::move(out));
}

} // namespace tallisk
