#include "services/friend_chat/friend_chat_sync_service.h"

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/sync/local_database.h"
#include "services/sync/local_db_schema.h"

namespace tallisk {

namespace {

LocalRowValues messageValues(const RemoteFriendMessageRow& row)
{
    return LocalFriendMessage{row.id, row.senderId, row.receiverId, row.msgType, row.content, toJsonText(row.payload), row.userSeq, row.createdAt}
        .values();
}

QString aliasText(const std::optional<QString>& alias)
{
    return alias.value_or(QString());
}

// A queued friendship write that the local row (written only from backend rows) already shows
// has nothing left to say.
bool isStaleFriendshipOp(const std::optional<LocalFriendship>& local, const Json& payload)
{
    if (!local)
        return false;
    if (local->status != jsonString(payload, "status"))
        return false;
    if (aliasText(local->alias) != jsonString(payload, "alias"))
        return false;
    const auto remark = payload.find("remark_info");
    if (remark != payload.end() && local->remarkInfo != toJsonText(*remark))
        return false;
    return true;
}

} // namespace

QString toString(FriendChatPushResult result)
{
    return result == FriendChatPushResult::uploaded ? QStringLiteral("FriendChatPushResult.uploaded") : QStringLiteral("FriendChatPushResult.queued");
}

QString FriendChatPullResult::toString() const
{
    if (error)
        return QStringLiteral("FriendChatPullResult(error=%1)").arg(*error);
    return QStringLiteral("FriendChatPullResult(friendships=%1, messages=%2)").arg(friendships).arg(messages);
}

FriendChatSyncService::FriendChatSyncService(QString userId, std::shared_ptr<LocalDatabase> db, std::shared_ptr<FriendChatRemoteDataSource> remote)
    : userId_(std::move(userId)), db_(std::move(db)), remote_(std::move(remote))
{
}

Task<FriendChatPullResult> FriendChatSyncService::pull()
{
    int friendships = 0;
    int messages = 0;
    std::optional<QString> error;
    try {
        friendships = co_await pullFriendships();
        messages = co_await pullMessages();
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (error)
        co_return FriendChatPullResult::failure(*error);
    co_return FriendChatPullResult::ok(friendships, messages);
}

Task<int> FriendChatSyncService::pullFriendships()
{
    int received = 0;
    for (;;) {
        const qint64 cursor = co_await db_->cursors().readCursor(userId_, kFriendshipCursor);
        const std::vector<RemoteFriendshipRow> page =
            co_await remote_->pullFriendshipsSince(cursor, FriendChatRemoteDataSource::kPageSize, userId_);
        if (page.empty())
            break;
        for (const RemoteFriendshipRow& row : page) {
            // Only the user's own rows: another owner's row would speak for someone else.
            if (row.userId == userId_)
                co_await storeFriendship(row);
        }
        co_await db_->cursors().writeCursor(userId_, kFriendshipCursor, page.back().userSeq);
        received += int(page.size());
        if (int(page.size()) < FriendChatRemoteDataSource::kPageSize)
            break;
    }
    co_return received;
}

Task<int> FriendChatSyncService::pullMessages()
{
    int received = 0;
    for (;;) {
        const qint64 cursor = co_await db_->cursors().readCursor(userId_, kMessageCursor);
        const std::vector<RemoteFriendMessageRow> page =
            co_await remote_->pullMessagesSince(cursor, FriendChatRemoteDataSource::kPageSize, userId_);
        if (page.empty())
            break;
        std::vector<LocalRowValues> rows;
        for (const RemoteFriendMessageRow& row : page) {
            // A row between two other users has no place in this user's conversations.
            if (row.senderId == userId_ || row.receiverId == userId_)
                rows.push_back(messageValues(row));
        }
        co_await db_->ensureOpen();
        auto batch = db_->database().transaction([rows = std::move(rows)](SqlConnection& c) {
            for (const LocalRowValues& r : rows)
                LocalDatabase::insertOrReplace(c, LocalSchema::localFriendMessages(), r);
        });
        co_await std::move(batch);
        co_await db_->cursors().writeCursor(userId_, kMessageCursor, page.back().userSeq);
        received += int(page.size());
        if (int(page.size()) < FriendChatRemoteDataSource::kPageSize)
            break;
    }
    co_return received;
}

Task<void> FriendChatSyncService::storeFriendship(RemoteFriendshipRow row)
{
    co_await db_->friendships().upsertFriendshipFromSync(row.userId, row.friendId, row.status, row.alias, toJsonText(row.remarkInfo), row.userSeq,
                                                         row.mtime);
}

Task<void> FriendChatSyncService::storeMessage(RemoteFriendMessageRow row)
{
    co_await db_->friendMessages().upsertFriendMessage(messageValues(row));
}

Task<FriendChatPushResult> FriendChatSyncService::pushMessageInsert(QString content, QString msgType, Json payload, QString receiverId)
{
    if (!payload.is_object())
        payload = Json::object();
    bool stored = false;
    try {
        RemoteFriendMessageRow row = co_await remote_->insertMessage(content, msgType, payload, receiverId, userId_);
        co_await storeMessage(std::move(row));
        stored = true;
    } catch (const std::exception&) {
        // Queued below; the caller's sending row shows the failure.
    }
    if (stored)
        co_return FriendChatPushResult::uploaded;
    Json body{{"msg_type", msgType.toStdString()}, {"content", content.toStdString()}, {"payload", payload}};
    PendingOpInput op{userId_, kMessageOp, receiverId, toJsonText(body), QDateTime::currentDateTimeUtc()};
    co_await db_->pendingOps().enqueue(std::move(op));
    co_return FriendChatPushResult::queued;
}

Task<FriendChatPushResult> FriendChatSyncService::pushFriendshipUpsert(QString friendId, QString status, std::optional<QString> alias,
                                                                       std::optional<Json> remarkInfo)
{
    bool stored = false;
    try {
        RemoteFriendshipRow row = co_await remote_->upsertFriendship(alias, friendId, remarkInfo, status, userId_);
        co_await storeFriendship(std::move(row));
        stored = true;
    } catch (const std::exception&) {
    }
    if (stored)
        co_return FriendChatPushResult::uploaded;
    Json body{{"status", status.toStdString()}, {"alias", alias ? Json(alias->toStdString()) : Json(nullptr)}};
    if (remarkInfo)
        body["remark_info"] = *remarkInfo;
    PendingOpInput op{userId_, kFriendshipOp, friendId, toJsonText(body), QDateTime::currentDateTimeUtc()};
    co_await db_->pendingOps().enqueue(std::move(op), true);
    co_return FriendChatPushResult::queued;
}

Task<int> FriendChatSyncService::drainPending()
{
    QSet<QString> kinds{kFriendshipOp, kMessageOp};
    const std::vector<PendingOp> ops = co_await db_->pendingOps().readPendingForKinds(userId_, std::move(kinds));
    int done = 0;
    for (const PendingOp& op : ops) {
        bool completed = false;
        try {
            completed = co_await drainOne(op);
        } catch (const std::exception&) {
            completed = false;
        }
        if (completed)
            ++done;
        else
            co_await db_->pendingOps().bumpAttempts(op.id);
    }
    co_return done;
}

// True when the operation is done with (sent, or already applied); throws on any failure.
Task<bool> FriendChatSyncService::drainOne(const PendingOp& op)
{
    const Json body = parseJson(op.payloadJson);
    if (!body.is_object())
        throw FriendRowFormatError("queued operation is not an object");
    if (op.kind == kFriendshipOp) {
        const std::optional<LocalFriendship> local = co_await db_->friendships().getFriendship(op.rowId, userId_);
        if (isStaleFriendshipOp(local, body)) {
            co_await db_->pendingOps().deletePending(op.id);
            co_return true;
        }
        const auto status = body.find("status");
        const auto alias = body.find("alias");
        if (status == body.end() || !status->is_string() || alias == body.end() || !(alias->is_null() || alias->is_string()))
            throw FriendRowFormatError("queued friendship has no status or alias");
        std::optional<Json> remark;
        if (const auto r = body.find("remark_info"); r != body.end()) {
            if (!r->is_object())
                throw FriendRowFormatError("queued remark is not an object");
            remark = *r;
        }
        std::optional<QString> aliasValue;
        if (alias->is_string())
            aliasValue = QString::fromStdString(alias->get<std::string>());
        RemoteFriendshipRow row = co_await remote_->upsertFriendship(aliasValue, op.rowId, remark, QString::fromStdString(status->get<std::string>()), userId_);
        co_await storeFriendship(std::move(row));
    } else {
        const auto type = body.find("msg_type");
        if (type == body.end() || !type->is_string())
            throw FriendRowFormatError("queued message has no msg_type");
        QString content;
        if (const auto c = body.find("content"); c != body.end() && !c->is_null()) {
            if (!c->is_string())
                throw FriendRowFormatError("queued message content is not text");
            content = QString::fromStdString(c->get<std::string>());
        }
        Json payload = Json::object();
        if (const auto p = body.find("payload"); p != body.end() && !p->is_null()) {
            if (!p->is_object())
                throw FriendRowFormatError("queued message payload is not an object");
            payload = *p;
        }
        RemoteFriendMessageRow row = co_await remote_->insertMessage(content, QString::fromStdString(type->get<std::string>()), payload, op.rowId, userId_);
        co_await storeMessage(std::move(row));
    }
    co_await db_->pendingOps().deletePending(op.id);
    co_return true;
}

Task<std::vector<RemoteUserRow>> FriendChatSyncService::searchUsers(QString query)
{
    return remote_->searchUsers(std::move(query));
}

} // namespace tallisk
