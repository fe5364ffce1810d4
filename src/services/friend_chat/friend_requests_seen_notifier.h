#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/state/notifier.h"

#include <QtCore/QDateTime>

#include <map>
#include <optional>
#include <vector>

namespace tallisk {

class PreferenceStore;

using FriendRequestsSeenMap = std::map<QString, QDateTime>;

// When the user last saw each friend request (by the request's change time), per account
// under "friend_requests_seen_v1_" and the user id.
class FriendRequestsSeenNotifier : public Notifier<FriendRequestsSeenMap> {
public:
    FriendRequestsSeenNotifier(PreferenceStore& prefs, std::optional<QString> userId);

    QString prefsKey() const;
    void markSeen(const std::vector<LocalFriendship>& requests);

private:
    void load();

    PreferenceStore& prefs_;
    std::optional<QString> userId_;
};

// A request counts for 14 days after its last change, until it is seen.
inline constexpr qint64 kFriendRequestFreshMs = 14LL * 24 * 3600 * 1000;
// The received requests changed within the last 14 days and not seen since.
int unseenFriendRequestCount(const std::vector<LocalFriendship>& pending, const FriendRequestsSeenMap& seen, const QDateTime& nowUtc);

} // namespace tallisk
