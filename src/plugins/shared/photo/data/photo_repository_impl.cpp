/*
 * Reads and writes a user's photos, with the local table as first source and the backend as
 * fallback for single lookups. Each change is written locally first; with a sync service the same
 * step also queues the push, which is then started or awaited. Deleted rows stay in the local
 * table with a deletion time, and lookups honour that mark over a backend row that is still live.
 * Removing a photo also removes its stored object, after the row.
 */
#include "plugins/shared/photo/data/photo_repository_impl.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_table_rows.h"
#include "services/storage_service.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace tallisk {

namespace {

// The lenient decoder: bad JSON or a field that does not fit gives nullopt. findByHash uses it so
// that one unreadable row does not end the search for a duplicate.
std::optional<PhotoEntity> decodeLocalPhoto(const LocalPhoto& row)
{
    std::optional<Json> entity = tryParseJson(row.entityJson.toUtf8());
    if (!entity)
        return std::nullopt;
    try {
        return PhotoEntity::fromJson(PhotoEntity::normalizeOwner(*entity));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The strict decoder: a row that does not decode throws to the caller instead of being passed
// over.
PhotoEntity decodeStrict(const LocalPhoto& row) { return PhotoEntity::fromJson(PhotoEntity::normalizeOwner(parseJson(row.entityJson))); }

std::optional<PhotoEntity> decodeBackend(const Json& row)
{
    // An answer that is no object, such as null, means no row was found. An object that does not
    // decode still throws.
    if (!row.is_object())
        return std::nullopt;
    return PhotoEntity::fromJson(PhotoEntity::normalizeOwner(row));
}

} // namespace

PhotoRepositoryImpl::PhotoRepositoryImpl(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync,
                                         std::shared_ptr<StorageService> storage)
    : client_(client), db_(std::move(db)), sync_(std::move(sync)), storage_(std::move(storage))
{
}

// Gives the id of the signed-in user or throws StateError; the two listing methods depend on it
// and so fail without a session instead of returning an empty list.
QString PhotoRepositoryImpl::requireUser() const
{
    std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QString::fromUtf8("Not authenticated — photo repo requires a session."));
    return *user;
}

// Newest first and without deleted rows. A limit of 0 or less means no limit.
Task<QList<PhotoEntity>> PhotoRepositoryImpl::userPhotos(QString userId, int limit)
{
    QString sql = QStringLiteral("SELECT * FROM local_photos WHERE user_id = ? AND deleted_at IS NULL ORDER BY captured_at DESC");
    SqlParams params{userId};
    if (limit > 0) {
        sql += QStringLiteral(" LIMIT ?");
        // The values bind by position, so the limit must follow the user id just as its
        // placeholder follows the other one.
        params.push_back(qint64(limit));
    }
    auto querying = db_->database().query(sql, params);
    const SqlRows rows = co_await std::move(querying);
    QList<PhotoEntity> out;
    for (const SqlRow& r : rows)
        out << decodeStrict(LocalPhoto::fromRow(r));
    co_return out;
}

// Stores the whole entity as JSON, which later reads decode, next to the columns that the SQL
// filters and sorts by. With a sync service the write also queues the push; without one only the
// local table changes.
Task<void> PhotoRepositoryImpl::writeLocal(PhotoEntity photo)
{
    LocalPhoto row{photo.id, photo.userId, photo.treeId, toJsonText(photo.toJson()), std::nullopt, photo.capturedAt, photo.createdAt,
                   photo.updatedAt, std::nullopt};
    LocalRowValues values = row.values();
    // Moving a photo off a tree must clear the column, not leave the old tree there.
    values.set(QStringLiteral("tree_id"), sqlOpt(photo.treeId));
    if (sync_) {
        // The row and its queued push together: a kill before the push leaves it in the outbox.
        auto writing = sync_->writeLocalUpsert(photo.toJson(), kPhotosTable, std::move(values));
        co_await std::move(writing);
        co_return;
    }
    co_await db_->photos().upsertPhoto(std::move(values));
}

// A local row decides the answer, whether live or deleted; the backend is asked only when this
// device has no row for the id. What the backend returns is handed on without being stored here.
Task<std::optional<PhotoEntity>> PhotoRepositoryImpl::getById(QString photoId)
{
    const std::optional<LocalPhoto> local = co_await db_->photos().getPhoto(photoId);
    if (local) {
        // A photo deleted here stays deleted, even while its deletion waits to be sent.
        if (local->deletedAt)
            co_return std::nullopt;
        co_return decodeStrict(*local);
    }
    BackendQuery q = client_->from(kPhotosTable);
    q.select().eq(QStringLiteral("id"), photoId.toStdString()).is(QStringLiteral("deleted_at"), nullptr).maybeSingle();
    const Json row = co_await q.execute();
    co_return decodeBackend(row);
}

Task<QList<PhotoEntity>> PhotoRepositoryImpl::listByOwner(QString ownerId, QString ownerType)
{
    // Read without a limit, because the owner is filtered afterwards: a limit applied first could
    // cut off older photos of this owner.
    auto listing = userPhotos(requireUser(), 0);
    QList<PhotoEntity> all = co_await std::move(listing);
    all.removeIf([&](const PhotoEntity& p) { return p.ownerType != ownerType || p.ownerId != ownerId; });
    co_return all;
}

Task<QList<PhotoEntity>> PhotoRepositoryImpl::listAllForUser()
{
    // Only the 200 most recently captured photos are returned.
    auto listing = userPhotos(requireUser(), 200);
    co_return co_await std::move(listing);
}

// Creates the photo with a fresh id, saves it locally and returns it without waiting for the
// network. The user id is taken as passed; no session is checked here.
Task<PhotoEntity> PhotoRepositoryImpl::insertPhoto(QString contentHash, QString ownerId, QString ownerType, QString storagePath,
                                                  QString storageUrl, QString userId)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    PhotoEntity p;
    p.id = newUuidV4();
    p.userId = userId;
    p.ownerType = ownerType;
    p.ownerId = ownerId;
    // treeId repeats the owner id for trees only and stays empty for other owner types. findByHash
    // relies on this to tell the two apart.
    if (ownerType == QLatin1String("tree"))
        p.treeId = ownerId;
    p.storagePath = storagePath;
    p.storageUrl = storageUrl;
    p.capturedAt = p.createdAt = p.updatedAt = now;
    p.contentHash = contentHash;
    co_await writeLocal(p);
    // Started only after writeLocal has finished, so the photo is already saved and queued when
    // the detached push runs.
    if (sync_)
        spawnDetached(sync_->pushUpsert(p.toJson(), kPhotosTable), "photo push");
    co_return p;
}

// Looks for a live photo with the same content in order of preference: a local one without a tree,
// then the newest local one on a tree, then one from the backend.
Task<std::optional<PhotoEntity>> PhotoRepositoryImpl::findByHash(QString contentHash, QString userId)
{
    const QString sql = QStringLiteral("SELECT * FROM local_photos WHERE user_id = ? AND deleted_at IS NULL ORDER BY captured_at DESC");
    const SqlParams params{userId};
    auto querying = db_->database().query(sql, params);
    const SqlRows rows = co_await std::move(querying);
    std::optional<PhotoEntity> treeMatch;
    for (const SqlRow& r : rows) {
        // The hash is compared after decoding the entity, not in the SQL, so this reads every live
        // row of the user until a match without a tree ends the loop.
        std::optional<PhotoEntity> p = decodeLocalPhoto(LocalPhoto::fromRow(r));
        if (!p || p->contentHash != contentHash)
            continue;
        // Returned at once, even when a newer match on a tree was seen before: with tree photo A
        // first and treeless photo B second, the result is B.
        if (!p->treeId)
            co_return p;
        // Rows come newest first, so keeping the first match keeps the newest.
        if (!treeMatch)
            treeMatch = p;
    }
    if (treeMatch)
        co_return treeMatch;
    // A deleted photo is no duplicate: the backend row must be live, and not deleted here.
    BackendQuery q = client_->from(kPhotosTable);
    q.select()
        .eq(QStringLiteral("user_id"), userId.toStdString())
        .eq(QStringLiteral("content_hash"), contentHash.toStdString())
        .is(QStringLiteral("deleted_at"), nullptr)
        .maybeSingle();
    const Json row = co_await q.execute();
    std::optional<PhotoEntity> remote = decodeBackend(row);
    if (!remote)
        co_return std::nullopt;
    // The backend may not know yet of a deletion made on this device, so the local mark is checked
    // before its row counts as a duplicate.
    const std::optional<LocalPhoto> local = co_await db_->photos().getPhoto(remote->id);
    if (local && local->deletedAt)
        co_return std::nullopt;
    co_return remote;
}

// Changes the owner on a copy of the current photo, saves it and, with a sync service, waits for
// the push. An unknown or deleted photo throws StateError.
Task<PhotoEntity> PhotoRepositoryImpl::reassignOwner(QString newOwnerId, QString newOwnerType, QString photoId)
{
    auto reading = getById(photoId);
    const std::optional<PhotoEntity> current = co_await std::move(reading);
    if (!current)
        throw StateError(QStringLiteral("Cannot reassign unknown photo ") + photoId);
    PhotoEntity moved = *current;
    moved.ownerType = newOwnerType;
    moved.ownerId = newOwnerId;
    // treeId must follow the owner: moving to anything but a tree empties it, and writeLocal then
    // clears the column as well.
    moved.treeId = newOwnerType == QLatin1String("tree") ? std::optional<QString>(newOwnerId) : std::nullopt;
    moved.updatedAt = QDateTime::currentDateTimeUtc();
    co_await writeLocal(moved);
    if (sync_) {
        auto pushing = sync_->pushUpsert(moved.toJson(), kPhotosTable);
        co_await std::move(pushing);
        const std::optional<LocalPhoto> local = co_await db_->photos().getPhoto(photoId);
        // Returns the local row as it stands after the push; if it is missing or deleted by then,
        // the caller gets the copy that was written.
        co_return local && !local->deletedAt ? decodeStrict(*local) : moved;
    }
    // Without the row sync the move stays on this device.
    co_return moved;
}

// Marks the row deleted, waits for that deletion to be pushed, then removes the stored object.
Task<void> PhotoRepositoryImpl::deletePhoto(QString photoId)
{
    // The path has to be read first, since getById returns nothing once the row is marked deleted.
    // If the read fails the path stays empty: the row is still deleted, but no object is removed.
    QString storagePath;
    try {
        auto reading = getById(photoId);
        if (std::optional<PhotoEntity> p = co_await std::move(reading))
            storagePath = p->storagePath;
    } catch (const CancelledError&) {
        // Cancellation is rethrown ahead of the general handler, so a cancelled call stops here
        // and does not go on to delete.
        throw;
    } catch (const std::exception&) {
    }
    // One time serves both the local mark and the push, so the two agree on when the photo was
    // deleted.
    const QDateTime deletedAt = sync_ ? sync_->clock().nowUtc() : QDateTime::currentDateTimeUtc();
    if (sync_) {
        auto removing = sync_->writeLocalDelete(photoId, kPhotosTable, deletedAt);
        co_await std::move(removing);
    } else {
        co_await db_->photos().softDeleteLocalPhoto(photoId, deletedAt);
    }
    // The row goes first and is awaited, so no live row ever points at a removed object; the
    // outbox keeps the deletion when the backend is out of reach.
    if (sync_) {
        auto pushing = sync_->pushDelete(photoId, kPhotosTable, deletedAt);
        co_await std::move(pushing);
    }
    if (!storagePath.isEmpty() && storage_) {
        try {
            auto removing = storage_->remove(storagePath);
            co_await std::move(removing);
        } catch (const CancelledError&) {
            throw;
        } catch (const std::exception&) {
            // An object left behind costs storage only; the row is already gone.
        }
    }
}

} // namespace tallisk
