#pragma once

#include "services/friend_chat/friend_chat_records.h"
#include "utils/async/task.h"

#include <QtCore/QByteArray>
#include <QtCore/QPointer>

#include <vector>

namespace tallisk {

class BackendClient;

// The friend chat tables and the user search on the backend. Nothing is caught: a failed
// request or an unreadable row reaches the caller.
class FriendChatRemoteDataSource {
public:
    static constexpr int kPageSize = 500;
    virtual ~FriendChatRemoteDataSource() = default;

    // The user's own rows above the cursor, oldest change first.
    virtual Task<std::vector<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int pageSize, QString userId) = 0;
    // The rows the user sent or received above the cursor.
    virtual Task<std::vector<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int pageSize, QString userId) = 0;
    // Keyed by the sender and the client id: a retry of a stored message answers that row
    // instead of storing it twice.
    virtual Task<RemoteFriendMessageRow> insertMessage(QString content, QString msgType, Json payload, QString receiverId, QString senderId,
                                                       QString clientId) = 0;
    // Without alias the stored alias is cleared; without remark the stored remark stays.
    virtual Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo,
                                                       QString status, QString userId) = 0;
    // Trimmed; a blank query answers nothing without a request.
    virtual Task<std::vector<RemoteUserRow>> searchUsers(QString query) = 0;
};

class FriendChatRemoteDataSourceSupabase final : public FriendChatRemoteDataSource {
public:
    explicit FriendChatRemoteDataSourceSupabase(BackendClient* client);

    Task<std::vector<RemoteFriendshipRow>> pullFriendshipsSince(qint64 cursor, int pageSize, QString userId) override;
    Task<std::vector<RemoteFriendMessageRow>> pullMessagesSince(qint64 cursor, int pageSize, QString userId) override;
    Task<RemoteFriendMessageRow> insertMessage(QString content, QString msgType, Json payload, QString receiverId, QString senderId,
                                               QString clientId) override;
    Task<RemoteFriendshipRow> upsertFriendship(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo, QString status,
                                               QString userId) override;
    Task<std::vector<RemoteUserRow>> searchUsers(QString query) override;

private:
    // Work that resumes after its account closed finds the client gone and fails, instead of
    // reaching a deleted one.
    BackendClient& client() const;

    QPointer<BackendClient> client_;
};

// The bucket of friend chat media; objects are read through signed URLs.
class FriendAttachmentRemoteDataSource {
public:
    static constexpr int kSignedUrlSeconds = 1209600;
    virtual ~FriendAttachmentRemoteDataSource() = default;
    // Never overwrites an existing object.
    virtual Task<FriendAttachmentUploadResult> uploadBytesAndSign(QByteArray bytes, QString contentType, QString objectPath,
                                                                  int expiresInSeconds = kSignedUrlSeconds) = 0;
    virtual Task<QString> createSignedUrl(QString objectPath, int expiresInSeconds) = 0;
};

class FriendAttachmentRemoteDataSourceSupabase final : public FriendAttachmentRemoteDataSource {
public:
    static inline const QString kBucket = QStringLiteral("friend-attachments");
    explicit FriendAttachmentRemoteDataSourceSupabase(BackendClient* client);

    Task<FriendAttachmentUploadResult> uploadBytesAndSign(QByteArray bytes, QString contentType, QString objectPath,
                                                          int expiresInSeconds = kSignedUrlSeconds) override;
    Task<QString> createSignedUrl(QString objectPath, int expiresInSeconds) override;

private:
    // Work that resumes after its account closed finds the client gone and fails, instead of
    // reaching a deleted one.
    BackendClient& client() const;

    QPointer<BackendClient> client_;
};

} // namespace tallisk
