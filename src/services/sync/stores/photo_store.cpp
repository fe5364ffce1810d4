/*
 * Stores photos and reads them singly or as a user's list. Upserts and soft deletes go through the
 * database handle under the table's name, while the reads run as closures on the connection and
 * map rows to LocalPhoto. A soft-deleted photo keeps its row: it leaves the list, but getPhoto
 * still finds it by id.
 */
#include "services/sync/stores/photo_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<void> PhotoStore::upsertPhoto(LocalRowValues row)
{
    return db_.upsertAndNotify(LocalSchema::localPhotos(), std::move(row), QStringLiteral("local_photos"));
}

Task<std::optional<LocalPhoto>> PhotoStore::getPhoto(QString id)
{
    auto work = db_.run([id = std::move(id)](SqlConnection& c) {
        return localdb::mapOne<LocalPhoto>(c.queryOne(QStringLiteral("SELECT * FROM local_photos WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

// Lists only photos that belong to no tree: one with a tree_id is left out even when it is live.
// The latest captured comes first.
Task<std::vector<LocalPhoto>> PhotoStore::listPhotos(QString userId)
{
    auto work = db_.run([userId = std::move(userId)](SqlConnection& c) {
        return localdb::mapRows<LocalPhoto>(c.query(QStringLiteral("SELECT * FROM local_photos WHERE user_id = ? AND tree_id IS NULL "
                                                                   "AND deleted_at IS NULL ORDER BY captured_at DESC"),
                                                    {userId}));
    });
    co_return co_await std::move(work);
}

Task<void> PhotoStore::softDeleteLocalPhoto(QString photoId, QDateTime at)
{
    // The single value binds to the question mark of the condition, so at most the photo with this
    // id is marked, whoever owns it.
    return db_.softDelete(LocalSchema::localPhotos(), QStringLiteral("id = ?"), {photoId}, at, QStringLiteral("local_photos"));
}

} // namespace tallisk
