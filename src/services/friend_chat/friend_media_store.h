#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/json.h"
#include "utils/state/async_value.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class Clock;
class StickerMediaCache;
struct LocalFriendMessage;

// A medium that cannot be had any more: expired, cleared, deleted, refused by the server, or
// without a usable address.
class FriendMediaUnavailable : public Error {
public:
    FriendMediaUnavailable();
};

// One medium of a friend message, as every reader builds it from the row.
struct FriendMediaSource {
    QString content;
    QString objectPath;
    std::optional<QString> thumbnailBase64;
    std::optional<QDateTime> downloadExpiresAt;
    bool isImage = true;
    bool isSticker = false;
    // The content may name a file on this machine: only the user's own rows that are not
    // delivered yet. A received or delivered row naming a path is a download address or nothing.
    bool localContentAllowed = false;

    bool operator==(const FriendMediaSource&) const = default;

    static FriendMediaSource fromMessage(const QString& content, const Json& payload, bool isImage = true, bool isSticker = false,
                                         bool localContentAllowed = false);
    // The row's own kind and ownership decide the flags.
    static FriendMediaSource fromRow(const LocalFriendMessage& row, const std::optional<QString>& userId);

    // "friend-attachments/" and the object path (or the signed URL's path), else the content.
    QString key() const;
    std::optional<QString> localPath() const;
    bool expired(const QDateTime& nowUtc) const;
};

struct FriendMediaSourceHash {
    std::size_t operator()(const FriendMediaSource& s) const noexcept;
};

// The "exp" of a signed URL's token, none when it carries none.
std::optional<QDateTime> friendMediaUrlExpiry(const QString& url);
// A 96-pixel JPEG of quality 55 of the image, none when the bytes do not decode. Runs on the
// calling thread: callers on the UI thread use friendMediaThumbnailBase64 or the store.
std::optional<QByteArray> makeFriendMediaThumbnail(const QByteArray& bytes);
// Base64 of that thumbnail, made on a worker.
Task<std::optional<QString>> friendMediaThumbnailBase64(QByteArray bytes);

struct FriendMediaHttpResponse {
    int status = 0;
    QByteArray body;
};

// What a medium's download may take: at most maxBytes of body, and it stops when stop fires
// (its time is up or the store is done with it).
struct FriendMediaFetch {
    qint64 maxBytes = 0;
    AbortSignal stop;
};

// The user's copies of friend chat media under "friend_media": originals of what was seen or
// sent, thumbnails, markers of cleared media, and the favourite stickers. Downloads of one
// medium are shared; a clearing makes every download or save started before it drop its file.
class FriendMediaStore {
public:
    using CachedImageFile = std::function<Task<std::optional<QString>>(QString url)>;
    using HttpGet = std::function<Task<FriendMediaHttpResponse>(QUrl url, FriendMediaFetch fetch)>;
    using UrlResolver = std::function<Task<QString>()>;
    using Evict = std::function<Task<void>(QString url)>;

    struct Options {
        QString root;
        CachedImageFile cachedImageFile;
        HttpGet get;
        // Media are fetched only from here: the backend's storage, with its scheme, host, port
        // and object path. A message naming any other address has no medium.
        QUrl storageBase;
        const Clock* clock = nullptr;
        // Every download stops at these, whatever the storage sends.
        qint64 maxDownloadBytes = 64ll * 1024 * 1024;
        int downloadTimeoutMs = 30000;
    };

    // A get through the backend client's HTTP stack (its session and storage host), within the
    // fetch's byte cap and stopped by its signal; a client that is gone fails the download.
    static HttpGet backendGet(BackendClient* client);

    explicit FriendMediaStore(Options options);
    ~FriendMediaStore();
    FriendMediaStore(const FriendMediaStore&) = delete;
    FriendMediaStore& operator=(const FriendMediaStore&) = delete;

    // "friend_media" in the user's root folder.
    static QString rootFor(const QString& userId);
    const QString& root() const;

    Task<QString> originalFile(FriendMediaSource source);
    Task<QString> saveOriginal(FriendMediaSource source, QByteArray bytes);
    Task<std::optional<QString>> preview(FriendMediaSource source);
    Task<qint64> chatOriginalBytes();
    Task<QString> favoriteFile(UrlResolver resolver, QString key, std::optional<QString> legacyUrl = std::nullopt);
    Task<QString> saveFavorite(QString key, QByteArray bytes);
    Task<void> deleteFavorite(QString key);
    Task<void> clearChatOriginals(std::vector<FriendMediaSource> sources, Evict evict);
    // Later downloads fail; the files stay.
    void dispose();

    // Whether the address is one this store would fetch.
    bool isStorageUrl(const QUrl& url) const;

    // What outlives the store while its downloads and saves finish.
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The total of the chat originals, loaded once; 0 without a store.
class FriendMediaBytesNotifier : public AsyncNotifier<qint64> {
public:
    explicit FriendMediaBytesNotifier(std::shared_ptr<FriendMediaStore> store);

private:
    Task<void> load(std::shared_ptr<FriendMediaStore> store);
    TaskScope scope_;
};

// What a bubble shows for one medium, loaded once; none without a store.
class FriendMediaPreviewNotifier : public AsyncNotifier<std::optional<QString>> {
public:
    FriendMediaPreviewNotifier(std::shared_ptr<FriendMediaStore> store, FriendMediaSource source);

private:
    Task<void> load(std::shared_ptr<FriendMediaStore> store, FriendMediaSource source);
    TaskScope scope_;
};

} // namespace tallisk
