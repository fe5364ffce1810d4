#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"

#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class LocalDatabase;
class WatchedQuery;

// Every local friend message the user sent or received (or, given a friend, those of that one
// conversation), oldest first, as a new list after each change of the table; loading for
// good without a user or a database.
class FriendMessagesWatch : public AsyncNotifier<std::vector<LocalFriendMessage>> {
public:
    FriendMessagesWatch(std::optional<QString> userId, std::shared_ptr<LocalDatabase> db, std::optional<QString> friendId = std::nullopt);
    ~FriendMessagesWatch() override;

    // The current list, empty while loading.
    std::vector<LocalFriendMessage> messages() const;

private:
    Task<void> start();

    std::optional<QString> userId_;
    std::shared_ptr<LocalDatabase> db_;
    std::optional<QString> friendId_;
    std::unique_ptr<WatchedQuery> watch_;
    TaskScope scope_;
};

} // namespace tallisk
