/*
 * Gives repository providers the signed-in user's database, sync service and backend client, and a
 * function that readies a table on demand. The services are tracked, while the sync controller is
 * looked up at each call.
 */
#include "plugins/shared/user_tables.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "utils/failures.h"
#include "utils/state/state_container.h"

namespace tallisk {

UserTableServices userTableServices(StateContainer& c, const QString& providerName, bool withSync)
{
    UserTableServices s;
    s.db = c.track(localDatabaseProvider);
    if (withSync)
        s.sync = c.track(genericSyncServiceProvider);
    if (!s.db || (withSync && !s.sync))
        throw StateError(providerName + QStringLiteral(" read before sign-in."));
    s.client = c.track(supabaseClientProvider);
    return s;
}

std::function<Task<void>(QString)> tableReadiness(StateContainer& c)
{
    // The returned function keeps only this pointer, so the container must outlive it.
    StateContainer* container = &c;
    return [container](QString table) -> Task<void> {
        std::shared_ptr<GlobalSyncController> controller = container->read(globalSyncControllerProvider);
        if (!controller)
            co_return;
        auto ready = controller->ensureTableReady(std::move(table));
        co_await std::move(ready);
    };
}

} // namespace tallisk
