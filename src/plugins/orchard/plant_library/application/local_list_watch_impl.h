/*
 * Runs a list's start-up as one coroutine: it waits for readiness, then opens the watch whose
 * callbacks publish each list or error as the notifier's value.
 */
#pragma once

#include "plugins/orchard/plant_library/application/local_list_watch.h"
#include "utils/error.h"

namespace tallisk {

template <typename T>
LocalListWatch<T>::LocalListWatch(std::function<Task<void>()> ready, ListIfNotReady ifNotReady, Open open)
{
    scope_.spawn(
        [this, ready = std::move(ready), ifNotReady, open = std::move(open)]() -> Task<void> {
            try {
                if (ready) {
                    auto readying = ready();
                    co_await std::move(readying);
                }
            } catch (const CancelledError&) {
                // Rethrown ahead of the catch-all, so a cancelled wait neither publishes a failure
                // nor opens the watch.
                throw;
            } catch (...) {
                if (ifNotReady == ListIfNotReady::fail) {
                    this->set(AsyncValue<QList<T>>::failure(std::current_exception()));
                    co_return;
                }
            }
            try {
                // A later error carries the last list along with it.
                watch_ = open([this](QList<T> list) { this->set(AsyncValue<QList<T>>::data(std::move(list))); },
                              [this](std::exception_ptr e) { this->set(AsyncValue<QList<T>>::failure(e, this->value().value)); });
            } catch (...) {
                this->set(AsyncValue<QList<T>>::failure(std::current_exception()));
            }
        },
        "local list watch");
}

// An empty ready function stays empty here, so the wait is skipped.
template <typename T>
LocalListWatch<T>::LocalListWatch(TableReadyFn ready, QString table, Open open)
    : LocalListWatch(ready ? std::function<Task<void>()>([ready = std::move(ready), table] { return ready(table); }) : std::function<Task<void>()>(),
                     ListIfNotReady::showLocalRows, std::move(open))
{
}

// Members go in reverse order, so scope_ is destroyed before watch_.
template <typename T>
LocalListWatch<T>::~LocalListWatch() = default;

} // namespace tallisk
