/*
 * Holds the messages between friends: stores them, marks or deletes single ones, clears a
 * conversation and watches either one conversation or everything a user sent or received. Both
 * watches share one sort order, and clearing a conversation selects its rows with the same
 * condition as watching it, so the two agree on what belongs to it.
 */
#include "services/sync/stores/friend_message_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

namespace {
// Appended straight after a condition, hence the leading space. Later columns break ties: of two
// messages with equal created_at, user_seq 5 comes before 7, and one marked failed (-2) before
// both.
const QString messageOrder = QStringLiteral(" ORDER BY created_at ASC, user_seq ASC, id ASC");
// Takes four parameters, the pair in one direction and then in the other. The OR has no outer
// parentheses, so a further AND appended to it would bind to the second half alone.
const QString betweenTwo =
    QStringLiteral("(sender_id = ? AND receiver_id = ?) OR (sender_id = ? AND receiver_id = ?)");
} // namespace

Task<void> FriendMessageStore::upsertFriendMessage(LocalRowValues row)
{
    return db_.upsertAndNotify(LocalSchema::localFriendMessages(), std::move(row), {});
}

Task<qint64> FriendMessageStore::insertLocalFriendMessage(LocalRowValues row)
{
    validateRowValues(LocalSchema::localFriendMessages(), row, true);
    auto work = db_.run([row = std::move(row)](SqlConnection& c) {
        // The row id is read in the same work item, right after the insert on the same connection,
        // because it refers to the latest insert there.
        localdb::insertOrReplace(c, LocalSchema::localFriendMessages(), row);
        return c.lastInsertRowId();
    });
    co_return co_await std::move(work);
}

Task<qint64> FriendMessageStore::markFriendMessageFailed(QString messageId)
{
    auto work = db_.run([messageId = std::move(messageId)](SqlConnection& c) {
        // The message stays in the table and keeps its text and created_at; user_seq alone
        // changes, which can shift it among messages of the same time.
        return c.execute(QStringLiteral("UPDATE local_friend_messages SET user_seq = -2 WHERE id = ?"), {messageId});
    });
    co_return co_await std::move(work);
}

Task<qint64> FriendMessageStore::deleteLocalFriendMessage(QString messageId)
{
    auto work = db_.run([messageId = std::move(messageId)](SqlConnection& c) {
        return c.execute(QStringLiteral("DELETE FROM local_friend_messages WHERE id = ?"), {messageId});
    });
    co_return co_await std::move(work);
}

Task<std::optional<LocalFriendMessage>> FriendMessageStore::getFriendMessageById(QString messageId)
{
    auto work = db_.run([messageId = std::move(messageId)](SqlConnection& c) {
        return localdb::mapOne<LocalFriendMessage>(
            c.queryOne(QStringLiteral("SELECT * FROM local_friend_messages WHERE id = ?"), {messageId}));
    });
    co_return co_await std::move(work);
}

Task<qint64> FriendMessageStore::clearFriendConversation(QString friendId, QString userId)
{
    auto work = db_.run([friendId = std::move(friendId), userId = std::move(userId)](SqlConnection& c) {
        // For user U and friend F the parameters are U, F, F, U, so messages go in both
        // directions, whoever sent them.
        return c.execute(QStringLiteral("DELETE FROM local_friend_messages WHERE ") + betweenTwo, {userId, friendId, friendId, userId});
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> FriendMessageStore::watchFriendMessages(QString a, QString b)
{
    // Swapping a and b selects the same rows, as both directions are matched.
    return db_.watch(QStringLiteral("SELECT * FROM local_friend_messages WHERE ") + betweenTwo + messageOrder, {a, b, b, a},
                     QStringLiteral("local_friend_messages"));
}

Task<std::unique_ptr<WatchedQuery>> FriendMessageStore::watchAllFriendMessages(QString userId)
{
    return db_.watch(QStringLiteral("SELECT * FROM local_friend_messages WHERE sender_id = ? OR receiver_id = ?") + messageOrder,
                     {userId, userId}, QStringLiteral("local_friend_messages"));
}

} // namespace tallisk
