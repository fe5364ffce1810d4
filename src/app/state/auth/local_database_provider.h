#pragma once

#include "services/sync/local_db/local_database_provider.h"

namespace tallisk {

// The signed-in user's local.db (currentUserIdProvider picks the file), or null while nobody
// is signed in. The tracked close is in services/sync/local_db/local_database_provider.h.
extern const Provider<std::shared_ptr<LocalDatabase>> localDatabaseProvider;

} // namespace tallisk
