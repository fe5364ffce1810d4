/*
 * Remembers the change time at which each friend request was last seen and counts the requests
 * still unseen. The constructor loads the stored map; markSeen moves times forward and saves
 * through the same time map functions as the read marks. The count works on the lists passed in
 * and does not touch the notifier.
 */
#include "services/friend_chat/friend_requests_seen_notifier.h"
#include "platform/account_stores.h"

#include "platform/preference_store.h"
#include "services/friend_chat/friend_chat_records.h"
#include "services/friend_chat/friend_read_state.h"

namespace tallisk {

FriendRequestsSeenNotifier::FriendRequestsSeenNotifier(PreferenceStore& prefs, std::optional<QString> userId)
    : prefs_(prefs), userId_(std::move(userId))
{
    load();
}

QString FriendRequestsSeenNotifier::prefsKey() const
{
    // Signed out, nothing is kept.
    const QString id = userId_.value_or(QString());
    return takeOverAccountPreference(prefs_, id, QStringLiteral("friend_requests_seen_v1"), QStringLiteral("friend_requests_seen_v1_") + id)
        .value_or(QString());
}

// An unreadable stored map is ignored; the next markSeen writes over it.
void FriendRequestsSeenNotifier::load()
{
    const QString key = prefsKey();
    const std::optional<QString> stored = key.isEmpty() ? std::nullopt : prefs_.getString(key);
    if (std::optional<FriendRequestsSeenMap> loaded = stored ? parseFriendTimeMap(*stored) : std::nullopt)
        set(std::move(*loaded));
}

void FriendRequestsSeenNotifier::markSeen(const std::vector<LocalFriendship>& requests)
{
    FriendRequestsSeenMap next = value();
    bool changed = false;
    for (const LocalFriendship& r : requests) {
        const auto it = next.find(r.friendId);
        // A seen time only moves forward, so a row with an older mtime changes nothing.
        if (it == next.end() || it->second < r.mtime) {
            next[r.friendId] = r.mtime;
            changed = true;
        }
    }
    // With nothing new, neither the listeners nor the store are bothered.
    if (!changed)
        return;
    set(next);
    if (const QString key = prefsKey(); !key.isEmpty())
        saveFriendTimeMap(prefs_, key, next);
}

int unseenFriendRequestCount(const std::vector<LocalFriendship>& pending, const FriendRequestsSeenMap& seen, const QDateTime& nowUtc)
{
    int count = 0;
    for (const LocalFriendship& r : pending) {
        // An age of exactly 14 days still counts. An mtime ahead of nowUtc gives a negative age
        // and passes too.
        if (r.status != friend_status::pendingReceived || r.mtime.msecsTo(nowUtc) > kFriendRequestFreshMs)
            continue;
        const auto it = seen.find(r.friendId);
        // A request that changes after it was seen counts again: seen at 10:00, an mtime of 10:05
        // counts and one of 10:00 does not.
        if (it == seen.end() || r.mtime > it->second)
            ++count;
    }
    return count;
}

} // namespace tallisk
