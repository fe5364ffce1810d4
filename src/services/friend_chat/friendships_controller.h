#pragma once

#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task_scope.h"
#include "utils/state/notifier.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>

#include <functional>
#include <memory>
#include <vector>

namespace tallisk {

class DataSyncEngine;
class FriendProfileCacheController;
class LocalDatabase;
class WatchedQuery;

// The signed-in user's friendships as the screens see them: the local rows, kept fresh by a
// realtime watch of the friend chat tables that pulls on every change. Writes go only through
// the sync service's pushes.
class FriendshipsController : public Notifier<std::vector<LocalFriendship>> {
public:
    static inline const QString kWatchKey = QStringLiteral("friendChat");
    struct Services {
        std::optional<QString> userId;
        std::shared_ptr<LocalDatabase> database;
        std::shared_ptr<FriendChatSyncService> sync;
        // Where the realtime watch lives; none leaves only the first pull.
        DataSyncEngine* engine = nullptr;
        // A friend chat run of the global sync controller (pull, then the outbox).
        std::function<Task<void>()> requestPull;
        FriendProfileCacheController* profiles = nullptr;
    };

    explicit FriendshipsController(Services services);
    ~FriendshipsController() override;

    Task<FriendChatPushResult> sendFriendRequest(QString friendId, std::optional<QString> alias = std::nullopt,
                                                 std::optional<Json> remarkInfo = std::nullopt);
    Task<FriendChatPushResult> acceptFriendRequest(QString friendId);
    Task<FriendChatPushResult> updateRemark(std::optional<QString> alias, QString friendId, std::optional<Json> remarkInfo);
    Task<FriendChatPushResult> deleteFriend(QString friendId, bool clearConversation);
    Task<std::vector<RemoteUserRow>> searchUsers(QString query);
    void dispose();

    // The accepted and the received-request rows, in list order.
    std::vector<LocalFriendship> accepted() const;
    std::vector<LocalFriendship> pendingRequests() const;

private:
    bool ready() const { return services_.userId && services_.database && services_.sync; }
    Task<void> bootstrap();
    void onRows(const std::vector<LocalFriendship>& rows);
    void pullNow();
    Task<void> pullLoop();
    void refreshProfiles(QStringList ids);

    Services services_;
    std::unique_ptr<WatchedQuery> watch_;
    QSet<QString> previousRequests_;
    bool pulling_ = false;
    bool pullAgain_ = false;
    bool disposed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
