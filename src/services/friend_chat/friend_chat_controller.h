#pragma once

#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/json.h"
#include "utils/state/notifier.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class Clock;
class FriendAttachmentRemoteDataSource;
class FriendChatSyncService;
class FriendMediaStore;
class LocalDatabase;

struct FriendChatControllerState {
    // A text or sticker is being sent.
    bool sending = false;
    // A photo or audio clip is being sent.
    bool uploadingMedia = false;
    std::optional<QString> error;

    bool operator==(const FriendChatControllerState&) const = default;
    FriendChatControllerState copyWith(std::optional<bool> sending = std::nullopt, std::optional<bool> uploadingMedia = std::nullopt,
                                       std::optional<QString> error = std::nullopt, bool clearError = false) const;
};

// One conversation's sends, local first: a sending row at once, media to the attachment
// bucket, the insert through the sync service, then the row delivered or failed. Failures
// show only in the state.
class FriendChatController : public Notifier<FriendChatControllerState> {
public:
    struct Services {
        QString friendId;
        std::optional<QString> userId;
        std::shared_ptr<LocalDatabase> database;
        std::shared_ptr<FriendChatSyncService> sync;
        std::shared_ptr<FriendAttachmentRemoteDataSource> attachments;
        std::shared_ptr<FriendMediaStore> media;
        const Clock* clock = nullptr;
    };

    explicit FriendChatController(Services services);
    ~FriendChatController() override;

    const QString& friendId() const { return services_.friendId; }

    Task<void> sendText(QString text);
    // JPEG bytes the caller compressed; localPath is "" for clipboard bytes.
    Task<void> sendImageBytes(QByteArray jpeg, std::optional<int> height, std::optional<int> width, QString localPath);
    Task<void> sendAudioFile(int durationSeconds, QString path);
    Task<void> sendSticker(std::optional<int> height, QString mimeType, QString objectPath, qint64 sizeBytes, std::optional<int> width);
    // Only the user's own failed rows are sent again.
    Task<void> resendMessage(QString messageId);
    // The new call's channel id; none without a user, a database or a sync service.
    Task<std::optional<QString>> startCall();
    Task<void> sendRtcSignal(QString action, QString callType, QString channelId, QString content);

private:
    bool ready() const;
    bool mediaEnabled() const;
    QDateTime now() const;
    QString newObjectPath(const QString& extension) const;
    Task<void> insertSending(QString id, QString msgType, QString content, Json payload);
    // True once the backend has the message.
    Task<bool> pushAndFinalize(QString id, QString msgType, QString content, Json payload);
    Task<void> markFailed(QString id, QString error);
    void fail(const QString& error);

    Services services_;
    TaskScope scope_;
};

} // namespace tallisk
