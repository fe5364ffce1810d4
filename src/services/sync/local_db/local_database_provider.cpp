#include "services/sync/local_db/local_database_provider.h"

#include "services/sync/local_db/local_database.h"
#include "utils/async/serial_queue.h"
#include "utils/async/shared_task.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

SerialQueue& closeQueue()
{
    static SerialQueue queue;
    return queue;
}

// Waits for a close already under way and lets the database go once it ended.
Task<void> settle(Task<void> closing, std::shared_ptr<LocalDatabase> db)
{
    try {
        co_await std::move(closing);
    } catch (...) {
    }
    db.reset();
}

} // namespace

void closeLocalDatabaseTracked(std::shared_ptr<LocalDatabase> db)
{
    if (!db)
        return;
    // The close starts now; only its end is ordered after the earlier ones.
    Task<void> closing = db->close();
    SharedFuture<void> closed = shareTask(settle(std::move(closing), std::move(db)));
    auto waitClosed = [closed] { return awaitShared(closed); };
    spawnDetached(closeQueue().run(waitClosed), "local database close");
}

SharedFuture<void> pendingLocalDatabaseClose()
{
    return closeQueue().idle();
}

Provider<std::shared_ptr<LocalDatabase>> makeLocalDatabaseProvider(QString name, LocalDatabaseUserSource currentUserId)
{
    return Provider<std::shared_ptr<LocalDatabase>>{
        std::move(name), [currentUserId = std::move(currentUserId)](StateContainer& c) -> std::shared_ptr<LocalDatabase> {
            const std::optional<QString> userId = currentUserId(c);
            if (!userId)
                return nullptr;
            std::shared_ptr<LocalDatabase> db = LocalDatabase::forUser(*userId);
            c.onDispose([db] { closeLocalDatabaseTracked(db); });
            return db;
        }};
}

} // namespace tallisk
