#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>

namespace tallisk {

// Friend-chat friendships (local_friendships) with the friend's cached profile.
class FriendshipStore {
public:
    explicit FriendshipStore(LocalDbHandle& db) : db_(db) {}

    Task<std::optional<LocalFriendship>> getFriendship(QString friendId, QString userId);
    Task<void> upsertFriendship(LocalRowValues row);
    // The user's friendships, latest changed first.
    Task<std::unique_ptr<WatchedQuery>> watchFriendships(QString userId);
    Task<void> updateFriendProfileCache(QString userId, QString friendId, std::optional<QString> username,
                                        std::optional<QString> displayName, std::optional<QString> gender,
                                        std::optional<QString> avatarUrl);
    // A pulled friendship; the cached profile of the stored one is kept.
    Task<void> upsertFriendshipFromSync(QString userId, QString friendId, QString status, std::optional<QString> alias,
                                        QString remarkInfo, qint64 userSeq, QDateTime mtime);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
