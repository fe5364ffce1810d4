/*
 * Ties one user's database to the signed-in user id and queues its closing. A changed id disposes
 * the old value, which hands its database to the close chain; each close puts a new future in the
 * process-wide slot, completed after the earlier closes and its own.
 */
#include "services/sync/local_database_provider.h"

#include "app/state/auth/auth_providers.h"
#include "services/sync/local_database.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {
SharedFuture<void>& pendingSlot()
{
    // Starts completed, so the first close, or a waiter before it, waits on nothing.
    static SharedFuture<void> pending = completedFuture();
    return pending;
}

Task<void> closeAfter(SharedFuture<void> previous, Task<void> closing, std::shared_ptr<LocalDatabase> db, Completer<void> done)
{
    try {
        co_await previous;
    } catch (...) {
    }
    try {
        co_await std::move(closing);
    } catch (...) {
    }
    // Drops this reference before done completes, so waiters resume after it is gone.
    db.reset();
    done.complete();
}
} // namespace

void closeLocalDatabaseTracked(std::shared_ptr<LocalDatabase> db)
{
    if (!db)
        return;
    // The close starts now; only its completion is ordered after the earlier ones.
    Task<void> closing = db->close();
    Completer<void> done;
    SharedFuture<void> previous = pendingSlot();
    pendingSlot() = done.future();
    spawnDetached(closeAfter(std::move(previous), std::move(closing), std::move(db), done), "local database close");
}

SharedFuture<void> pendingLocalDatabaseClose()
{
    return pendingSlot();
}

const Provider<std::shared_ptr<LocalDatabase>> localDatabaseProvider{
    "localDatabaseProvider", [](StateContainer& c) -> std::shared_ptr<LocalDatabase> {
        const std::optional<QString> userId = c.track(currentUserIdProvider).value();
        if (!userId)
            return nullptr;
        std::shared_ptr<LocalDatabase> db = LocalDatabase::forUser(*userId);
        c.onDispose([db] { closeLocalDatabaseTracked(db); });
        return db;
    }};

} // namespace tallisk
