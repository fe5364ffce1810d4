#include "services/friend_chat/friend_chat_sync_service.h"

#include "platform/backend/backend_error.h"
#include "platform/backend/backend_limits.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/friend_chat/friend_message_kinds.h"
#include "services/friend_chat/friend_remark_info.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_schema.h"
#include "utils/error.h"

#include <QtCore/QUuid>

namespace tallisk {

namespace {

LocalRowValues messageValues(const RemoteFriendMessageRow& row)
{
    return LocalFriendMessage{row.id, row.senderId, row.receiverId, row.msgType, row.content, toJsonText(row.payload), row.userSeq, row.createdAt}
        .values();
}

// What the user knows a queued write by: the message's text, the friend's alias.
QString itemNameOf(const PendingOp& op)
{
    const std::optional<Json> body = tryParseJson(op.payloadJson.toUtf8());
    if (!body || !body->is_object())
        return {};
    return jsonOptString(*body, op.kind == FriendChatSyncService::kMessageOp ? "content" : "alias").value_or(QString());
}

// A queued message written before client ids: one derived from the operation, so its retries
// still meet one stored row.
QString clientIdForOp(const QString& userId, const PendingOp& op)
{
    static const QUuid ns = QUuid::fromString(QStringLiteral("{5b0f7d2e-3c51-4c8e-9a57-1f6e2b9a4d10}"));
    return QUuid::createUuidV5(ns, QStringLiteral("%1/%2/%3").arg(userId).arg(op.id).arg(op.queuedAt.toMSecsSinceEpoch()))
        .toString(QUuid::WithoutBraces);
}

// The user's own undelivered row that a delivered backend row stands for.
void dropDeliveredSendingRow(SqlConnection& c, const QString& userId, const RemoteFriendMessageRow& row)
{
    if (!row.clientId || *row.clientId == row.id || row.senderId != userId)
        return;
    c.execute(QStringLiteral("DELETE FROM local_friend_messages WHERE id = ? AND sender_id = ? AND user_seq < 0"), {*row.clientId, userId});
}

// The outbox form of a friendship write that replaces the friend's waiting one.
QString queuedFriendshipBody(const std::vector<PendingOp>& waiting, const QString& friendId, const QString& status,
                             const std::optional<QString>& alias, const std::optional<Json>& remarkInfo)
{
    std::optional<Json> remark;
    for (const PendingOp& op : waiting) {
        if (op.rowId != friendId)
            continue;
        const std::optional<Json> earlier = tryParseJson(op.payloadJson.toUtf8());
        if (earlier && earlier->is_object())
            if (const auto r = earlier->find("remark_info"); r != earlier->end() && r->is_object())
                remark = mergeFriendRemark(remark.value_or(Json::object()), *r);
    }
    if (remarkInfo)
        remark = mergeFriendRemark(remark.value_or(Json::object()), *remarkInfo);
    Json body{{"status", status.toStdString()}, {"alias", alias ? Json(alias->toStdString()) : Json(nullptr)}};
    if (remark)
        body["remark_info"] = *remark;
    return toJsonText(body);
}

QString queuedMessageBody(const QString& msgType, const QString& content, const Json& payload, const QString& clientId)
{
    return toJsonText(Json{{"msg_type", msgType.toStdString()}, {"content", content.toStdString()}, {"payload", payload}, {"client_id", clientId.toStdString()}});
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
            co_await remote_->pullMessagesSince(cursor, kFriendMessagePageRows, userId_);
        if (page.empty())
            break;
        std::vector<RemoteFriendMessageRow> rows;
        for (const RemoteFriendMessageRow& row : page) {
            // A row between two other users has no place in this user's conversations, and a
            // backend row never stands for an undelivered one (those may name local files).
            if ((row.senderId == userId_ || row.receiverId == userId_) && row.userSeq > 0)
                rows.push_back(row);
        }
        co_await db_->ensureOpen();
        auto batch = db_->database().transaction([rows = std::move(rows), user = userId_](SqlConnection& c) {
            for (const RemoteFriendMessageRow& r : rows) {
                // A delivered message is kept as it first arrived: a later version of the same
                // row (its text, its date or its parties changed) is no message of its kind.
                if (c.queryOne(QStringLiteral("SELECT 1 AS held FROM local_friend_messages WHERE id = ? AND user_seq > 0"), {r.id}))
                    continue;
                LocalDatabase::insertOrReplace(c, LocalSchema::localFriendMessages(), messageValues(r));
                dropDeliveredSendingRow(c, user, r);
            }
        });
        co_await std::move(batch);
        db_->database().notifyTablesChanged({LocalSchema::localFriendMessages().name});
        // Never backwards: a page that ends below the cursor would be fetched again forever.
        co_await db_->cursors().writeCursor(userId_, kMessageCursor, std::max(cursor, page.back().userSeq));
        received += int(page.size());
        if (int(page.size()) < kFriendMessagePageRows)
            break;
    }
    co_return received;
}

Task<void> FriendChatSyncService::storeFriendship(RemoteFriendshipRow row)
{
    co_await db_->friendships().upsertFriendshipFromSync(row.userId, row.friendId, row.status, row.alias, toJsonText(row.remarkInfo), row.userSeq,
                                                         row.mtime);
}

// The delivered row replaces the sending or failed row it stands for in one write, so the
// conversation never shows the message twice.
Task<void> FriendChatSyncService::storeMessage(RemoteFriendMessageRow row)
{
    co_await db_->ensureOpen();
    auto write = db_->database().transaction([row = std::move(row), user = userId_](SqlConnection& c) {
        LocalDatabase::upsert(c, LocalSchema::localFriendMessages(), messageValues(row));
        dropDeliveredSendingRow(c, user, row);
    });
    co_await std::move(write);
    db_->database().notifyTablesChanged({LocalSchema::localFriendMessages().name});
}

Task<Json> FriendChatSyncService::remarkOverStored(const QString& friendId, const Json& written)
{
    const std::optional<LocalFriendship> local = co_await db_->friendships().getFriendship(friendId, userId_);
    co_return mergeFriendRemark(local ? parseFriendRemarkInfo(local->remarkInfo) : Json::object(), written);
}

Task<FriendChatPushResult> FriendChatSyncService::pushMessageInsert(QString content, QString msgType, Json payload, QString receiverId,
                                                                    QString clientId)
{
    if (!payload.is_object())
        payload = Json::object();
    if (clientId.isEmpty())
        clientId = newFriendUuid();
    // Queued before it is sent and removed once the backend has it: a kill or a lost reply in
    // between leaves it for the drain, and its client id makes a second send the same message.
    PendingOpInput op{userId_, kMessageOp, receiverId, queuedMessageBody(msgType, content, payload, clientId), QDateTime::currentDateTimeUtc()};
    const qint64 opId = co_await db_->pendingOps().enqueue(std::move(op));
    bool stored = false;
    try {
        RemoteFriendMessageRow row = co_await remote_->insertMessage(content, msgType, payload, receiverId, userId_, clientId);
        co_await storeMessage(std::move(row));
        stored = true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // It waits in the outbox; the caller's sending row shows the failure.
    }
    if (!stored)
        co_return FriendChatPushResult::queued;
    co_await db_->pendingOps().deletePending(opId);
    co_return FriendChatPushResult::uploaded;
}

Task<FriendChatPushResult> FriendChatSyncService::pushFriendshipUpsert(QString friendId, QString status, std::optional<QString> alias,
                                                                       std::optional<Json> remarkInfo)
{
    if (remarkInfo && !remarkInfo->is_object())
        remarkInfo = Json::object();
    // Queued first, over the friend's earlier write still waiting there (it takes over the keys
    // of a remark in it, so neither write's keys are lost), then that queued write is sent: a
    // kill or a lost reply leaves it for the drain.
    QSet<QString> kinds{kFriendshipOp};
    const std::vector<PendingOp> waiting = co_await db_->pendingOps().readPendingForKinds(userId_, std::move(kinds));
    PendingOp queued;
    queued.userId = userId_;
    queued.kind = kFriendshipOp;
    queued.rowId = friendId;
    queued.payloadJson = queuedFriendshipBody(waiting, friendId, status, alias, remarkInfo);
    queued.queuedAt = QDateTime::currentDateTimeUtc();
    PendingOpInput op{userId_, kFriendshipOp, friendId, queued.payloadJson, queued.queuedAt};
    queued.id = co_await db_->pendingOps().enqueue(std::move(op), true);
    bool stored = false;
    try {
        co_await drainOne(queued);
        stored = true;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
    }
    co_return stored ? FriendChatPushResult::uploaded : FriendChatPushResult::queued;
}

Task<int> FriendChatSyncService::drainPending()
{
    QSet<QString> kinds{kFriendshipOp, kMessageOp};
    const std::vector<PendingOp> ops = co_await db_->pendingOps().readPendingForKinds(userId_, std::move(kinds));
    int done = 0;
    for (const PendingOp& op : ops) {
        std::exception_ptr failure;
        try {
            co_await drainOne(op);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            ++done;
            continue;
        }
        FailedSend send{op.id, userId_, op.kind, op.rowId, itemNameOf(op), "drain", true};
        if (const auto refused = co_await settleFailedSend(db_->pendingOps(), failure, std::move(send), refusalNotice_); refused && refused->leftOutbox())
            ++done;
    }
    co_return done;
}

// Sends one operation and removes it; throws on any failure, which keeps it queued unless the
// backend refused it for good. Every operation is sent: a local row that already shows it may
// be behind the backend (a pull that failed, another device), so only the backend can tell.
Task<bool> FriendChatSyncService::drainOne(const PendingOp& op)
{
    const Json body = parseJson(op.payloadJson);
    if (!body.is_object())
        throw FriendRowFormatError("queued operation is not an object");
    if (op.kind == kFriendshipOp) {
        const auto status = body.find("status");
        const auto alias = body.find("alias");
        if (status == body.end() || !status->is_string() || alias == body.end() || !(alias->is_null() || alias->is_string()))
            throw FriendRowFormatError("queued friendship has no status or alias");
        std::optional<Json> remark;
        if (const auto r = body.find("remark_info"); r != body.end()) {
            if (!r->is_object())
                throw FriendRowFormatError("queued remark is not an object");
            remark = co_await remarkOverStored(op.rowId, *r);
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
        QString clientId = jsonString(body, "client_id");
        if (clientId.isEmpty())
            clientId = clientIdForOp(userId_, op);
        RemoteFriendMessageRow row =
            co_await remote_->insertMessage(content, QString::fromStdString(type->get<std::string>()), payload, op.rowId, userId_, clientId);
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
