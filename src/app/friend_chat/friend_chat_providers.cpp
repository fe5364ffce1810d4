/*
 * Wires the friend chat's data sources, services and notifiers into the state container. The
 * remote sources need a backend client, the sync service needs a user, a database and a remote
 * source, and the lists, counts and controllers build on those. When a requirement is missing, the
 * service providers yield null and no exception, so the code using them has to accept null. Most
 * user-bound providers track the current user id, which ties their value to one account. The sync
 * runner at the end connects the same sync service to the domain sync.
 */
#include "app/friend_chat/friend_chat_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "platform/app_preferences.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "utils/error.h"

#include <QtCore/QPointer>
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// Reduces friendships to the friend's id, the key by which the unread and latest-message functions
// receive the accepted friends.
QSet<QString> acceptedIds(const std::vector<LocalFriendship>& accepted)
{
    QSet<QString> ids;
    for (const LocalFriendship& f : accepted)
        ids.insert(f.friendId);
    return ids;
}

// One sync run for this domain: pull first, then send what is pending. The service is passed by
// value, so the coroutine keeps it alive across both awaits even if the provider drops it.
Task<DomainSyncResult> runFriendChat(std::shared_ptr<FriendChatSyncService> service)
{
    // No user, database or client means no service, which is reported as skipped and not as a
    // failure.
    if (!service)
        co_return SyncDomainAdapter::skipped();
    const FriendChatPullResult pulled = co_await service->pull();
    // Pending messages are sent even when the pull reported an error; the result below reflects
    // the pull alone.
    co_await service->drainPending();
    co_return SyncDomainAdapter::done(!pulled.error, pulled.error);
}

} // namespace

const Provider<std::shared_ptr<FriendChatRemoteDataSource>> friendChatRemoteDataSourceProvider(
    QStringLiteral("friendChatRemoteDataSourceProvider"), [](StateContainer& c) -> std::shared_ptr<FriendChatRemoteDataSource> {
        // Without a client the provider yields null, and friendChatSyncServiceProvider then yields
        // null as well.
        BackendClient* client = c.read(supabaseClientProvider);
        if (!client)
            return nullptr;
        return std::make_shared<FriendChatRemoteDataSourceSupabase>(client);
    });

const Provider<std::shared_ptr<FriendAttachmentRemoteDataSource>> friendAttachmentRemoteDataSourceProvider(
    QStringLiteral("friendAttachmentRemoteDataSourceProvider"), [](StateContainer& c) -> std::shared_ptr<FriendAttachmentRemoteDataSource> {
        BackendClient* client = c.read(supabaseClientProvider);
        if (!client)
            return nullptr;
        return std::make_shared<FriendAttachmentRemoteDataSourceSupabase>(client);
    });

const Provider<std::shared_ptr<FriendChatSyncService>> friendChatSyncServiceProvider(
    QStringLiteral("friendChatSyncServiceProvider"), [](StateContainer& c) -> std::shared_ptr<FriendChatSyncService> {
        // The user is tracked because the service is built for one user id; a change of account
        // must not go on with the old service.
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
        std::shared_ptr<FriendChatRemoteDataSource> remote = c.read(friendChatRemoteDataSourceProvider);
        if (!user || !db || !remote)
            return nullptr;
        auto service = std::make_shared<FriendChatSyncService>(*user, db, remote);
        // Set before the service is handed out, so no push can be refused without the notice in
        // place.
        service->setRefusalNotice(pushRefusalNotice(c));
        return service;
    });

const Provider<FriendProfileCacheController> friendProfileMapProvider(QStringLiteral("friendProfileMapProvider"), [](StateContainer& c) {
    // The lambdas outlive this call, so they capture the container's address and not the reference
    // parameter. They look up client, user and database at each use, so the cache follows a later
    // change without being rebuilt. The container must outlive the controller.
    StateContainer* container = &c;
    FriendProfileCacheController::Sources sources;
    sources.client = [container] { return container->read(supabaseClientProvider); };
    sources.userId = [container] { return container->read(currentUserIdProvider).value(); };
    sources.database = [container] { return container->read(localDatabaseProvider); };
    return FriendProfileCacheController(std::move(sources));
});

const Provider<FriendshipsController> friendshipsControllerProvider(QStringLiteral("friendshipsControllerProvider"), [](StateContainer& c) {
    FriendshipsController::Services s;
    s.userId = c.track(currentUserIdProvider).value();
    s.database = c.read(localDatabaseProvider);
    s.sync = c.read(friendChatSyncServiceProvider);
    // Engine, pull request and profiles are filled in only when user, database and sync service
    // all exist. Otherwise the controller is still built, with those fields left at their
    // defaults.
    if (s.userId && s.database && s.sync) {
        s.engine = c.read(dataSyncEngineProvider).get();
        // Held weakly so that the stored callback does not keep the sync controller alive. Each
        // call locks it, does nothing if it is gone, and holds the strong pointer across its
        // awaits.
        std::weak_ptr<GlobalSyncController> controller = c.read(globalSyncControllerProvider);
        s.requestPull = [controller]() -> Task<void> {
            std::shared_ptr<GlobalSyncController> ctl = controller.lock();
            if (!ctl)
                co_return;
            // A request joins a run already in flight, which may have read the tables before this
            // change came: once that run ends, one more pull reads it.
            const bool running = ctl->value().statusOf(SyncDomain::friendChat).inFlight;
            co_await ctl->requestDomainPull(SyncDomain::friendChat, QStringLiteral("friend_realtime_event"), SyncPriority::high);
            if (running)
                co_await ctl->requestDomainPull(SyncDomain::friendChat, QStringLiteral("friend_realtime_event"), SyncPriority::high);
        };
        // Points at the value kept in the container and not at a copy, so the friendships
        // controller shares one profile cache with the other users of this provider.
        s.profiles = &c.read(friendProfileMapProvider);
    }
    return FriendshipsController(std::move(s));
});

const Provider<std::vector<LocalFriendship>> acceptedFriendsProvider(QStringLiteral("acceptedFriendsProvider"), [](StateContainer& c) {
    return c.track(friendshipsControllerProvider).accepted();
});

const Provider<std::vector<LocalFriendship>> pendingFriendRequestsProvider(QStringLiteral("pendingFriendRequestsProvider"), [](StateContainer& c) {
    return c.track(friendshipsControllerProvider).pendingRequests();
});

const Provider<FriendRequestsSeenNotifier> friendRequestsSeenProvider(QStringLiteral("friendRequestsSeenProvider"), [](StateContainer& c) {
    return FriendRequestsSeenNotifier(appPreferences(), c.track(currentUserIdProvider).value());
});

const Provider<int> unseenFriendRequestCountProvider(QStringLiteral("unseenFriendRequestCountProvider"), [](StateContainer& c) {
    const std::vector<LocalFriendship> pending = c.read(pendingFriendRequestsProvider);
    return unseenFriendRequestCount(pending, c.track(friendRequestsSeenProvider).value(), QDateTime::currentDateTimeUtc());
});

// Built without a friend id, unlike the watch in watchFriendMessagesProvider. The unread set and
// the latest-message map both draw on this one watch.
const Provider<FriendMessagesWatch> watchAllFriendMessagesProvider(QStringLiteral("watchAllFriendMessagesProvider"), [](StateContainer& c) {
    return FriendMessagesWatch(c.track(currentUserIdProvider).value(), c.read(localDatabaseProvider));
});

const Provider<FriendLastReadNotifier> friendLastReadAtProvider(QStringLiteral("friendLastReadAtProvider"),
                                                                [](StateContainer& c) {
                                                                    return FriendLastReadNotifier(appPreferences(), c.track(currentUserIdProvider).value());
                                                                });

// Combines messages, last-read times and accepted friends into a set of peers, not of messages.
const Provider<QSet<QString>> friendUnreadPeerSetProvider(QStringLiteral("friendUnreadPeerSetProvider"), [](StateContainer& c) {
    const std::optional<QString> user = c.track(currentUserIdProvider).value();
    const std::vector<LocalFriendMessage> messages = c.track(watchAllFriendMessagesProvider).messages();
    const FriendLastReadMap lastRead = c.track(friendLastReadAtProvider).value();
    return friendUnreadPeerSet(user, messages, lastRead, acceptedIds(c.read(acceptedFriendsProvider)));
});

// Counts conversations: a friend with three unread messages is in the set once and adds 1.
const Provider<int> unreadFriendConversationCountProvider(QStringLiteral("unreadFriendConversationCountProvider"),
                                                          [](StateContainer& c) { return int(c.read(friendUnreadPeerSetProvider).size()); });

const Provider<FriendLatestMessageMap> friendLatestMessageMapProvider(QStringLiteral("friendLatestMessageMapProvider"), [](StateContainer& c) {
    const std::optional<QString> user = c.track(currentUserIdProvider).value();
    const std::vector<LocalFriendMessage> messages = c.track(watchAllFriendMessagesProvider).messages();
    return friendLatestMessageMap(user, messages, acceptedIds(c.read(acceptedFriendsProvider)));
});

// One watch per friend id, held by shared pointer so that a page can keep the watch it is using.
const ProviderFamily<std::shared_ptr<FriendMessagesWatch>, QString> watchFriendMessagesProvider(
    QStringLiteral("watchFriendMessagesProvider"), [](StateContainer& c, const QString& friendId) {
        return std::make_shared<FriendMessagesWatch>(c.track(currentUserIdProvider).value(), c.read(localDatabaseProvider), friendId);
    });

const Provider<std::shared_ptr<FriendMediaStore>> friendMediaStoreProvider(
    QStringLiteral("friendMediaStoreProvider"), [](StateContainer& c) -> std::shared_ptr<FriendMediaStore> {
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        BackendClient* client = c.read(supabaseClientProvider);
        // An empty id is treated like no user, because the store's folder is derived from the id.
        if (!user || user->isEmpty())
            return nullptr;
        FriendMediaStore::Options options;
        try {
            options.root = FriendMediaStore::rootFor(*user);
        } catch (const std::invalid_argument&) {
            // An id that rootFor rejects gives no store at all, so the exception does not reach
            // whoever reads the provider.
            return nullptr;
        }
        // A store is still built without a client, but with no storage address and no download
        // function.
        if (client) {
            options.storageBase = QUrl(client->config().url + QStringLiteral("/storage/v1/object/"));
            options.get = FriendMediaStore::backendGet(client);
        }
        auto store = std::make_shared<FriendMediaStore>(std::move(options));
        // The callback holds its own reference, so the store still exists when it is disposed.
        // Others may hold it longer, so they can meet a store that is already disposed.
        c.onDispose([store] { store->dispose(); });
        return store;
    });

const Provider<FriendMediaBytesNotifier> friendChatMediaBytesProvider(QStringLiteral("friendChatMediaBytesProvider"), [](StateContainer& c) {
    // The store can be null here, for instance when nobody is signed in, and is passed on as it
    // is.
    return FriendMediaBytesNotifier(c.track(friendMediaStoreProvider));
});

// Keyed by the media source through its own hash, so bubbles that show an equal source share one
// preview notifier.
const ProviderFamily<std::shared_ptr<FriendMediaPreviewNotifier>, FriendMediaSource, FriendMediaSourceHash> friendMediaPreviewProvider(
    QStringLiteral("friendMediaPreviewProvider"), [](StateContainer& c, const FriendMediaSource& source) {
        return std::make_shared<FriendMediaPreviewNotifier>(c.track(friendMediaStoreProvider), source);
    });

// One controller per friend. User, sync service and attachment source are tracked, so a change in
// them leads to a new controller, while a caller that kept the old shared pointer still holds the
// old one.
const ProviderFamily<std::shared_ptr<FriendChatController>, QString> friendChatControllerProvider(
    QStringLiteral("friendChatControllerProvider"), [](StateContainer& c, const QString& friendId) {
        FriendChatController::Services s;
        s.friendId = friendId;
        s.userId = c.track(currentUserIdProvider).value();
        s.database = c.read(localDatabaseProvider);
        s.sync = c.track(friendChatSyncServiceProvider);
        s.attachments = c.track(friendAttachmentRemoteDataSourceProvider);
        // Read once: a new store does not replace the controller.
        s.media = c.read(friendMediaStoreProvider);
        return std::make_shared<FriendChatController>(std::move(s));
    });

SyncDomainRunner friendChatSyncRunner(StateContainer& c)
{
    StateContainer* container = &c;
    // The service is looked up at each run and not when the runner is made, so a runner registered
    // before sign-in works afterwards. The container must outlive the runner.
    return [container] { return runFriendChat(container->read(friendChatSyncServiceProvider)); };
}

} // namespace tallisk
