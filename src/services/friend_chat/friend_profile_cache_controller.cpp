/*
 * Fetches user profiles by id from the backend, keeps them in a map and copies their names, gender
 * and avatar into the local friendship rows. The map starts as empty data, not as loading. A
 * refresh cleans the ids, calls the backend, parses the answer, writes the local rows and only
 * then publishes the merged map.
 */
#include "services/friend_chat/friend_profile_cache_controller.h"

#include "platform/backend/backend_client.h"
#include "services/sync/local_db/local_database.h"

namespace tallisk {

FriendProfileCacheController::FriendProfileCacheController(Sources sources)
    : AsyncNotifier<FriendProfileMap>(AsyncValue<FriendProfileMap>::data({})), sources_(std::move(sources))
{
}

void FriendProfileCacheController::startRefresh(QStringList ids)
{
    scope_.spawn([this, ids = std::move(ids)] { return refreshByIds(ids); }, "friend profile refresh");
}

Task<void> FriendProfileCacheController::refreshByIds(QStringList ids)
{
    co_await scope_.enter();
    QStringList wanted;
    for (const QString& id : ids) {
        const QString t = id.trimmed();
        // Blank and repeated ids are dropped: " a ", "a" and "" leave the single id "a".
        if (!t.isEmpty() && !wanted.contains(t))
            wanted << t;
    }
    if (wanted.isEmpty())
        co_return;
    // Taken before the fetch so that a failure can put it back; any state other than data counts
    // as an empty map.
    const FriendProfileMap current = value().kind == AsyncValue<FriendProfileMap>::Kind::data && value().value ? *value().value : FriendProfileMap{};
    std::exception_ptr failure;
    try {
        BackendClient* client = sources_.client ? sources_.client() : nullptr;
        if (!client)
            throw std::runtime_error("no backend client");
        Json list = Json::array();
        for (const QString& id : wanted)
            list.push_back(id.toStdString());
        Json args{{"p_ids", list}};
        const Json rows = co_await client->rpc(QStringLiteral("get_profiles_by_ids"), std::move(args));
        if (!rows.is_array())
            throw FriendRowFormatError("get_profiles_by_ids answer is not a list");
        // The whole answer is parsed before anything is stored, so a row whose parsing throws
        // changes neither the database nor the map.
        std::vector<RemoteUserRow> profiles;
        for (const Json& r : rows)
            profiles.push_back(RemoteUserRow::fromJson(r));
        FriendProfileMap next = current;
        for (const RemoteUserRow& p : profiles)
            next.insert(p.id, p);
        co_await persist(profiles);
        set(AsyncValue<FriendProfileMap>::data(std::move(next)));
    } catch (const CancelledError&) {
        // Cancellation passes through and is not published as a fetch error.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Listeners get the error first and the old map right after it, so the value ends as data and
    // the next refresh has a map to build on.
    if (failure) {
        set(AsyncValue<FriendProfileMap>::failure(failure, current));
        set(AsyncValue<FriendProfileMap>::data(current));
    }
}

Task<void> FriendProfileCacheController::persist(const std::vector<RemoteUserRow>& rows)
{
    const std::optional<QString> user = sources_.userId ? sources_.userId() : std::nullopt;
    std::shared_ptr<LocalDatabase> db = sources_.database ? sources_.database() : nullptr;
    // Without a user or a database the profiles live only in the map.
    if (!user || !db)
        co_return;
    for (const RemoteUserRow& p : rows)
        co_await db->friendships().updateFriendProfileCache(*user, p.id, trimmedOrNone(p.username), trimmedOrNone(p.displayName),
                                                            trimmedOrNone(p.gender), trimmedOrNone(p.avatarUrl));
}

} // namespace tallisk
