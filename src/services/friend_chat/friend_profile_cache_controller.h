#pragma once

#include "services/friend_chat/friend_display.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"

#include <functional>
#include <memory>

namespace tallisk {

class BackendClient;
class LocalDatabase;

// The public profiles of friends, fetched by id and written into their local friendship rows.
// A failed fetch shows as a short error state and leaves the previous map.
class FriendProfileCacheController : public AsyncNotifier<FriendProfileMap> {
public:
    struct Sources {
        std::function<BackendClient*()> client;
        std::function<std::optional<QString>()> userId;
        std::function<std::shared_ptr<LocalDatabase>()> database;
    };
    explicit FriendProfileCacheController(Sources sources);

    Task<void> refreshByIds(QStringList ids);
    // Starts a refresh without waiting for it.
    void startRefresh(QStringList ids);

private:
    Task<void> persist(const std::vector<RemoteUserRow>& rows);

    Sources sources_;
    TaskScope scope_;
};

} // namespace tallisk
