#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/completer.h"
#include "utils/state/notifier.h"

#include <QtCore/QDateTime>
#include <QtCore/QSet>

#include <map>
#include <optional>
#include <vector>

namespace tallisk {

class Clock;
class PreferenceStore;

using FriendLastReadMap = std::map<QString, QDateTime>;
using FriendLatestMessageMap = std::map<QString, LocalFriendMessage>;

// Up to when the user has read each friend conversation, kept per account under
// "friend_last_read_at_v1_" and the user id: one machine key would let one account's reading
// clear another's unread marks.
class FriendLastReadNotifier : public Notifier<FriendLastReadMap> {
public:
    static inline const QString kPrefsKey = QStringLiteral("friend_last_read_at_v1");
    FriendLastReadNotifier(PreferenceStore& prefs, std::optional<QString> userId, const Clock* clock = nullptr);

    QString prefsKey() const;

    // Completes once the stored times are loaded, also when loading failed.
    SharedFuture<void> ready() const { return ready_.future(); }
    void markRead(const QString& peerId);

private:
    void load();

    PreferenceStore& prefs_;
    std::optional<QString> userId_;
    const Clock* clock_;
    Completer<void> ready_;
};

// The stored form of a map of times: one JSON object of ISO-8601 texts. None when the text is
// not such an object in every entry.
std::optional<std::map<QString, QDateTime>> parseFriendTimeMap(const QString& text);
QString friendTimeMapText(const std::map<QString, QDateTime>& times);
// Saves times under key off the event loop. A failed save loses nothing of this run: the
// marks stay in memory and the next one writes the whole map again.
void saveFriendTimeMap(PreferenceStore& prefs, const QString& key, const std::map<QString, QDateTime>& times);

// The ids of the friends with a received message created after their last-read time (or with
// none). Only accepted friends count: a message from anyone else is not the user's to read.
QSet<QString> friendUnreadPeerSet(const std::optional<QString>& userId, const std::vector<LocalFriendMessage>& messages,
                                  const FriendLastReadMap& lastRead, const QSet<QString>& friendIds);
// The newest message of each conversation with an accepted friend, by creation time and then
// sequence; sending and failed rows count like any other.
FriendLatestMessageMap friendLatestMessageMap(const std::optional<QString>& userId, const std::vector<LocalFriendMessage>& messages,
                                              const QSet<QString>& friendIds);

} // namespace tallisk
