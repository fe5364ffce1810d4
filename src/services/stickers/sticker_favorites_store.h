#pragma once

#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;
class WatchedQuery;

extern const char kStickerFavoritesTable[]; // "fc_chat_sticker_favorites"
extern const char kFriendAttachmentsBucket[]; // "friend-attachments"

// One local mirror row of the favourites table.
struct StickerRow {
    QString id;
    QString entityJson;
    QDateTime createdAt;
};

// The user's live favourite rows, told again after every change of the table.
class StickerRowsWatch : public QObject {
    Q_OBJECT
public:
    const QList<StickerRow>& rows() const { return rows_; }
    bool loaded() const { return loaded_; }
    void publish(QList<StickerRow> rows);

Q_SIGNALS:
    void rowsChanged();
    void failed(const QString& message);

private:
    QList<StickerRow> rows_;
    bool loaded_ = false;
};

// Where favourites live: the local generic rows, the sync pushes and pulls, the attachment
// bucket and the on-disk media cache.
class StickerFavoritesStore {
public:
    virtual ~StickerFavoritesStore() = default;
    virtual Task<QList<StickerRow>> listRows(QString userId) = 0;
    virtual Task<std::unique_ptr<StickerRowsWatch>> watchRows(QString userId) = 0;
    // Inserts or replaces the row, clearing any deletion time.
    virtual Task<void> upsertRow(QString id, QString userId, QString entityJson, QDateTime createdAt) = 0;
    virtual Task<void> softDeleteRow(QString id, QDateTime at) = 0;
    virtual Task<void> pushUpsert(Json row) = 0;
    // `at`: when the delete was made (softDeleteRow's time).
    virtual Task<void> pushDelete(QString id, QDateTime at) = 0;
    virtual Task<void> pullTable() = 0;
    // Uploads under objectPath and gives the stored object's path.
    virtual Task<QString> uploadBytes(QByteArray bytes, QString mimeType, QString objectPath) = 0;
    virtual bool hasMediaCache() const = 0;
    virtual Task<void> cacheFavorite(QString objectPath, QByteArray bytes) = 0;
    virtual Task<void> deleteCachedFavorite(QString objectPath) = 0;
    // The cached image of a favourite, fetched once through a fresh download address; none
    // without a media cache.
    virtual Task<std::optional<QString>> favoriteFile(QString objectPath) = 0;
};

// A favourite's image can no longer be had: being deleted, refused or gone on the server.
class StickerMediaUnavailable : public Error {
public:
    StickerMediaUnavailable();
};

// The favourites folder of the user's friend media: "favorites/<sha256 of the object path>"
// under the root. Concurrent lookups of one favourite share one download.
class StickerMediaCache {
public:
    using Downloader = std::function<Task<QByteArray>(QString url)>;
    using UrlResolver = std::function<Task<QString>()>;

    StickerMediaCache(QString root, Downloader download);
    // "friend_media" in the user's root folder.
    static QString rootFor(const QString& userId);

    QString pathFor(const QString& key) const;
    Task<QString> saveFavorite(QString key, QByteArray bytes);
    Task<QString> favoriteFile(UrlResolver resolver, QString key);
    Task<void> deleteFavorite(QString key);

private:
    struct State;
    QString root_;
    Downloader download_;
    std::shared_ptr<State> state_;
};

// GET of a download address through the backend client: 30 s at most; 400, 401, 403, 404 and
// 410 mean the object is gone.
StickerMediaCache::Downloader backendDownloader(BackendClient* client);

// The store over the user's local database, the generic sync service, the attachment bucket of
// the backend and the media cache (optional).
class SyncedStickerFavoritesStore final : public StickerFavoritesStore {
public:
    SyncedStickerFavoritesStore(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, BackendClient* client,
                                std::shared_ptr<StickerMediaCache> cache);

    Task<QList<StickerRow>> listRows(QString userId) override;
    Task<std::unique_ptr<StickerRowsWatch>> watchRows(QString userId) override;
    Task<void> upsertRow(QString id, QString userId, QString entityJson, QDateTime createdAt) override;
    Task<void> softDeleteRow(QString id, QDateTime at) override;
    Task<void> pushUpsert(Json row) override;
    Task<void> pushDelete(QString id, QDateTime at) override;
    Task<void> pullTable() override;
    Task<QString> uploadBytes(QByteArray bytes, QString mimeType, QString objectPath) override;
    bool hasMediaCache() const override { return cache_ != nullptr; }
    Task<void> cacheFavorite(QString objectPath, QByteArray bytes) override;
    Task<void> deleteCachedFavorite(QString objectPath) override;
    Task<std::optional<QString>> favoriteFile(QString objectPath) override;

private:
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    BackendClient* client_;
    std::shared_ptr<StickerMediaCache> cache_;
};

} // namespace tallisk
