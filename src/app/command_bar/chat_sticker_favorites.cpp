/*
 * Keeps a user's favorite stickers as JSON rows in a store, and reads them back as a list with the
 * latest sort time first. Adding an image hashes it on a worker thread; a hash already in the list
 * only moves that favorite to the front, while a new image is uploaded before its row is written.
 * Adding, moving and deleting each change the stored row first and then push the same change. For
 * a picked file, a wrapper checks the input and turns the result or exception into a message.
 */
#include "app/command_bar/chat_sticker_favorites.h"
#include "utils/shown_failure.h"
#include "utils/image/raster_format.h"

#include "utils/async/future.h"
#include "utils/i18n/i18n.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QUuid>

#include <algorithm>

namespace tallisk {

namespace {

QString isoUtc(const QDateTime& t)
{
    return t.toUTC().toString(Qt::ISODateWithMs);
}

// A missing, non-string, empty or unreadable time gives nullopt, so callers can supply their own
// fallback.
std::optional<QDateTime> parseTime(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    const QDateTime t = QDateTime::fromString(QString::fromStdString(it->get<std::string>()), Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nullopt;
    return t.toUTC();
}

// Accepts several forms of a number: 512 and "512" both give 512, and 12.9 is cut to 12. Null or
// text that is not a whole number gives nullopt.
std::optional<qint64> parseInt(const Json& obj, const char* key)
{
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    if (it->is_number())
        return static_cast<qint64>(it->get<double>());
    // Other JSON types go through their dumped text, so true becomes "true", fails to convert and
    // gives nullopt.
    const QString text = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
    bool ok = false;
    const qint64 v = text.toLongLong(&ok);
    return ok ? std::optional(v) : std::nullopt;
}

Json optInt(const std::optional<qint64>& v)
{
    return v ? Json(*v) : Json(nullptr);
}

// The hash is filled for every input; width and height are set together, or stay unset when no
// valid size can be read.
struct Inspected {
    QString hash;
    std::optional<qint64> width, height;
};

// Hashing and decoding a picked image are kept off the UI thread.
Task<Inspected> inspect(QByteArray bytes)
{
    // The bytes are captured by value, so the worker holds its own reference to the data.
    QFuture<Inspected> running = QtConcurrent::run(blockingWorkPool(), [bytes] {
        Inspected out;
        out.hash = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        const QSize size = rasterSizeOf(bytes);
        if (size.isValid()) {
            out.width = size.width();
            out.height = size.height();
        }
        return out;
    });
    co_return co_await awaitFuture(std::move(running));
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

} // namespace

CommandBarSticker CommandBarSticker::from(const ChatStickerFavorite& f)
{
    return {f.id, f.objectPath, f.signedUrl, f.mimeType, f.width, f.height, f.sizeBytes};
}

// A row that is not a JSON object, or lacks an id or object path, is skipped, so one bad row does
// not hide the rest.
QList<ChatStickerFavorite> decodeStickerRows(const QList<StickerRow>& rows)
{
    QList<ChatStickerFavorite> out;
    for (const StickerRow& row : rows) {
        const auto parsed = tryParseJson(row.entityJson.toUtf8());
        if (!parsed || !parsed->is_object())
            continue;
        const Json& o = *parsed;
        ChatStickerFavorite f;
        f.id = jsonString(o, "id");
        f.objectPath = jsonString(o, "object_path");
        if (f.id.isEmpty() || f.objectPath.isEmpty())
            continue;
        f.signedUrl = jsonString(o, "signed_url");
        f.mimeType = jsonString(o, "mime_type", QStringLiteral("image/jpeg"));
        const QString hash = jsonString(o, "content_hash");
        // Without a stored hash the field stays unset and never equals a computed one, so such a
        // favorite is not found as a duplicate.
        if (!hash.isEmpty())
            f.contentHash = hash;
        f.width = parseInt(o, "width");
        f.height = parseInt(o, "height");
        f.sizeBytes = parseInt(o, "size_bytes");
        // A missing created_at falls back to the row's own time, and a missing sort_at to the
        // creation time, so both sort keys have a value.
        f.createdAt = parseTime(o, "created_at").value_or(row.createdAt.toUTC());
        f.sortAt = parseTime(o, "sort_at").value_or(f.createdAt);
        out << f;
    }
    // With equal sort times the later creation wins: of two sorted at 10:00, the one created at
    // 09:30 precedes the one from 09:00. Full ties keep the order of the rows.
    std::stable_sort(out.begin(), out.end(), [](const ChatStickerFavorite& a, const ChatStickerFavorite& b) {
        if (a.sortAt != b.sortAt)
            return a.sortAt > b.sortAt;
        return a.createdAt > b.createdAt;
    });
    return out;
}

// Only the part after the last dot counts, in lower case: "a.b.PNG" gives "png", while "photo" and
// "photo." give nullopt.
std::optional<QString> stickerExtension(const QString& fileName)
{
    const int dot = fileName.lastIndexOf('.');
    if (dot < 0 || dot == fileName.size() - 1)
        return std::nullopt;
    const QString ext = fileName.mid(dot + 1).toLower();
    static const QStringList allowed = {"gif", "png", "jpg", "jpeg", "webp"};
    if (!allowed.contains(ext))
        return std::nullopt;
    return ext;
}

// The store is held by reference, so with this constructor the caller must keep it alive as long
// as the controller.
ChatStickerFavoritesController::ChatStickerFavoritesController(QString userId, StickerFavoritesStore& store,
                                                               std::function<QDateTime()> clock)
    : userId_(std::move(userId)), store_(store), clock_(std::move(clock))
{
}

Task<QList<ChatStickerFavorite>> ChatStickerFavoritesController::favorites()
{
    // Rows are read from the store on every call; the controller keeps no list of its own.
    const QList<StickerRow> rows = co_await store_.listRows(userId_);
    co_return decodeStickerRows(rows);
}

ChatStickerFavoritesController::ChatStickerFavoritesController(QString userId, std::shared_ptr<StickerFavoritesStore> store)
    : ChatStickerFavoritesController(std::move(userId), *store)
{
    // The reference set by the delegated constructor points into this object, and holding the
    // shared pointer keeps it valid. The store passed in must not be null.
    ownedStore_ = std::move(store);
}

Task<std::unique_ptr<StickerRowsWatch>> ChatStickerFavoritesController::watchFavorites()
{
    return store_.watchRows(userId_);
}

Task<std::optional<QString>> ChatStickerFavoritesController::localFile(QString objectPath)
{
    if (!store_.hasMediaCache())
        co_return std::nullopt;
    auto looking = store_.favoriteFile(std::move(objectPath));
    co_return co_await std::move(looking);
}

// Builds the complete row, not just the changed fields. The creation time comes from the favorite,
// while the sort and update times come from the caller, which is how a move changes the order
// alone.
Json ChatStickerFavoritesController::payloadFor(const ChatStickerFavorite& f, const QDateTime& sortAt,
                                                const QDateTime& updatedAt) const
{
    Json o = Json::object();
    o["id"] = f.id.toStdString();
    o["user_id"] = userId_.toStdString();
    o["object_path"] = f.objectPath.toStdString();
    // Written empty even when the favorite carries a signed URL.
    o["signed_url"] = "";
    o["mime_type"] = f.mimeType.toStdString();
    o["content_hash"] = f.contentHash ? Json(f.contentHash->toStdString()) : Json(nullptr);
    o["width"] = optInt(f.width);
    o["height"] = optInt(f.height);
    o["size_bytes"] = optInt(f.sizeBytes);
    o["sort_at"] = isoUtc(sortAt).toStdString();
    o["created_at"] = isoUtc(f.createdAt).toStdString();
    o["updated_at"] = isoUtc(updatedAt).toStdString();
    o["deleted_at"] = nullptr;
    return o;
}

Task<ChatStickerAddResult> ChatStickerFavoritesController::addSticker(QByteArray bytes, QString extension)
{
    // Any extension other than gif, png or webp is labelled as JPEG, so callers must filter
    // unsupported types beforehand.
    const QString ext = extension.trimmed().toLower();
    const QString mime = ext == "gif" ? QStringLiteral("image/gif")
                         : ext == "png"  ? QStringLiteral("image/png")
                         : ext == "webp" ? QStringLiteral("image/webp")
                                         : QStringLiteral("image/jpeg");
    const Inspected seen = co_await inspect(bytes);
    const QList<ChatStickerFavorite> existing = co_await favorites();
    for (const ChatStickerFavorite& f : existing) {
        // The comparison is by content, so the same image under another file name is still a
        // duplicate.
        if (f.contentHash != seen.hash)
            continue;
        // Equal hashes mean equal content, so these bytes can be cached under the existing path
        // without an upload.
        if (store_.hasMediaCache())
            co_await store_.cacheFavorite(f.objectPath, bytes);
        co_await moveToFront(f);
        co_return ChatStickerAddResult::deduped;
    }
    ChatStickerFavorite f;
    f.id = newUuid();
    const QDateTime now = clock_().toUTC();
    f.objectPath = userId_ + "/stickers/" + newUuid() + "." + ext;
    f.mimeType = mime;
    f.contentHash = seen.hash;
    f.width = seen.width;
    f.height = seen.height;
    f.sizeBytes = bytes.size();
    // Equal creation and sort times from the current clock put the new sticker ahead of those with
    // earlier sort times.
    f.createdAt = f.sortAt = now;
    // The path returned by the upload replaces the proposed one, and the cache and the row below
    // must use it. If the upload throws, no row is written.
    f.objectPath = co_await store_.uploadBytes(bytes, mime, f.objectPath);
    if (store_.hasMediaCache())
        co_await store_.cacheFavorite(f.objectPath, bytes);
    const Json row = payloadFor(f, now, now);
    co_await store_.upsertRow(f.id, userId_, toJsonText(row), now);
    co_await store_.pushUpsert(row);
    co_return ChatStickerAddResult::added;
}

Task<void> ChatStickerFavoritesController::moveToFront(ChatStickerFavorite favorite)
{
    const QDateTime now = clock_().toUTC();
    const Json row = payloadFor(favorite, now, now);
    // The row keeps its original creation time; only sort_at and updated_at become now. A favorite
    // sorted at 09:00 and moved at 11:00 thus passes one sorted at 10:00.
    co_await store_.upsertRow(favorite.id, userId_, toJsonText(row), favorite.createdAt);
    co_await store_.pushUpsert(row);
}

Task<void> ChatStickerFavoritesController::deleteSticker(ChatStickerFavorite favorite)
{
    // One time is used for both the stored deletion and the pushed one, so they agree.
    const QDateTime at = clock_().toUTC();
    co_await store_.softDeleteRow(favorite.id, at);
    co_await store_.pushDelete(favorite.id, at);
    if (store_.hasMediaCache())
        co_await store_.deleteCachedFavorite(favorite.objectPath);
}

Task<void> ChatStickerFavoritesController::warmupIfNeeded()
{
    // A second call made while the pull is suspended returns at once instead of starting another
    // pull.
    if (warming_)
        co_return;
    if (lastWarmup_ && lastWarmup_->msecsTo(clock_()) < kWarmupIntervalMs)
        co_return;
    warming_ = true;
    try {
        co_await store_.pullTable();
    } catch (const std::exception&) {
        // The local list stays as it was; the next warm-up tries again after the interval.
    }
    // The interval counts from the end of the pull, including one that failed with a standard
    // exception.
    lastWarmup_ = clock_();
    warming_ = false;
}

Task<QString> addStickerFromFile(ChatStickerFavoritesController* controller, QString fileName, QByteArray bytes)
{
    if (!controller)
        co_return I18N_NOOP(QStringLiteral("Favorite stickers are unavailable. Sign in first."));
    if (bytes.isEmpty())
        co_return I18N_NOOP(QStringLiteral("Could not read the image"));
    const auto ext = stickerExtension(fileName);
    if (!ext)
        co_return I18N_NOOP(QStringLiteral("Unsupported file type"));
    QString failure;
    ChatStickerAddResult result = ChatStickerAddResult::added;
    try {
        result = co_await controller->addSticker(bytes, *ext);
    } catch (const std::exception&) {
        // The text is taken inside the handler, where the current exception is still available.
        failure = shownFailureText(std::current_exception());
    }
    if (!failure.isNull())
        co_return I(QStringLiteral("Could not add to favorites: {error}"), {{QStringLiteral("error"), failure}});
    co_return result == ChatStickerAddResult::deduped ? I18N_NOOP(QStringLiteral("Already saved; moved to the front"))
                                                      : I18N_NOOP(QStringLiteral("Added to favorites"));
}

bool isStickerAddSuccess(const QString& message)
{
    // These literals must match the success messages of addStickerFromFile word for word;
    // rewording only one side makes a success count as a failure.
    return message == QLatin1String("Already saved; moved to the front") || message == QLatin1String("Added to favorites");
}

} // namespace tallisk
