/*
 * Binds the local database provider to the current user id, tracked so that the database follows
 * the account.
 */
#include "app/state/auth/local_database_provider.h"

#include "app/state/auth/auth_providers.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<std::shared_ptr<LocalDatabase>> localDatabaseProvider = makeLocalDatabaseProvider(
    QStringLiteral("localDatabaseProvider"), [](StateContainer& c) { return c.track(currentUserIdProvider).value(); });

} // namespace tallisk
