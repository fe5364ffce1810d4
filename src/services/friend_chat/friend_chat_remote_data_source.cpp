/*
 * Turns friend chat calls into backend queries, a search function call and storage requests, and
 * turns the answers into typed rows. Each request takes its client from client(), which throws
 * once the client is gone, then awaits the answer and parses it whole. Nothing is caught here, so
 * the caller decides whether to retry. The pulls depend on the caller passing the sequence of the
 * last row it stored as the next cursor.
 */
#include "services/friend_chat/friend_chat_remote_data_source.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_storage.h"

#include <stdexcept>

namespace tallisk {

namespace {

// One unreadable row throws away the whole list. The caller then gets no partial page, and so does
// not move its cursor past a row that was not read.
template <typename Row>
std::vector<Row> readRows(const Json& rows, const char* what)
{
    if (!rows.is_array())
        throw FriendRowFormatError(std::string(what) + " answer is not a list");
    std::vector<Row> out;
    out.reserve(rows.size());
    for (const Json& r : rows)
        out.push_back(Row::fromJson(r));
    return out;
}

} // namespace

FriendChatRemoteDataSourceSupabase::FriendChatRemoteDataSourceSupabase(BackendClient* client) : client_(client) {}

// The QPointer turns null when the client is destroyed, so ask again for each request and do not
// hold the reference across a co_await.
BackendClient& FriendChatRemoteDataSourceSupabase::client() const
{
    if (!client_)
        throw std::runtime_error("the account's backend client has closed");
    return *client_;
}

// The arguments are taken by value because the coroutine may resume after the caller's own strings
// are gone.
Task<std::vector<RemoteFriendshipRow>> FriendChatRemoteDataSourceSupabase::pullFriendshipsSince(qint64 cursor, int pageSize, QString userId)
{
    BackendQuery q = client().from(QStringLiteral("fc_friendships"));
    // Strictly greater: the row at the cursor is already stored and does not come again.
    q.select().eq(QStringLiteral("user_id"), userId.toStdString()).gt(QStringLiteral("user_seq"), cursor);
    // The order makes the limit work as paging. With cursor 10, a page size of 2 and rows 11, 12
    // and 13, this answers 11 and 12, and the next call starts above 12. Unordered, a page could
    // end on 13 and row 11 would be skipped.
    q.order(QStringLiteral("user_seq")).limit(pageSize);
    const Json rows = co_await q.execute();
    co_return readRows<RemoteFriendshipRow>(rows, "fc_friendships");
}

Task<std::vector<RemoteFriendMessageRow>> FriendChatRemoteDataSourceSupabase::pullMessagesSince(qint64 cursor, int pageSize, QString userId)
{
    // The id is joined into a filter text in which commas part the conditions, so it is put
    // through filterText first. The two conditions are alternatives, while the sequence bound
    // applies to both.
    const QString who = BackendQuery::filterText(userId.toStdString());
    BackendQuery q = client().from(QStringLiteral("fc_chat_messages"));
    q.select().orGroup(QStringLiteral("sender_id.eq.") + who + QStringLiteral(",receiver_id.eq.") + who).gt(QStringLiteral("user_seq"), cursor);
    q.order(QStringLiteral("user_seq")).limit(pageSize);
    const Json rows = co_await q.execute();
    co_return readRows<RemoteFriendMessageRow>(rows, "fc_chat_messages");
}

Task<RemoteFriendMessageRow> FriendChatRemoteDataSourceSupabase::insertMessage(QString content, QString msgType, Json payload,
                                                                               QString receiverId, QString senderId, QString clientId)
{
    // A payload that is not an object is sent as an empty one, since the answer's parser refuses a
    // list there.
    Json body{{"sender_id", senderId.toStdString()},
              {"receiver_id", receiverId.toStdString()},
              {"msg_type", msgType.toStdString()},
              {"content", content.toStdString()},
              {"payload", payload.is_object() ? payload : Json::object()},
              {"client_id", clientId.toStdString()}};
    BackendQuery q = client().from(QStringLiteral("fc_chat_messages"));
    // The pair named here decides what counts as the same message, so a retry must bring the
    // client id of the first attempt. single() makes the answer one object, which is parsed
    // without readRows.
    q.upsert(body, QStringLiteral("sender_id,client_id")).select().single();
    const Json row = co_await q.execute();
    co_return RemoteFriendMessageRow::fromJson(row);
}

Task<RemoteFriendshipRow> FriendChatRemoteDataSourceSupabase::upsertFriendship(std::optional<QString> alias, QString friendId,
                                                                               std::optional<Json> remarkInfo, QString status, QString userId)
{
    // The alias key is always in the body, as null when there is none, and so overwrites. The
    // remark key is added only when given, which leaves the stored column alone.
    Json body{{"user_id", userId.toStdString()},
              {"friend_id", friendId.toStdString()},
              {"status", status.toStdString()},
              {"alias", alias ? Json(alias->toStdString()) : Json(nullptr)}};
    if (remarkInfo)
        body["remark_info"] = *remarkInfo;
    BackendQuery q = client().from(QStringLiteral("fc_friendships"));
    q.upsert(body).select().single();
    const Json row = co_await q.execute();
    co_return RemoteFriendshipRow::fromJson(row);
}

Task<std::vector<RemoteUserRow>> FriendChatRemoteDataSourceSupabase::searchUsers(QString query)
{
    // A blank query returns before client() is called, so it succeeds even after the client has
    // closed.
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        co_return std::vector<RemoteUserRow>{};
    Json args{{"p_query", trimmed.toStdString()}};
    const Json rows = co_await client().rpc(QStringLiteral("search_users_by_query"), std::move(args));
    co_return readRows<RemoteUserRow>(rows, "search_users_by_query");
}

FriendAttachmentRemoteDataSourceSupabase::FriendAttachmentRemoteDataSourceSupabase(BackendClient* client) : client_(client) {}

BackendClient& FriendAttachmentRemoteDataSourceSupabase::client() const
{
    if (!client_)
        throw std::runtime_error("the account's backend client has closed");
    return *client_;
}

// The URL is asked for only after the upload succeeded. As upsert is off, each upload needs an
// object path of its own.
Task<FriendAttachmentUploadResult> FriendAttachmentRemoteDataSourceSupabase::uploadBytesAndSign(QByteArray bytes, QString contentType,
                                                                                               QString objectPath, int expiresInSeconds)
{
    BackendBucket bucket = client().storage(kBucket);
    StorageUploadOptions options;
    options.contentType = contentType;
    options.cacheControl = QStringLiteral("3600");
    options.upsert = false;
    co_await bucket.upload(objectPath, std::move(bytes), options);
    // Every upload is signed for the full lifetime, whatever the caller asked.
    (void)expiresInSeconds;
    // The lifetime is 1209600 seconds, which is 14 days of 86400.
    const QString url = co_await bucket.createSignedUrl(objectPath, kSignedUrlSeconds);
    co_return FriendAttachmentUploadResult{objectPath, url};
}

// Here the caller's lifetime is passed on as given, unlike after an upload.
Task<QString> FriendAttachmentRemoteDataSourceSupabase::createSignedUrl(QString objectPath, int expiresInSeconds)
{
    BackendBucket bucket = client().storage(kBucket);
    const QString url = co_await bucket.createSignedUrl(objectPath, expiresInSeconds);
    co_return url;
}

} // namespace tallisk
