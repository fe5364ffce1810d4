/*
 * Stores sticker favourites as rows in the local database, passes their changes to the sync
 * service, and keeps their images in a bucket and an on-disk cache. A lookup goes from the store
 * to the cache, which returns the file on disk, joins a running download or starts one with a
 * freshly signed address. Lookups and deletions coordinate through a state shared with the running
 * jobs, so a deleted image is not written back by a download that was under way. Row watching
 * turns each database result into a published list.
 */
#include "services/stickers/sticker_favorites_store.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_storage.h"
#include "platform/sqlite/database.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/async/on_worker.h"
#include "utils/i18n/i18n.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

const char kStickerFavoritesTable[] = "fc_chat_sticker_favorites";
const char kFriendAttachmentsBucket[] = "friend-attachments";

namespace {

const QString kTable = QString::fromLatin1(kStickerFavoritesTable);
// Seconds here, milliseconds below: an address is valid for an hour, while one download may take
// 30 seconds.
constexpr int kSignedUrlSeconds = 3600;
constexpr int kDownloadTimeoutMs = 30000;

QList<StickerRow> toStickerRows(const std::vector<LocalGenericRow>& rows)
{
    QList<StickerRow> out;
    for (const LocalGenericRow& r : rows)
        out << StickerRow{r.id, r.entityJson, r.createdAt};
    return out;
}

// File writes and reads of images may be large: they run on a worker.
Task<void> writeOffThread(QString path, QByteArray bytes)
{
    // The job captures copies of the path and bytes, so it does not depend on this coroutine's
    // frame while it runs on the worker.
    QFuture<AtomicWriteResult> writing = QtConcurrent::run(blockingWorkPool(), [path, bytes] {
        return writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true});
    });
    const AtomicWriteResult written = co_await awaitFuture(std::move(writing));
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Could not write %1: %2").arg(path, written.error));
}

// An empty file counts as absent, so a lookup downloads it again instead of handing out a blank
// image.
bool present(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

} // namespace

// The rows and the loaded flag are set before the signal, so a slot sees both. Publishing an empty
// list also counts as loaded, which tells "no favourites" from "not read yet".
void StickerRowsWatch::publish(QList<StickerRow> rows)
{
    rows_ = std::move(rows);
    loaded_ = true;
    Q_EMIT rowsChanged();
}

StickerMediaUnavailable::StickerMediaUnavailable()
    : Error(ErrorKind::file, I(QStringLiteral("The file has expired or been cleaned up")), QStringLiteral("media_unavailable"))
{
}

// Shared by the cache and its download jobs. The in-flight map is keyed by "favorites/" plus the
// key, the deleting set by the bare key; mixing the two forms would make lookups miss.
struct StickerMediaCache::State {
    QHash<QString, SharedFuture<QString>> inflight;
    QSet<QString> deleting;
};

StickerMediaCache::StickerMediaCache(QString root, Downloader download)
    : root_(std::move(root)), download_(std::move(download)), state_(std::make_shared<State>())
{
}

QString StickerMediaCache::rootFor(const QString& userId)
{
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("friend_media"));
}

// Hashing turns any key, slashes included, into one name of 64 hex digits, so "a/b.png" makes no
// extra folder. The same key gives the same path, which is how a saved image is found again.
QString StickerMediaCache::pathFor(const QString& key) const
{
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(root_).filePath(QStringLiteral("favorites/") + QString::fromLatin1(digest));
}

Task<QString> StickerMediaCache::saveFavorite(QString key, QByteArray bytes)
{
    const QString path = pathFor(key);
    co_await writeOffThread(path, std::move(bytes));
    co_return path;
}

// Tries the cheapest source first: the file on disk, then a download already running, then a new
// one. The resolver is called only in the last case, so a cached image needs no signed address.
Task<QString> StickerMediaCache::favoriteFile(UrlResolver resolver, QString key)
{
    // Checked before the disk, since the file may still exist while its deletion waits for a
    // download.
    if (state_->deleting.contains(key))
        throw StickerMediaUnavailable();
    const QString path = pathFor(key);
    if (present(path))
        co_return path;
    const QString job = QStringLiteral("favorites/") + key;
    auto it = state_->inflight.constFind(job);
    if (it != state_->inflight.constEnd()) {
        // Copied out of the map before suspending, because the job removes its entry when it ends
        // and the iterator would no longer be valid.
        const SharedFuture<QString> shared = *it;
        co_return co_await shared;
    }
    // The job outlives no one: it holds the state and the downloader, never the cache.
    auto run = [](std::shared_ptr<State> state, Downloader download, UrlResolver resolve, QString key, QString path,
                  QString job) -> Task<QString> {
        std::exception_ptr failure;
        QString out;
        try {
            const QString url = co_await resolve();
            QByteArray bytes = co_await download(url);
            // A deletion may have begun during the download. Dropping the bytes here keeps the
            // file from being created for a favourite that is going away.
            if (state->deleting.contains(key))
                throw StickerMediaUnavailable();
            co_await writeOffThread(path, std::move(bytes));
            out = path;
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs after success and failure alike. On success the file is already written, so the
        // next lookup finds it; after a failure the next lookup can start a new download instead
        // of joining the failed one.
        state->inflight.remove(job);
        if (failure)
            std::rethrow_exception(failure);
        co_return out;
    };
    const SharedFuture<QString> shared = shareTask(run(state_, download_, std::move(resolver), key, path, job));
    // Registered before the await, so a lookup that arrives meanwhile joins this job.
    state_->inflight.insert(job, shared);
    co_return co_await shared;
}

Task<void> StickerMediaCache::deleteFavorite(QString key)
{
    const std::shared_ptr<State> state = state_;
    // Marked before any waiting: from here new lookups are refused, and a download still fetching
    // its bytes will not write them.
    state->deleting.insert(key);
    std::exception_ptr failure;
    try {
        const auto it = state->inflight.constFind(QStringLiteral("favorites/") + key);
        if (it != state->inflight.constEnd()) {
            const SharedFuture<QString> pending = *it;
            try {
                // A job already past its deleting check may still write the file. Waiting for it
                // means the removal below comes after that write.
                co_await pending;
            } catch (const CancelledError&) {
                // Cancellation is not swallowed like a failed download: it skips the file removal
                // and goes on to the caller, after the mark is cleared below.
                throw;
            } catch (...) {
                // Whatever the download did, the file goes below.
            }
        }
        const QString path = pathFor(key);
        // A file that is not there counts as deleted; only a failed removal is an error.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw Error(ErrorKind::file, QStringLiteral("Could not delete %1").arg(path));
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on failure too, otherwise each later lookup of this key would be refused.
    state->deleting.remove(key);
    if (failure)
        std::rethrow_exception(failure);
}

// The returned function keeps the bare client pointer, so the client must outlive it and the jobs
// that use it.
StickerMediaCache::Downloader backendDownloader(BackendClient* client)
{
    return [client](QString url) -> Task<QByteArray> {
        const QUrl parsed(url);
        if (!parsed.isValid() || (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")))
            throw StickerMediaUnavailable();
        BackendHttpRequest request;
        request.method = "GET";
        request.url = parsed;
        auto sending = withTimeoutOrThrow([client, request] { return client->http().send(request); }, kDownloadTimeoutMs);
        const BackendHttpResponse response = co_await std::move(sending);
        // Separates a lost image from a passing failure: 404 gives StickerMediaUnavailable, 500 a
        // network error with the status. A 200 with an empty body is also a network error, since
        // an empty file would not count as cached.
        static const QSet<int> gone = {400, 401, 403, 404, 410};
        if (gone.contains(response.status))
            throw StickerMediaUnavailable();
        if (response.status != 200 || response.body.isEmpty())
            throw Error(ErrorKind::network, I(QStringLiteral("Download failed ({status})"), {{QStringLiteral("status"), response.status}}));
        co_return response.body;
    };
}

SyncedStickerFavoritesStore::SyncedStickerFavoritesStore(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync,
                                                         BackendClient* client, std::shared_ptr<StickerMediaCache> cache)
    : db_(std::move(db)), sync_(std::move(sync)), client_(client), cache_(std::move(cache))
{
}

Task<QList<StickerRow>> SyncedStickerFavoritesStore::listRows(QString userId)
{
    auto listing = db_->genericRows().listGenericRows(kTable, std::move(userId));
    co_return toStickerRows(co_await std::move(listing));
}

Task<std::unique_ptr<StickerRowsWatch>> SyncedStickerFavoritesStore::watchRows(QString userId)
{
    auto watching = db_->genericRows().watchGenericRows(kTable, std::move(userId));
    std::unique_ptr<WatchedQuery> query = co_await std::move(watching);
    auto watch = std::make_unique<StickerRowsWatch>();
    WatchedQuery* raw = query.release();
    // The watch becomes the query's owner, so destroying the watch ends the query and its
    // connections with it.
    raw->setParent(watch.get());
    StickerRowsWatch* out = watch.get();
    auto publish = [out](const SqlRows& rows) {
        std::vector<LocalGenericRow> locals;
        for (const SqlRow& r : rows) {
            try {
                locals.push_back(LocalGenericRow::fromRow(r));
            } catch (const std::exception&) {
                // A row the table cannot hold is left out, like an undecodable one.
            }
        }
        out->publish(toStickerRows(locals));
    };
    QObject::connect(raw, &WatchedQuery::rowsChanged, out, publish);
    QObject::connect(raw, &WatchedQuery::failed, out, &StickerRowsWatch::failed);
    // Rows that arrived before the connection would otherwise go unseen until the next change.
    // This publish signals before the caller holds the watch, so the caller reads loaded() and
    // rows() first and then relies on the signal.
    if (raw->hasRows())
        publish(raw->rows());
    co_return watch;
}

Task<void> SyncedStickerFavoritesStore::upsertRow(QString id, QString userId, QString entityJson, QDateTime createdAt)
{
    // Parsed first, because the row below takes the text by move. The pushed payload and the
    // stored row thus come from the same JSON.
    Json payload = parseJson(entityJson);
    // An explicit null deletion time revives a deleted row; the absent sequence keeps the stored one.
    const LocalGenericRowsCompanion row = LocalGenericRowsCompanion::insert(kTable, std::move(id), std::move(userId), std::move(entityJson),
                                                                            std::move(createdAt), {}, std::optional<QDateTime>());
    // The push of the row is queued with it: one that dies before it is sent is sent later.
    auto writing = sync_->writeLocalUpsert(std::move(payload), kTable, row.values());
    co_await std::move(writing);
}

Task<void> SyncedStickerFavoritesStore::softDeleteRow(QString id, QDateTime at)
{
    auto deleting = sync_->writeLocalDelete(std::move(id), kTable, std::move(at));
    co_await std::move(deleting);
}

Task<void> SyncedStickerFavoritesStore::pushUpsert(Json row)
{
    auto pushing = sync_->pushUpsert(std::move(row), kTable);
    co_await std::move(pushing);
}

Task<void> SyncedStickerFavoritesStore::pushDelete(QString id, QDateTime at)
{
    auto pushing = sync_->pushDelete(std::move(id), kTable, std::move(at));
    co_await std::move(pushing);
}

Task<void> SyncedStickerFavoritesStore::pullTable()
{
    auto pulling = sync_->pullTable(kTable);
    co_await std::move(pulling);
}

Task<QString> SyncedStickerFavoritesStore::uploadBytes(QByteArray bytes, QString mimeType, QString objectPath)
{
    StorageUploadOptions options;
    options.contentType = std::move(mimeType);
    // The bucket lives in this frame: its operations run while awaited and use it.
    BackendBucket bucket = client_->storage(QString::fromLatin1(kFriendAttachmentsBucket));
    auto uploading = bucket.upload(std::move(objectPath), std::move(bytes), options);
    co_return co_await std::move(uploading);
}

// Needs a media cache, so hasMediaCache() must be true. The object path serves as the cache key:
// favoriteFile with the same path then finds these bytes without a download.
Task<void> SyncedStickerFavoritesStore::cacheFavorite(QString objectPath, QByteArray bytes)
{
    auto saving = cache_->saveFavorite(std::move(objectPath), std::move(bytes));
    co_await std::move(saving);
}

// Has the same precondition as cacheFavorite, and must be given the same object path to reach the
// same file.
Task<void> SyncedStickerFavoritesStore::deleteCachedFavorite(QString objectPath)
{
    auto deleting = cache_->deleteFavorite(std::move(objectPath));
    co_await std::move(deleting);
}

Task<std::optional<QString>> SyncedStickerFavoritesStore::favoriteFile(QString objectPath)
{
    if (!cache_)
        co_return std::nullopt;
    BackendClient* client = client_;
    // Signing waits until a download really starts, so the address is fresh when used. It captures
    // the client and a copy of the path, not the store, because a shared download can go on after
    // this call.
    StickerMediaCache::UrlResolver sign = [client, objectPath]() -> Task<QString> {
        BackendBucket bucket = client->storage(QString::fromLatin1(kFriendAttachmentsBucket));
        auto signing = bucket.createSignedUrl(objectPath, kSignedUrlSeconds);
        co_return co_await std::move(signing);
    };
    auto looking = cache_->favoriteFile(std::move(sign), objectPath);
    co_return co_await std::move(looking);
}

} // namespace tallisk
