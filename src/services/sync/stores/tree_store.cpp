/*
 * Wraps the local_trees statements, handing one-off reads to db_.run and writes to the handle's
 * own upsert and soft-delete calls. The writes and the watch pass the same table name, so a rename
 * has to reach them all.
 */
#include "services/sync/stores/tree_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

namespace {
// Shared by listTrees and watchTrees, so a one-off list and a watched one agree on filter and
// order.
const QString liveTreesOfUser =
    QStringLiteral("SELECT * FROM local_trees WHERE user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC");
} // namespace

Task<void> TreeStore::upsertTree(LocalRowValues row)
{
    return db_.upsertAndNotify(LocalSchema::localTrees(), std::move(row), QStringLiteral("local_trees"));
}

Task<std::optional<LocalTree>> TreeStore::getTree(QString id)
{
    auto work = db_.run([id = std::move(id)](SqlConnection& c) {
        // No deleted_at filter here: the sync sink learns from this method whether a tree is
        // soft-deleted, and a filtered row would look like one never stored.
        return localdb::mapOne<LocalTree>(c.queryOne(QStringLiteral("SELECT * FROM local_trees WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalTree>> TreeStore::listTrees(QString userId)
{
    auto work = db_.run([userId = std::move(userId)](SqlConnection& c) { return localdb::mapRows<LocalTree>(c.query(liveTreesOfUser, {userId})); });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> TreeStore::watchTrees(QString userId)
{
    return db_.watch(liveTreesOfUser, {userId}, QStringLiteral("local_trees"));
}

Task<void> TreeStore::softDeleteLocalTree(QString treeId, QDateTime at)
{
    return db_.softDelete(LocalSchema::localTrees(), QStringLiteral("id = ?"), {treeId}, at, QStringLiteral("local_trees"));
}

} // namespace tallisk
