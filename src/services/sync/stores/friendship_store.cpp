/*
 * Reads and writes friendship rows, found by the pair of user and friend. Two sources feed a row:
 * the sync pull, which brings status, alias, remark and sequence, and the profile cache, which is
 * updated by itself. As the pull writes a whole row through the upsert, it first reads the stored
 * one and carries the profile columns over. Reads and the profile update run as closures on the
 * database connection, with their arguments moved in.
 */
#include "services/sync/stores/friendship_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<std::optional<LocalFriendship>> FriendshipStore::getFriendship(QString friendId, QString userId)
{
    auto work = db_.run([friendId = std::move(friendId), userId = std::move(userId)](SqlConnection& c) {
        return localdb::mapOne<LocalFriendship>(
            c.queryOne(QStringLiteral("SELECT * FROM local_friendships WHERE user_id = ? AND friend_id = ?"), {userId, friendId}));
    });
    co_return co_await std::move(work);
}

Task<void> FriendshipStore::upsertFriendship(LocalRowValues row)
{
    return db_.upsertAndNotify(LocalSchema::localFriendships(), std::move(row), {});
}

Task<std::unique_ptr<WatchedQuery>> FriendshipStore::watchFriendships(QString userId)
{
    return db_.watch(QStringLiteral("SELECT * FROM local_friendships WHERE user_id = ? ORDER BY mtime DESC"), {userId},
                     QStringLiteral("local_friendships"));
}

// Touches only the four profile columns. It is a plain UPDATE, so a friendship that is not stored
// yet gets no row and the profile is not kept. A missing value is written as null and clears what
// was cached; it does not mean unchanged.
Task<void> FriendshipStore::updateFriendProfileCache(QString userId, QString friendId, std::optional<QString> username,
                                                     std::optional<QString> displayName, std::optional<QString> gender,
                                                     std::optional<QString> avatarUrl)
{
    // The values stand in the order of the question marks in the statement: four profile columns,
    // then user, then friend.
    SqlParams params{sqlOpt(username), sqlOpt(displayName), sqlOpt(gender), sqlOpt(avatarUrl), userId, friendId};
    auto work = db_.run([params = std::move(params)](SqlConnection& c) {
        c.execute(QStringLiteral("UPDATE local_friendships SET profile_username = ?, profile_display_name = ?, profile_gender = ?, "
                                 "avatar_url = ? WHERE user_id = ? AND friend_id = ?"),
                  params);
    });
    co_await std::move(work);
}

Task<void> FriendshipStore::upsertFriendshipFromSync(QString userId, QString friendId, QString status, std::optional<QString> alias,
                                                     QString remarkInfo, qint64 userSeq, QDateTime mtime)
{
    // Has to be read before the row is built, since the profile columns below are copied from it.
    const std::optional<LocalFriendship> stored = co_await getFriendship(friendId, userId);
    LocalRowValues v;
    // With "ann" cached and a pull of status "blocked" and sequence 9, the row written has
    // "blocked", 9 and still "ann". For a friendship seen for the first time the profile columns
    // start as null, to be filled by updateFriendProfileCache.
    v.set(QStringLiteral("user_id"), userId)
        .set(QStringLiteral("friend_id"), friendId)
        .set(QStringLiteral("status"), status)
        .set(QStringLiteral("alias"), sqlOpt(alias))
        .set(QStringLiteral("profile_username"), stored ? sqlOpt(stored->profileUsername) : sqlNull())
        .set(QStringLiteral("profile_display_name"), stored ? sqlOpt(stored->profileDisplayName) : sqlNull())
        .set(QStringLiteral("profile_gender"), stored ? sqlOpt(stored->profileGender) : sqlNull())
        .set(QStringLiteral("avatar_url"), stored ? sqlOpt(stored->avatarUrl) : sqlNull())
        .set(QStringLiteral("remark_info"), remarkInfo)
        .set(QStringLiteral("user_seq"), userSeq)
        .set(QStringLiteral("mtime"), sqlTime(mtime));
    co_await upsertFriendship(std::move(v));
}

} // namespace tallisk
