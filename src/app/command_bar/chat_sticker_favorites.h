#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

extern const char kStickerFavoritesTable[]; // "fc_chat_sticker_favorites"

struct ChatStickerFavorite {
    QString id;
    QString objectPath;
    QString signedUrl;
    QString mimeType;
    std::optional<QString> contentHash;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> sizeBytes;
    QDateTime sortAt;
    QDateTime createdAt;
    bool operator==(const ChatStickerFavorite&) const = default;
};

enum class ChatStickerAddResult { added, deduped };

// One local mirror row of the favourites table.
struct StickerRow {
    QString id;
    QString entityJson;
    QDateTime createdAt;
};

// Where favourites live: the local generic rows, the sync pushes and pulls, the attachment
// bucket and the on-disk media cache. The composition root fills it from the user's services.
class StickerFavoritesStore {
public:
    virtual ~StickerFavoritesStore() = default;
    virtual Task<QList<StickerRow>> listRows(QString userId) = 0;
    // Inserts or replaces the row, clearing any deletion time.
    virtual Task<void> upsertRow(QString id, QString userId, QString entityJson, QDateTime createdAt) = 0;
    virtual Task<void> softDeleteRow(QString id, QDateTime at) = 0;
    virtual Task<void> pushUpsert(Json row) = 0;
    virtual Task<void> pushDelete(QString id) = 0;
    virtual Task<void> pullTable() = 0;
    // Uploads under objectPath and gives the stored object's path.
    virtual Task<QString> uploadBytes(QByteArray bytes, QString mimeType, QString objectPath) = 0;
    virtual bool hasMediaCache() const = 0;
    virtual Task<void> cacheFavorite(QString objectPath, QByteArray bytes) = 0;
    virtual Task<void> deleteCachedFavorite(QString objectPath) = 0;
};

// Bad rows are skipped; newest sort time first, ties by creation time.
QList<ChatStickerFavorite> decodeStickerRows(const QList<StickerRow>& rows);
// "gif", "png", "jpg", "jpeg" or "webp" from a file name; none for anything else.
std::optional<QString> stickerExtension(const QString& fileName);

class ChatStickerFavoritesController {
public:
    static constexpr qint64 kWarmupIntervalMs = 10 * 60 * 1000;

    ChatStickerFavoritesController(QString userId, StickerFavoritesStore& store,
                                   std::function<QDateTime()> clock = [] { return QDateTime::currentDateTimeUtc(); });

    Task<QList<ChatStickerFavorite>> favorites();
    Task<ChatStickerAddResult> addSticker(QByteArray bytes, QString extension);
    Task<void> moveToFront(ChatStickerFavorite favorite);
    Task<void> deleteSticker(ChatStickerFavorite favorite);
    Task<void> warmupIfNeeded();

    Json payloadFor(const ChatStickerFavorite& favorite, const QDateTime& sortAt, const QDateTime& updatedAt) const;

private:
    QString userId_;
    StickerFavoritesStore& store_;
    std::function<QDateTime()> clock_;
    std::optional<QDateTime> lastWarmup_;
    bool warming_ = false;
};

// The composer's add-from-file step after the pick: the toast text it ends with.
Task<QString> addStickerFromFile(ChatStickerFavoritesController* controller, QString fileName, QByteArray bytes);

} // namespace tallisk
