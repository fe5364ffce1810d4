#pragma once

#include "services/friend_chat/friend_chat_records.h"
#include "services/sync/push_refusal.h"
#include "utils/async/task.h"

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class FriendChatRemoteDataSource;
class LocalDatabase;
struct PendingOp;

// The answer of every friend chat write: stored on the backend and mirrored locally, or
// waiting in the outbox.
enum class FriendChatPushResult { uploaded, queued };
// "FriendChatPushResult.queued"
QString toString(FriendChatPushResult result);

struct FriendChatPullResult {
    std::optional<QString> error;
    int friendships = 0;
    int messages = 0;

    static FriendChatPullResult ok(int friendships, int messages) { return {std::nullopt, friendships, messages}; }
    static FriendChatPullResult failure(QString error) { return {std::move(error), 0, 0}; }
    bool operator==(const FriendChatPullResult&) const = default;
    QString toString() const;
};

// Moves the signed-in user's friendships and messages between the backend and local.db:
// pulls above the stored cursors, pushes one write at once (queued in the outbox when that
// fails) and drains the queued writes. All progress lives in the database.
class FriendChatSyncService {
public:
    static inline const QString kFriendshipCursor = QStringLiteral("fc_friendships");
    static inline const QString kMessageCursor = QStringLiteral("fc_chat_messages");
    static inline const QString kFriendshipOp = QStringLiteral("friendship_upsert");
    static inline const QString kMessageOp = QStringLiteral("friend_message_insert");

    FriendChatSyncService(QString userId, std::shared_ptr<LocalDatabase> db, std::shared_ptr<FriendChatRemoteDataSource> remote);

    const QString& userId() const { return userId_; }
    LocalDatabase& database() { return *db_; }

    // Never fails: an error ends the pull with its text; pages applied before it stay.
    Task<FriendChatPullResult> pull();
    // clientId is the message's own id on the sender's side (the sending row's id); a new one
    // when empty. It goes with every retry, so the backend stores the message once.
    Task<FriendChatPushResult> pushMessageInsert(QString content, QString msgType, Json payload, QString receiverId, QString clientId = {});
    // A remark is laid over the stored one key by key (and over a remark still queued for the
    // friend), so a write of some keys keeps the others.
    Task<FriendChatPushResult> pushFriendshipUpsert(QString friendId, QString status, std::optional<QString> alias = std::nullopt,
                                                    std::optional<Json> remarkInfo = std::nullopt);
    // The number of operations sent, or dropped because the backend refused them for good.
    Task<int> drainPending();
    // Told of each queued write the backend did not take and not for an outage.
    void setRefusalNotice(PushRefusalNotice notice) { refusalNotice_ = std::move(notice); }
    Task<std::vector<RemoteUserRow>> searchUsers(QString query);

private:
    Task<int> pullFriendships();
    Task<int> pullMessages();
    Task<void> storeFriendship(RemoteFriendshipRow row);
    Task<void> storeMessage(RemoteFriendMessageRow row);
    Task<Json> remarkOverStored(const QString& friendId, const Json& written);
    Task<bool> drainOne(const PendingOp& op);

    QString userId_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<FriendChatRemoteDataSource> remote_;
    PushRefusalNotice refusalNotice_;
};

} // namespace tallisk
