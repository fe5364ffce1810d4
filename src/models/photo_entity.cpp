/*
 * Converts photos to and from JSON rows, fills in the owner of rows that lack one, and gives the
 * repository default bodies for its optional operations. Reading a required field goes through
 * helpers that throw JsonTypeError naming the key. fromJson does not call normalizeOwner, so a
 * caller that wants the owner derived from tree_id must normalize the row first.
 */
#include "models/photo_entity.h"

#include "utils/failures.h"
#include "utils/time.h"

namespace tallisk {

namespace {

Json photoOptText(const std::optional<QString>& v) { return v ? Json(v->toStdString()) : Json(nullptr); }

// An absent key, a null and a value of another type all fail alike; an empty text passes.
QString photoRequiredText(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw JsonTypeError(QStringLiteral("photo row: \"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

QDateTime photoRequiredTime(const Json& row, const char* key)
{
    std::optional<QDateTime> t = parseIsoUtc(photoRequiredText(row, key));
    if (!t)
        throw JsonTypeError(QStringLiteral("photo row: \"%1\" is no ISO-8601 time").arg(QLatin1String(key)));
    return *t;
}

std::optional<QString> photoNonEmptyText(const Json& row, const char* key)
{
    std::optional<QString> v = jsonOptString(row, key);
    // An empty text counts as absent, which lets normalizeOwner replace blank owner fields as well
    // as missing ones.
    return v && !v->isEmpty() ? v : std::nullopt;
}

Task<void> photoWritesUnsupported()
{
    throw StateError(QStringLiteral("This photo repository cannot write photos."));
    // Never reached, but it makes this function a coroutine, so the exception goes to the returned
    // task. Without it the body would be a plain function that throws out of the call itself.
    co_return;
}

} // namespace

Json PhotoEntity::toJson() const
{
    // Every key is written even when its value is absent; the optional ones then hold null.
    return Json{{"id", id.toStdString()},
                {"user_id", userId.toStdString()},
                {"tree_id", photoOptText(treeId)},
                {"owner_type", ownerType.toStdString()},
                {"owner_id", ownerId.toStdString()},
                {"storage_path", storagePath.toStdString()},
                {"storage_url", storageUrl.toStdString()},
                {"thumbnail_url", photoOptText(thumbnailUrl)},
                {"captured_at", isoUtc(capturedAt).toStdString()},
                {"created_at", isoUtc(createdAt).toStdString()},
                {"updated_at", isoUtc(updatedAt).toStdString()},
                {"content_hash", photoOptText(contentHash)}};
}

PhotoEntity PhotoEntity::fromJson(const Json& row)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("photo row: not an object"));
    PhotoEntity p;
    p.id = photoRequiredText(row, "id");
    p.userId = photoRequiredText(row, "user_id");
    p.treeId = jsonOptString(row, "tree_id");
    // The fallback ignores tree_id: a row with tree_id "t1" and no owner keys reads as a library
    // photo here, but as owner "tree", "t1" after normalizeOwner.
    p.ownerType = jsonOptString(row, "owner_type").value_or(QStringLiteral("library"));
    p.ownerId = jsonOptString(row, "owner_id").value_or(QStringLiteral("library:default"));
    p.storagePath = photoRequiredText(row, "storage_path");
    p.storageUrl = photoRequiredText(row, "storage_url");
    p.thumbnailUrl = jsonOptString(row, "thumbnail_url");
    p.capturedAt = photoRequiredTime(row, "captured_at");
    p.createdAt = photoRequiredTime(row, "created_at");
    p.updatedAt = photoRequiredTime(row, "updated_at");
    p.contentHash = jsonOptString(row, "content_hash");
    return p;
}

Json PhotoEntity::normalizeOwner(Json row)
{
    if (!row.is_object())
        return row;
    // Type and id are kept only as a pair. With owner_type "recipe", an empty owner_id and tree_id
    // "t1", both are overwritten, giving "tree" and "t1".
    if (photoNonEmptyText(row, "owner_type") && photoNonEmptyText(row, "owner_id"))
        return row;
    if (std::optional<QString> tree = photoNonEmptyText(row, "tree_id")) {
        row["owner_type"] = "tree";
        row["owner_id"] = tree->toStdString();
    } else {
        row["owner_type"] = "library";
        row["owner_id"] = "library:default";
    }
    return row;
}

Task<PhotoEntity> PhotoRepository::insertPhoto(QString, QString, QString, QString, QString, QString)
{
    // The await throws, so the empty photo below is never handed out; a repository that can write
    // must override this.
    co_await photoWritesUnsupported();
    co_return PhotoEntity{};
}

Task<std::optional<PhotoEntity>> PhotoRepository::findByHash(QString, QString)
{
    // A repository without a hash lookup reports no match instead of failing, unlike the write
    // operations.
    co_return std::nullopt;
}

Task<PhotoEntity> PhotoRepository::reassignOwner(QString, QString, QString)
{
    co_await photoWritesUnsupported();
    co_return PhotoEntity{};
}

Task<void> PhotoRepository::deletePhoto(QString)
{
    co_await photoWritesUnsupported();
}

} // namespace tallisk
