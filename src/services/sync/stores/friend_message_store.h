#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>

namespace tallisk {

// Friend-chat messages (local_friend_messages). A message not yet sent has user_seq -1, one
// that failed to send -2. The counts returned are the rows changed.
class FriendMessageStore {
public:
    explicit FriendMessageStore(LocalDbHandle& db) : db_(db) {}

    Task<void> upsertFriendMessage(LocalRowValues row);
    // Replaces a message with the same id; returns its row id.
    Task<qint64> insertLocalFriendMessage(LocalRowValues row);
    Task<qint64> markFriendMessageFailed(QString messageId);
    Task<qint64> deleteLocalFriendMessage(QString messageId);
    Task<std::optional<LocalFriendMessage>> getFriendMessageById(QString messageId);
    // Both directions between the two users.
    Task<qint64> clearFriendConversation(QString friendId, QString userId);
    // The conversation between a and b (either way round), oldest first.
    Task<std::unique_ptr<WatchedQuery>> watchFriendMessages(QString a, QString b);
    Task<std::unique_ptr<WatchedQuery>> watchAllFriendMessages(QString userId);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
