#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;
class StateContainer;

// What a repository of the user's domain tables is built over.
struct UserTableServices {
    std::shared_ptr<LocalDatabase> db;
    // Null unless asked for.
    std::shared_ptr<GenericSyncService> sync;
    BackendClient* client = nullptr;
};

// For a repository provider's factory: tracks the local database (and the generic sync service
// when withSync), and fails with StateError "<providerName> read before sign-in." while either
// is missing.
UserTableServices userTableServices(StateContainer& container, const QString& providerName, bool withSync);

// Makes a table ready through the account's sync controller, read at call time; a no-op while
// no controller exists.
std::function<Task<void>(QString table)> tableReadiness(StateContainer& container);

} // namespace tallisk
