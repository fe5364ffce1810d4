/*
 * Publishes the user's friendship rows from a watched local query and sends changes out through
 * the sync service. Rows come in through bootstrap's query, and onRows publishes them and asks for
 * the profiles of new requests. The methods that push do not set the value themselves; a change
 * shows once the query reports it. Realtime events and the first pull all go through pullNow,
 * which keeps one pull loop running at a time. Without a user, a database or a sync service
 * nothing starts, the push methods answer queued and a search finds nobody.
 */
#include "services/friend_chat/friendships_controller.h"

#include "services/friend_chat/friend_chat_records.h"
#include "services/friend_chat/friend_display.h"
#include "services/friend_chat/friend_profile_cache_controller.h"
#include "services/sync/data_sync_engine.h"
#include "services/sync/local_db/local_database.h"

#include <QtCore/QTimer>

namespace tallisk {

namespace {

std::vector<LocalFriendship> withStatus(const std::vector<LocalFriendship>& rows, const QString& status)
{
    std::vector<LocalFriendship> out;
    for (const LocalFriendship& r : rows)
        if (r.status == status)
            out.push_back(r);
    return out;
}

} // namespace

FriendshipsController::FriendshipsController(Services services) : services_(std::move(services))
{
    if (!ready())
        return;
    scope_.spawn([this] { return bootstrap(); }, "friendships watch");
    if (services_.engine) {
        const QString user = *services_.userId;
        using Event = TableWatch::Event;
        // A filter names one column, so received and sent messages each need a watch of their own.
        QList<TableWatch> watches{
            {QStringLiteral("fc_friendships"), Event::all, TableWatch::Filter{QStringLiteral("user_id"), user}},
            {QStringLiteral("fc_chat_messages"), Event::insert, TableWatch::Filter{QStringLiteral("receiver_id"), user}},
            {QStringLiteral("fc_chat_messages"), Event::insert, TableWatch::Filter{QStringLiteral("sender_id"), user}},
        };
        // Every change, every join and every polling tick is the same: pull what is new. A join
        // counts since a request written between the first pull and the join is never sent.
        services_.engine->watch(kWatchKey, watches, [this](const QString&) { pullNow(); }, true);
    }
    // Waits for the event loop, so the first pull starts after the constructor has returned. The
    // timer is bound to this object and does not fire once it is gone.
    QTimer::singleShot(0, this, [this] { pullNow(); });
}

FriendshipsController::~FriendshipsController()
{
    // The watch callback holds a plain pointer to this object, so it has to be taken off the
    // engine before the members go. An earlier call to dispose() does no harm, since a second one
    // returns at once.
    dispose();
}

Task<void> FriendshipsController::bootstrap()
{
    co_await scope_.enter();
    std::unique_ptr<WatchedQuery> watch = co_await services_.database->friendships().watchFriendships(*services_.userId);
    // dispose() may have run during the wait; storing the query now would bring updates back after
    // it.
    if (disposed_)
        co_return;
    watch_ = std::move(watch);
    auto emitRows = [this](const SqlRows& rows) {
        std::vector<LocalFriendship> list;
        list.reserve(rows.size());
        for (const SqlRow& r : rows)
            list.push_back(LocalFriendship::fromRow(r));
        onRows(list);
    };
    QObject::connect(watch_.get(), &WatchedQuery::rowsChanged, this, emitRows);
    // Rows that came before the connect raise no signal here, so they are passed on by hand.
    if (watch_->hasRows())
        emitRows(watch_->rows());
}

void FriendshipsController::onRows(const std::vector<LocalFriendship>& rows)
{
    if (disposed_)
        return;
    set(rows);
    // Only ids that were not pending in the previous rows need a profile: with {a} before and {a,
    // b} now, only b is fetched. On the first rows every pending request is new.
    QSet<QString> requests;
    for (const LocalFriendship& r : rows) {
        const QString id = r.friendId.trimmed();
        if (r.status == friend_status::pendingReceived && !id.isEmpty())
            requests.insert(id);
    }
    QStringList fresh;
    for (const QString& id : requests)
        if (!previousRequests_.contains(id))
            fresh << id;
    // The set is replaced, not added to, so a request that goes away and comes back is fetched
    // again.
    previousRequests_ = requests;
    if (!fresh.isEmpty())
        refreshProfiles(fresh);
}

void FriendshipsController::pullNow()
{
    if (disposed_ || !ready() || !services_.requestPull)
        return;
    // A change during a run may come after the run read its table: one more run follows.
    if (pulling_) {
        // This is a flag and not a count, so ten changes during one run lead to one further run.
        pullAgain_ = true;
        return;
    }
    // Set before the spawn, so a second call cannot start another loop before this one gets going.
    pulling_ = true;
    scope_.spawn([this] { return pullLoop(); }, "friend chat pull");
}

Task<void> FriendshipsController::pullLoop()
{
    co_await scope_.enter();
    // The loop calls its own copy, which stays in the coroutine for as long as the request runs.
    auto request = services_.requestPull;
    do {
        // Cleared before the request and not after it: a change during the wait sets the flag
        // again, and clearing it afterwards would lose that change.
        pullAgain_ = false;
        try {
            co_await request();
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
            // The next change or polling tick tries again.
        }
    } while (pullAgain_ && !disposed_);
    pulling_ = false;
}

void FriendshipsController::refreshProfiles(QStringList ids)
{
    if (services_.profiles)
        services_.profiles->startRefresh(std::move(ids));
}

std::vector<LocalFriendship> FriendshipsController::accepted() const
{
    return withStatus(value(), friend_status::accepted);
}

std::vector<LocalFriendship> FriendshipsController::pendingRequests() const
{
    return withStatus(value(), friend_status::pendingReceived);
}

Task<FriendChatPushResult> FriendshipsController::sendFriendRequest(QString friendId, std::optional<QString> alias, std::optional<Json> remarkInfo)
{
    if (!ready())
        co_return FriendChatPushResult::queued;
    // The coroutine holds its own share of the service for the length of the push.
    std::shared_ptr<FriendChatSyncService> sync = services_.sync;
    const FriendChatPushResult result = co_await sync->pushFriendshipUpsert(friendId, friend_status::pendingSent, trimmedOrNone(alias), remarkInfo);
    // The profile is asked for whatever result the push returns, and the caller does not wait for
    // it.
    refreshProfiles({friendId});
    co_return result;
}

Task<FriendChatPushResult> FriendshipsController::acceptFriendRequest(QString friendId)
{
    if (!ready())
        co_return FriendChatPushResult::queued;
    std::shared_ptr<FriendChatSyncService> sync = services_.sync;
    const FriendChatPushResult result = co_await sync->pushFriendshipUpsert(friendId, friend_status::accepted);
    refreshProfiles({friendId});
    co_return result;
}

Task<FriendChatPushResult> FriendshipsController::updateRemark(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo)
{
    if (!ready())
        co_return FriendChatPushResult::queued;
    // The push carries a status along with the remark, so the row's present one is looked up and
    // sent back. With a fixed accepted, a note on a request that is still pending would accept it.
    // A friend not in the list is sent as accepted.
    QString status = friend_status::accepted;
    for (const LocalFriendship& r : value())
        if (r.friendId == friendId) {
            status = r.status;
            break;
        }
    std::shared_ptr<FriendChatSyncService> sync = services_.sync;
    co_return co_await sync->pushFriendshipUpsert(friendId, status, trimmedOrNone(alias), remarkInfo);
}

Task<FriendChatPushResult> FriendshipsController::deleteFriend(QString friendId, bool clearConversation)
{
    if (!ready())
        co_return FriendChatPushResult::queued;
    std::shared_ptr<FriendChatSyncService> sync = services_.sync;
    // The messages go first, so if clearing them throws, the friendship is not pushed as blocked.
    if (clearConversation) {
        std::shared_ptr<LocalDatabase> db = services_.database;
        co_await db->friendMessages().clearFriendConversation(friendId, *services_.userId);
    }
    // Deleting is a change of status and not a removal of the row; a blocked row appears in
    // neither accepted() nor pendingRequests().
    co_return co_await sync->pushFriendshipUpsert(friendId, friend_status::blocked);
}

Task<std::vector<RemoteUserRow>> FriendshipsController::searchUsers(QString query)
{
    if (!ready())
        co_return std::vector<RemoteUserRow>{};
    std::shared_ptr<FriendChatSyncService> sync = services_.sync;
    co_return co_await sync->searchUsers(std::move(query));
}

void FriendshipsController::dispose()
{
    if (disposed_)
        return;
    // Set before anything is torn down, so that onRows and pullNow return at once and a running
    // pull loop does not go round again.
    disposed_ = true;
    watch_.reset();
    // Exceptions are dropped because this also runs in the destructor, where one that got out
    // would end the program.
    if (services_.engine)
        try {
            services_.engine->unwatch(kWatchKey);
        } catch (...) {
        }
}

} // namespace tallisk
