/*
 * Keeps the pictures and files of friend chats on disk under one root: originals, small
 * thumbnails, favorites and markers for what was cleared. A request looks on disk first, then in
 * an older image cache, and downloads from the backend's storage last. Downloads of one key are
 * shared through a table of running jobs. Clearing raises a generation number, waits for running
 * jobs and saves, then deletes, so work begun earlier cannot bring an original back. The
 * coroutines hold the shared state themselves and can outlive the store object. Two notifiers at
 * the end publish the size of the originals and a preview path.
 */
#include "services/friend_chat/friend_media_store.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_storage.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "services/sync/local_db/local_db_rows.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/completer.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/files/atomic_file.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QBuffer>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QUrlQuery>
#include <QtGui/QImage>

#include <cmath>

namespace tallisk {

namespace {

constexpr int kThumbnailSide = 96;
constexpr int kThumbnailQuality = 55;
// Compared with the size after Base64 decoding, so the text in the payload may be about a third
// longer.
constexpr qsizetype kMaxEmbeddedThumbnail = 32768;
const QString kSignedPrefix = QStringLiteral("/storage/v1/object/sign/friend-attachments/");
const QString kBucketKeyPrefix = QStringLiteral("friend-attachments/");

// Hashing turns a key of any length and with any characters, slashes included, into a 64-character
// hexadecimal file name. The key cannot be read back from it.
QString mediaDigest(const QString& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// A file counts only when it holds something: an empty one is a write that never finished.
std::optional<QString> presentFile(const QString& path)
{
    const QFileInfo info(path);
    if (info.isFile() && info.size() > 0)
        return path;
    return std::nullopt;
}

// The write runs on the blocking pool and its result is turned into an exception only after the
// await, in the coroutine. Missing parent folders are created, so callers need not prepare any.
Task<void> writeMedia(QString path, QByteArray bytes)
{
    QFuture<AtomicWriteResult> writing = QtConcurrent::run(blockingWorkPool(), [path, bytes] {
        return writeFileAtomically(path, bytes, AtomicWriteOptions{.createParents = true});
    });
    const AtomicWriteResult written = co_await awaitFuture(std::move(writing));
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Could not write %1: %2").arg(path, written.error));
}

Task<QByteArray> readMedia(QString path)
{
    // A file that cannot be opened comes back as none and becomes an Error below, which keeps it
    // apart from an empty file, whose bytes are simply empty.
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run(blockingWorkPool(), [path]() -> std::optional<QByteArray> {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return std::nullopt;
        return f.readAll();
    });
    std::optional<QByteArray> bytes = co_await awaitFuture(std::move(reading));
    if (!bytes)
        throw Error(ErrorKind::file, QStringLiteral("Could not read %1").arg(path));
    co_return std::move(*bytes);
}

Task<std::optional<QByteArray>> thumbnailOffThread(QByteArray bytes)
{
    QFuture<std::optional<QByteArray>> making = QtConcurrent::run(blockingWorkPool(), [bytes] { return makeFriendMediaThumbnail(bytes); });
    co_return co_await awaitFuture(std::move(making));
}

// The result of the removal is dropped, so a file that is already gone or cannot be deleted raises
// nothing here.
Task<void> removeFileOffThread(QString path)
{
    QFuture<void> removing = QtConcurrent::run(blockingWorkPool(), [path] { QFile::remove(path); });
    co_await awaitFuture(std::move(removing));
}

} // namespace

FriendMediaUnavailable::FriendMediaUnavailable() : Error(ErrorKind::file, I(QStringLiteral("The file has expired or been cleaned up")), QStringLiteral("media_unavailable"))
{
}

FriendMediaSource FriendMediaSource::fromMessage(const QString& content, const Json& payload, bool isImage, bool isSticker, bool localContentAllowed)
{
    FriendMediaSource s;
    s.content = content;
    s.objectPath = friendPayloadObjectPath(payload);
    // A thumbnail that is missing or not a string is left unset instead of failing the whole
    // message.
    if (payload.is_object())
        if (const auto it = payload.find("thumbnail_base64"); it != payload.end() && it->is_string())
            s.thumbnailBase64 = QString::fromStdString(it->get<std::string>());
    s.downloadExpiresAt = friendPayloadDownloadExpiresAt(payload);
    s.isImage = isImage;
    s.isSticker = isSticker;
    s.localContentAllowed = localContentAllowed;
    return s;
}

FriendMediaSource FriendMediaSource::fromRow(const LocalFriendMessage& row, const std::optional<QString>& userId)
{
    const Json payload = decodeFriendPayload(row.payload);
    const bool image = row.msgType == friend_kind::image;
    // Only the user's own row with a negative userSeq may name a local file. Without this
    // condition, the content of a message from a friend could point at a path on this machine and
    // be opened as its medium.
    const bool ownUnsent = userId && !userId->isEmpty() && row.senderId == *userId && row.userSeq < 0;
    return fromMessage(row.content, payload, image, image && friendPayloadIsStickerLoose(payload), ownUnsent);
}

// The key must stay the same while signed addresses change. For
// ".../storage/v1/object/sign/friend-attachments/a/b.jpg?token=x" the query is ignored and the key
// is "friend-attachments/a/b.jpg", the same as for a payload with object path "a/b.jpg". Other
// content serves as its own key. File names derive from this value, so changing the rule orphans
// what is already stored.
QString FriendMediaSource::key() const
{
    if (!objectPath.isEmpty())
        return kBucketKeyPrefix + objectPath;
    const QUrl url(content, QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) {
        const QString path = url.path(QUrl::FullyDecoded);
        if (path.startsWith(kSignedPrefix))
            return kBucketKeyPrefix + path.mid(kSignedPrefix.size());
    }
    return content;
}

std::optional<QString> FriendMediaSource::localPath() const
{
    if (!localContentAllowed || content.isEmpty())
        return std::nullopt;
    const QUrl url(content);
    if (url.isValid() && url.scheme() == QLatin1String("file"))
        return url.toLocalFile();
    if (QDir::isAbsolutePath(content) && !content.contains(QLatin1String("://")))
        return content;
    return std::nullopt;
}

// Either limit is enough: a payload time still ahead does not save an address whose token has run
// out. The exact moment of expiry already counts as expired, and a source with neither limit does
// not expire.
bool FriendMediaSource::expired(const QDateTime& nowUtc) const
{
    if (downloadExpiresAt && !(*downloadExpiresAt > nowUtc))
        return true;
    if (const std::optional<QDateTime> exp = friendMediaUrlExpiry(content))
        return !(*exp > nowUtc);
    return false;
}

std::size_t FriendMediaSourceHash::operator()(const FriendMediaSource& s) const noexcept
{
    std::size_t h = qHash(s.content);
    // Each step folds in the hash so far, so the same values in other fields give a different
    // result. An absent thumbnail or time adds a fixed number, and the three flags take one bit
    // each: a sticker image without local content adds 1 + 2 = 3.
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(qHash(s.objectPath));
    mix(s.thumbnailBase64 ? qHash(*s.thumbnailBase64) : 1);
    mix(s.downloadExpiresAt ? std::size_t(s.downloadExpiresAt->toMSecsSinceEpoch()) : 2);
    mix(std::size_t(s.isImage) | std::size_t(s.isSticker) << 1 | std::size_t(s.localContentAllowed) << 2);
    return h;
}

// Reads the "exp" claim of a JSON Web Token in the address's "token" parameter. The signature is
// not verified, so the time only helps to skip useless downloads and proves nothing. Whatever does
// not parse gives none, which callers treat as no known expiry.
std::optional<QDateTime> friendMediaUrlExpiry(const QString& url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return std::nullopt;
    const QString token = QUrlQuery(parsed).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
    if (token.isEmpty())
        return std::nullopt;
    const QStringList parts = token.split(QLatin1Char('.'));
    // Header, claims and signature are joined by dots; the claims are the middle part, in the
    // URL-safe Base64 alphabet.
    if (parts.size() != 3)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const std::optional<Json> claims = tryParseJson(decoded.decoded);
    if (!claims || !claims->is_object())
        return std::nullopt;
    const auto exp = claims->find("exp");
    if (exp == claims->end() || !exp->is_number())
        return std::nullopt;
    const double seconds = exp->get<double>();
    // The bound keeps the conversion to milliseconds in range: 1.0e13 seconds become 1.0e16, well
    // below the 9.2e18 a qint64 can hold. An exp of 1700000000 gives 2023-11-14 22:13:20 UTC.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1.0e13)
        return std::nullopt;
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000.0)), Qt::UTC);
}

std::optional<QByteArray> makeFriendMediaThumbnail(const QByteArray& bytes)
{
    const QImage image = decodeRasterBytes(bytes, ImageBudget{QSize(kThumbnailSide, kThumbnailSide)});
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        return std::nullopt;
    // The longer side becomes 96 pixels and the other follows in proportion: 400 by 200 gives 96
    // by 48. A picture smaller than that is enlarged.
    const QImage scaled = image.width() >= image.height() ? image.scaledToWidth(kThumbnailSide, Qt::SmoothTransformation)
                                                          : image.scaledToHeight(kThumbnailSide, Qt::SmoothTransformation);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    // JPEG has no alpha channel, so the picture is brought to an opaque format before it is saved.
    if (scaled.isNull() || !scaled.convertToFormat(QImage::Format_RGB32).save(&buffer, "JPG", kThumbnailQuality))
        return std::nullopt;
    return out;
}

Task<std::optional<QString>> friendMediaThumbnailBase64(QByteArray bytes)
{
    const std::optional<QByteArray> thumb = co_await thumbnailOffThread(std::move(bytes));
    if (!thumb)
        co_return std::nullopt;
    co_return QString::fromLatin1(thumb->toBase64());
}

// Held by shared pointer, so a coroutine that is still running keeps it alive after the store is
// gone. There is no lock: worker lambdas get copies of paths and bytes and must not touch these
// fields.
struct FriendMediaStore::State {
    Options options;
    // Keys carry the prefix "chat/" or "favorites/", which keeps the two kinds apart and lets a
    // clear pick out the chat jobs.
    QHash<QString, SharedFuture<QString>> inflight;
    // Counts calls of saveOriginalIn between their start and their end, including those that have
    // no entry in inflight.
    int pendingSaves = 0;
    std::vector<Completer<void>> savesIdle;
    QSet<QString> deletingFavorites;
    // Raised by each clear. Work that spans an await remembers the old number and compares it
    // afterwards, which also reveals a clear that began and ended in between, when clearing is
    // false again.
    int generation = 0;
    bool clearing = false;
    bool disposed = false;

    // The folder is relative to the root, so "chat/originals", "chat/thumbnails" and
    // "chat/cleared" hold files of the same name for one medium.
    QString file(const QString& folder, const QString& key) const { return QDir(options.root).filePath(folder + QLatin1Char('/') + mediaDigest(key)); }
    QString originals() const { return QDir(options.root).filePath(QStringLiteral("chat/originals")); }
    // While this file exists, originalFileIn no longer takes chat originals from the older image
    // cache.
    QString legacyMarker() const { return QDir(options.root).filePath(QStringLiteral("chat/legacy_disabled")); }
    QDateTime now() const { return options.clock ? options.clock->nowUtc() : QDateTime::currentDateTimeUtc(); }

    bool isStorageUrl(const QUrl& url) const { return isStorageObjectUrl(url, options.storageBase); }

    void saveEnded()
    {
        if (--pendingSaves > 0)
            return;
        // The list is emptied before anyone is completed, so a waiter that registers anew during
        // the loop cannot change the vector being walked.
        std::vector<Completer<void>> waiting = std::move(savesIdle);
        savesIdle.clear();
        for (Completer<void>& c : waiting)
            c.complete();
    }
};

namespace {

using MediaState = std::shared_ptr<FriendMediaStore::State>;

Task<QByteArray> downloadMedia(MediaState st, QString url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")))
        throw FriendMediaUnavailable();
    // A message names its medium by address; only the backend's storage is asked for it, so a
    // peer cannot make this machine fetch anything else.
    if (!st->isStorageUrl(parsed) || !st->options.get)
        throw FriendMediaUnavailable();
    // Looked at only before the request starts; a download already under way runs on. The plain
    // network Error, unlike FriendMediaUnavailable, passes through preview() to its caller.
    if (st->disposed)
        throw Error(ErrorKind::network, QStringLiteral("The media store is closed"));
    auto get = st->options.get;
    const qint64 cap = st->options.maxDownloadBytes;
    // The time-out's signal reaches the request, so a body that never ends is abandoned on the
    // wire, not only no longer awaited.
    auto fetching = withTimeoutOrThrow([get, parsed, cap](const AbortSignal& stop) { return get(parsed, FriendMediaFetch{cap, stop}); },
                                       st->options.downloadTimeoutMs);
    const FriendMediaHttpResponse response = co_await std::move(fetching);
    // The getter is supplied from outside, so the cap given to it is checked again on what it
    // returned.
    if (response.body.size() > cap)
        throw FriendMediaUnavailable();
    // These statuses mean the medium cannot be had, and preview() answers them with a thumbnail if
    // there is one. Others, such as 500, and a 200 without a body are reported as a failed
    // download.
    static const QSet<int> gone{400, 401, 403, 404, 410};
    if (gone.contains(response.status))
        throw FriendMediaUnavailable();
    if (response.status != 200 || response.body.isEmpty())
        throw Error(ErrorKind::network, I(QStringLiteral("Download failed ({status})"), {{QStringLiteral("status"), response.status}}));
    co_return response.body;
}

// Shares one run of a job among every caller of its key; the entry goes when the job ends.
SharedFuture<QString> coalesce(MediaState st, QString jobKey, std::function<Task<QString>()> job)
{
    if (auto it = st->inflight.constFind(jobKey); it != st->inflight.constEnd())
        return *it;
    // The job is moved into this coroutine's own parameter because the task it returns reads its
    // captures from the closure, which must live until that task ends. State and key are passed by
    // value for the same reason.
    auto run = [](MediaState st, QString jobKey, std::function<Task<QString>()> job) -> Task<QString> {
        std::exception_ptr failure;
        QString out;
        try {
            out = co_await job();
        } catch (...) {
            failure = std::current_exception();
        }
        // Runs after success and failure alike, before the outcome is handed on, so a later
        // request starts afresh instead of receiving an old failure.
        st->inflight.remove(jobKey);
        if (failure)
            std::rethrow_exception(failure);
        co_return out;
    };
    // The job serves every caller, so it is bound to none of them.
    AsyncContext::Installed unbound(nullptr);
    SharedFuture<QString> shared = shareTask(run(st, jobKey, std::move(job)));
    // A job that ended before shareTask returned has already done its removal. Inserting it now
    // would leave a finished entry that nothing takes out again.
    if (!shared.isCompleted())
        st->inflight.insert(jobKey, shared);
    return shared;
}

Task<QString> saveOriginalIn(MediaState st, FriendMediaSource source, QByteArray bytes)
{
    if (st->clearing)
        throw FriendMediaUnavailable();
    // Raised before the first await, so a clear that begins while the file is being written finds
    // this save and waits for it.
    ++st->pendingSaves;
    std::exception_ptr failure;
    QString path;
    try {
        const int generation = st->generation;
        const QString key = source.key();
        path = st->file(QStringLiteral("chat/originals"), key);
        co_await writeMedia(path, bytes);
        // Bytes that cannot be decoded as a picture merely leave the medium without a thumbnail;
        // the original is kept.
        if (source.isImage) {
            if (const std::optional<QByteArray> thumb = co_await thumbnailOffThread(bytes))
                co_await writeMedia(st->file(QStringLiteral("chat/thumbnails"), key), *thumb);
        }
        // A clear began during the writes, for example raising 3 to 4, so the fresh original is
        // removed again. The thumbnail may stay, as a clear keeps thumbnails.
        if (st->generation != generation) {
            co_await removeFileOffThread(path);
            throw FriendMediaUnavailable();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Must follow every outcome, because a count that is not lowered would leave a clear waiting
    // forever.
    st->saveEnded();
    if (failure)
        std::rethrow_exception(failure);
    co_return path;
}

// Tries the local file, the stored original, the older cache and the download, in that order. A
// local source whose file is missing ends at once and is never downloaded.
Task<QString> originalFileIn(MediaState st, FriendMediaSource source)
{
    if (const std::optional<QString> local = source.localPath()) {
        if (QFileInfo(*local).isFile())
            co_return *local;
        throw FriendMediaUnavailable();
    }
    if (st->clearing)
        throw FriendMediaUnavailable();
    // Taken before the cache lookup suspends, so that the job below also notices a clear that
    // happened during that wait.
    const int generation = st->generation;
    const QString key = source.key();
    if (const std::optional<QString> have = presentFile(st->file(QStringLiteral("chat/originals"), key)))
        co_return *have;
    // Comes before the expiry check because a cached copy needs no valid address. What is found is
    // copied into the originals, so the next request ends at the stored file.
    if (!QFileInfo::exists(st->legacyMarker()) && st->options.cachedImageFile) {
        const std::optional<QString> cached = co_await st->options.cachedImageFile(source.content);
        if (cached && QFileInfo(*cached).isFile()) {
            QByteArray bytes = co_await readMedia(*cached);
            co_return co_await saveOriginalIn(st, source, std::move(bytes));
        }
    }
    if (source.expired(st->now()))
        throw FriendMediaUnavailable();
    SharedFuture<QString> shared = coalesce(st, QStringLiteral("chat/") + key, [st, source, generation]() -> Task<QString> {
        QByteArray bytes = co_await downloadMedia(st, source.content);
        // Checked between download and save: saveOriginalIn reads the generation anew and would
        // not notice a clear that was already over.
        if (st->generation != generation || st->clearing)
            throw FriendMediaUnavailable();
        co_return co_await saveOriginalIn(st, source, std::move(bytes));
    });
    co_return co_await shared;
}

} // namespace

FriendMediaStore::FriendMediaStore(Options options) : state_(std::make_shared<State>())
{
    state_->options = std::move(options);
}

FriendMediaStore::~FriendMediaStore()
{
    dispose();
}

QString FriendMediaStore::rootFor(const QString& userId)
{
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("friend_media"));
}

const QString& FriendMediaStore::root() const
{
    return state_->options.root;
}

FriendMediaStore::HttpGet FriendMediaStore::backendGet(BackendClient* client)
{
    // The getter may outlive the client. The guarded pointer turns null when the client is
    // destroyed, and the call then fails with an error instead of using a dead object.
    QPointer<BackendClient> guard(client);
    return [guard](QUrl url, FriendMediaFetch fetch) -> Task<FriendMediaHttpResponse> {
        if (!guard)
            throw Error(ErrorKind::network, QStringLiteral("Signed out"));
        BackendHttpRequest request;
        request.method = "GET";
        request.url = std::move(url);
        request.maxBodyBytes = fetch.maxBytes;
        request.abortSignal = std::make_shared<AbortSignal>(fetch.stop);
        BackendHttpResponse response;
        try {
            response = co_await guard->http().send(std::move(request));
        } catch (const BackendBodyTooLarge&) {
            // No medium of a chat is that large: it is not one.
            throw FriendMediaUnavailable();
        } catch (const BackendError&) {
            // Stopped by its time limit: the download was let go, not failed.
            if (fetch.stop.isAborted())
                throw CancelledError(QStringLiteral("the download ran out of time"));
            throw;
        }
        co_return FriendMediaHttpResponse{response.status, response.body};
    };
}

bool FriendMediaStore::isStorageUrl(const QUrl& url) const
{
    return state_->isStorageUrl(url);
}

void FriendMediaStore::dispose()
{
    // Only sets the flag that refuses new downloads; files already on disk can still be served by
    // running tasks.
    state_->disposed = true;
}

Task<QString> FriendMediaStore::originalFile(FriendMediaSource source)
{
    return originalFileIn(state_, std::move(source));
}

Task<QString> FriendMediaStore::saveOriginal(FriendMediaSource source, QByteArray bytes)
{
    return saveOriginalIn(state_, std::move(source), std::move(bytes));
}

// Returns the best file at hand, from the original down to a thumbnail, or none. Only an
// unavailable medium is absorbed; write and network errors reach the caller.
Task<std::optional<QString>> FriendMediaStore::preview(FriendMediaSource source)
{
    // The coroutine works on its own reference to the state, since the store may be destroyed
    // while it is suspended.
    MediaState st = state_;
    if (source.localPath()) {
        const QString local = *source.localPath();
        co_return QFileInfo(local).isFile() ? std::optional<QString>(local) : std::nullopt;
    }
    const QString key = source.key();
    const QString thumbnail = st->file(QStringLiteral("chat/thumbnails"), key);
    if (const std::optional<QString> original = presentFile(st->file(QStringLiteral("chat/originals"), key)))
        co_return original;
    // A cleared medium shows what is left of it and is never fetched for a bubble.
    if (QFileInfo::exists(st->file(QStringLiteral("chat/cleared"), key)))
        co_return presentFile(thumbnail);
    // A sticker passes over its stored thumbnail here and tries for the original first; the
    // thumbnail serves only if that is unavailable.
    if (!source.isSticker)
        if (const std::optional<QString> thumb = presentFile(thumbnail))
            co_return thumb;
    // Malformed Base64, an empty result or more than 32768 bytes is ignored and the original is
    // tried. A valid one is written to disk; for a sticker it is just the fallback for the last
    // line.
    if (source.thumbnailBase64) {
        const auto decoded = QByteArray::fromBase64Encoding(source.thumbnailBase64->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && !decoded.decoded.isEmpty() && decoded.decoded.size() <= kMaxEmbeddedThumbnail) {
            co_await writeMedia(thumbnail, decoded.decoded);
            if (!source.isSticker)
                co_return thumbnail;
        }
    }
    try {
        co_return co_await originalFileIn(st, source);
    } catch (const FriendMediaUnavailable&) {
    }
    co_return presentFile(thumbnail);
}

Task<qint64> FriendMediaStore::chatOriginalBytes()
{
    const QString folder = state_->originals();
    QFuture<qint64> counting = QtConcurrent::run(blockingWorkPool(), [folder] {
        qint64 total = 0;
        // Counts the files directly in the folder, hidden ones included and symbolic links left
        // out. A folder that does not exist gives 0.
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoSymLinks);
        while (it.hasNext()) {
            it.next();
            total += it.fileInfo().size();
        }
        return total;
    });
    co_return co_await awaitFuture(std::move(counting));
}

Task<QString> FriendMediaStore::saveFavorite(QString key, QByteArray bytes)
{
    const QString path = state_->file(QStringLiteral("favorites"), key);
    co_await writeMedia(path, std::move(bytes));
    co_return path;
}

Task<QString> FriendMediaStore::favoriteFile(UrlResolver resolver, QString key, std::optional<QString> legacyUrl)
{
    MediaState st = state_;
    // Refuses new requests while the same favorite is being deleted, so they cannot write the file
    // back.
    if (st->deletingFavorites.contains(key))
        throw FriendMediaUnavailable();
    const QString path = st->file(QStringLiteral("favorites"), key);
    if (const std::optional<QString> have = presentFile(path))
        co_return *have;
    // The resolver is called inside the job, so callers that share it cause one address lookup,
    // and none at all when the older cache has the picture.
    SharedFuture<QString> shared = coalesce(st, QStringLiteral("favorites/") + key, [st, resolver, key, legacyUrl, path]() -> Task<QString> {
        QByteArray bytes;
        std::optional<QString> cached;
        if (legacyUrl && !legacyUrl->isEmpty() && st->options.cachedImageFile)
            cached = co_await st->options.cachedImageFile(*legacyUrl);
        if (cached && QFileInfo(*cached).isFile()) {
            bytes = co_await readMedia(*cached);
        } else {
            const QString url = co_await resolver();
            bytes = co_await downloadMedia(st, url);
        }
        // A deletion may have begun during the download, so the mark is looked at once more before
        // anything is written.
        if (st->deletingFavorites.contains(key))
            throw FriendMediaUnavailable();
        co_await writeMedia(path, std::move(bytes));
        co_return path;
    });
    co_return co_await shared;
}

Task<void> FriendMediaStore::deleteFavorite(QString key)
{
    MediaState st = state_;
    // Set before waiting, so a running job sees it and gives up before its write, and no new job
    // starts in the meantime.
    st->deletingFavorites.insert(key);
    std::exception_ptr failure;
    try {
        if (auto it = st->inflight.constFind(QStringLiteral("favorites/") + key); it != st->inflight.constEnd()) {
            // Copied out of the table because the job removes its own entry when it ends, which
            // would leave the iterator invalid during the await.
            const SharedFuture<QString> pending = *it;
            try {
                co_await pending;
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                // Whatever the download did, the file goes below.
            }
        }
        const QString path = st->file(QStringLiteral("favorites"), key);
        // A favorite with no file counts as deleted; only a file that resists removal is an error.
        if (QFileInfo::exists(path) && !QFile::remove(path))
            throw Error(ErrorKind::file, QStringLiteral("Could not delete %1").arg(path));
    } catch (...) {
        failure = std::current_exception();
    }
    // Taken back after a failure too, or the favorite could not be loaded again while this state
    // lives.
    st->deletingFavorites.remove(key);
    if (failure)
        std::rethrow_exception(failure);
}

Task<void> FriendMediaStore::clearChatOriginals(std::vector<FriendMediaSource> sources, Evict evict)
{
    MediaState st = state_;
    // A second call during a running clear returns at once, without waiting for the first to
    // finish.
    if (st->clearing)
        co_return;
    // Both are set before the first await: the flag turns away new work, and the new generation
    // makes older work discard its result.
    st->clearing = true;
    ++st->generation;
    std::exception_ptr failure;
    try {
        // The futures are collected first because each job erases its entry from inflight as it
        // ends, which would disturb a loop over the table.
        std::vector<SharedFuture<QString>> chatJobs;
        for (auto it = st->inflight.constBegin(); it != st->inflight.constEnd(); ++it)
            if (it.key().startsWith(QLatin1String("chat/")))
                chatJobs.push_back(it.value());
        for (const SharedFuture<QString>& job : chatJobs) {
            try {
                co_await job;
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
            }
        }
        // Saves called directly or fed from the older cache have no entry in inflight, so they are
        // awaited through their own count.
        while (st->pendingSaves > 0) {
            Completer<void> idle;
            st->savesIdle.push_back(idle);
            co_await idle.future();
        }
        // One byte is enough, as for these markers only the existence of the file is tested.
        const QByteArray marker(1, '\x01');
        for (const FriendMediaSource& source : sources) {
            if (!st->options.cachedImageFile)
                break;
            const std::optional<QString> cached = co_await st->options.cachedImageFile(source.content);
            if (!cached || !QFileInfo(*cached).isFile())
                continue;
            const QString key = source.key();
            // The thumbnail must be made while the cached picture still exists, that is before
            // evict drops it.
            if (source.isImage) {
                QByteArray bytes = co_await readMedia(*cached);
                if (const std::optional<QByteArray> thumb = co_await thumbnailOffThread(std::move(bytes)))
                    co_await writeMedia(st->file(QStringLiteral("chat/thumbnails"), key), *thumb);
            }
            co_await writeMedia(st->file(QStringLiteral("chat/cleared"), key), marker);
            if (evict)
                co_await evict(source.content);
        }
        co_await writeMedia(st->legacyMarker(), marker);
        const QString originals = st->originals();
        if (QFileInfo(originals).isDir()) {
            // Files here are already named by digest, so the same name marks the medium in
            // "chat/cleared". Markers are written before the folder goes; stopping halfway
            // therefore leaves no deleted original unmarked, and preview() does not download it
            // again.
            const QStringList names = QDir(originals).entryList(QDir::Files | QDir::Hidden);
            for (const QString& name : names)
                co_await writeMedia(QDir(st->options.root).filePath(QStringLiteral("chat/cleared/") + name), marker);
            QFuture<bool> removing = QtConcurrent::run(blockingWorkPool(), [originals] { return QDir(originals).removeRecursively(); });
            const bool removed = co_await awaitFuture(std::move(removing));
            if (!removed)
                throw Error(ErrorKind::file, QStringLiteral("Could not delete %1").arg(originals));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Reset after a failure as well, so later requests and another clear are possible; the
    // generation stays raised.
    st->clearing = false;
    if (failure)
        std::rethrow_exception(failure);
}

// Without a store the value is 0 from the start and no task is spawned; otherwise it is loading
// until load() sets a size or a failure.
FriendMediaBytesNotifier::FriendMediaBytesNotifier(std::shared_ptr<FriendMediaStore> store)
    : AsyncNotifier<qint64>(store ? AsyncValue<qint64>::loading() : AsyncValue<qint64>::data(0))
{
    if (store)
        scope_.spawn([this, store] { return load(store); }, "friend media bytes");
}

Task<void> FriendMediaBytesNotifier::load(std::shared_ptr<FriendMediaStore> store)
{
    co_await scope_.enter();
    std::exception_ptr failure;
    try {
        const qint64 total = co_await store->chatOriginalBytes();
        set(AsyncValue<qint64>::data(total));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        set(AsyncValue<qint64>::failure(failure));
}

// None as a value stands both for no store and for a medium without a usable file; real errors
// arrive as a failure instead.
FriendMediaPreviewNotifier::FriendMediaPreviewNotifier(std::shared_ptr<FriendMediaStore> store, FriendMediaSource source)
    : AsyncNotifier<std::optional<QString>>(store ? AsyncValue<std::optional<QString>>::loading()
                                                  : AsyncValue<std::optional<QString>>::data(std::nullopt))
{
    if (store)
        scope_.spawn([this, store, source] { return load(store, source); }, "friend media preview");
}

Task<void> FriendMediaPreviewNotifier::load(std::shared_ptr<FriendMediaStore> store, FriendMediaSource source)
{
    co_await scope_.enter();
    std::exception_ptr failure;
    try {
        const std::optional<QString> file = co_await store->preview(std::move(source));
        set(AsyncValue<std::optional<QString>>::data(file));
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        set(AsyncValue<std::optional<QString>>::failure(failure));
}

} // namespace tallisk
