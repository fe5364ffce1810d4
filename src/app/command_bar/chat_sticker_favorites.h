#pragma once

#include "services/stickers/sticker_favorites_store.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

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

// A favourite chosen in the composer, as the host's sticker callback gets it.
struct CommandBarSticker {
    QString id;
    QString objectPath;
    QString signedUrl;
    QString mimeType;
    std::optional<qint64> width;
    std::optional<qint64> height;
    std::optional<qint64> sizeBytes;
    static CommandBarSticker from(const ChatStickerFavorite& favorite);
    bool operator==(const CommandBarSticker&) const = default;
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
    // Keeps the store as long as the controller.
    ChatStickerFavoritesController(QString userId, std::shared_ptr<StickerFavoritesStore> store);

    const QString& userId() const { return userId_; }

    Task<QList<ChatStickerFavorite>> favorites();
    // The user's rows, told again on every change; decode them with decodeStickerRows.
    Task<std::unique_ptr<StickerRowsWatch>> watchFavorites();
    // The favourite's image on disk; none without a media cache.
    Task<std::optional<QString>> localFile(QString objectPath);
    Task<ChatStickerAddResult> addSticker(QByteArray bytes, QString extension);
    Task<void> moveToFront(ChatStickerFavorite favorite);
    Task<void> deleteSticker(ChatStickerFavorite favorite);
    Task<void> warmupIfNeeded();

    Json payloadFor(const ChatStickerFavorite& favorite, const QDateTime& sortAt, const QDateTime& updatedAt) const;

private:
    QString userId_;
    std::shared_ptr<StickerFavoritesStore> ownedStore_;
    StickerFavoritesStore& store_;
    std::function<QDateTime()> clock_;
    std::optional<QDateTime> lastWarmup_;
    bool warming_ = false;
};

// The composer's add-from-file step after the pick: the toast text it ends with.
Task<QString> addStickerFromFile(ChatStickerFavoritesController* controller, QString fileName, QByteArray bytes);
// Whether that text tells of a success (added, or already saved).
bool isStickerAddSuccess(const QString& message);

} // namespace tallisk
