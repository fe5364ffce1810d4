/*
 * Stores a row change locally and then pushes it without making the caller wait. write and
 * writeDelete finish the local step first and then call upsert or remove, which spawn runPush and
 * keep a future for it in pushes_. settle waits for those futures.
 */
#include "plugins/orchard/plant_library/data/background_pushes.h"

#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"

#include <optional>

namespace tallisk {

namespace {

Task<void> runPush(std::shared_ptr<GenericSyncService> sync, std::optional<Json> row, QString id, QString table, QDateTime at,
                   std::shared_ptr<Completer<void>> done)
{
    try {
        // A present row means an upsert and an absent one a delete; without a sync service nothing
        // is pushed and the future still completes.
        if (sync && row) {
            auto pushing = sync->pushUpsert(std::move(*row), table);
            co_await std::move(pushing);
        } else if (sync) {
            auto pushing = sync->pushDelete(id, table, at);
            co_await std::move(pushing);
        }
    } catch (...) {
        // Completed on failure as well, so settle waits for the push to end, not to succeed, and
        // never hangs on a failed one.
        done->complete();
        throw;
    }
    done->complete();
}

} // namespace

Task<void> BackgroundPushes::write(Json row, QString table, LocalRowValues local, std::function<Task<void>()> localOnly)
{
    if (!sync_) {
        co_await localOnly();
        co_return;
    }
    // row and table are passed on without a move because the push below still needs them. If this
    // write throws, no push is started.
    auto writing = sync_->writeLocalUpsert(row, table, std::move(local));
    co_await std::move(writing);
    upsert(std::move(row), std::move(table));
}

Task<void> BackgroundPushes::writeDelete(QString id, QString table, QDateTime at, std::function<Task<void>()> localOnly)
{
    if (!sync_) {
        co_await localOnly();
        co_return;
    }
    auto writing = sync_->writeLocalDelete(id, table, at);
    co_await std::move(writing);
    remove(std::move(id), std::move(table), std::move(at));
}

Task<void> BackgroundPushes::writeGenericRow(Json row, QString table, std::shared_ptr<LocalDatabase> db)
{
    // Derived before the next statement moves row and table away.
    const LocalRowValues local = genericRowValues(table, row);
    auto writing = write(std::move(row), std::move(table), local, [db, local] { return db->genericRows().upsertGenericRow(local); });
    co_await std::move(writing);
}

Task<void> BackgroundPushes::deleteGenericRow(QString id, QString table, std::shared_ptr<LocalDatabase> db)
{
    // Read once, so the local deletion and the pushed one carry the same time.
    const QDateTime at = now();
    auto removing = writeDelete(id, table, at, [db, id, table, at] { return db->genericRows().softDeleteGenericRow(id, table, at); });
    co_await std::move(removing);
}

QDateTime BackgroundPushes::now() const
{
    return sync_ ? sync_->clock().nowUtc() : QDateTime::currentDateTimeUtc();
}

void BackgroundPushes::upsert(Json row, QString table)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::move(row), QString(), std::move(table), QDateTime(), done), "orchard row push");
}

void BackgroundPushes::remove(QString id, QString table, QDateTime at)
{
    auto done = std::make_shared<Completer<void>>();
    pushes_ << done->future();
    spawnDetached(runPush(sync_, std::nullopt, std::move(id), std::move(table), std::move(at), done), "orchard row delete push");
}

Task<void> BackgroundPushes::settle()
{
    // The list is emptied before waiting, so a push started meanwhile lands in the new list and is
    // left for the next settle.
    const QList<SharedFuture<void>> pushes = std::exchange(pushes_, {});
    for (const SharedFuture<void>& p : pushes)
        co_await p;
}

} // namespace tallisk
