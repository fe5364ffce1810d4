#pragma once

#include "services/sync/local_db/local_db_rows.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <vector>

namespace tallisk {

// What the page does about one new call signal.
struct FriendCallReaction {
    enum class Kind { incomingInvite, peerReplied };
    Kind kind = Kind::incomingInvite;
    QString action;
    QString channelId;
    QString callType;
    bool operator==(const FriendCallReaction&) const = default;
};

// Whether a is newer than b: by creation time, then sequence, then id.
bool friendRtcEventNewer(const LocalFriendMessage& a, const LocalFriendMessage& b);

// The call signals of one open conversation, acted on once each: only the newest signal of each
// call counts, and what existed when the conversation opened counts as seen.
class FriendCallSignalTracker {
public:
    std::vector<FriendCallReaction> handle(const std::vector<LocalFriendMessage>& rows, const QString& userId);
    // Another friend: their signals are taken as seen again.
    void reset();
    qint64 highestSeq() const { return highestSeq_; }

private:
    QSet<QString> handled_;
    qint64 highestSeq_ = -1;
    bool seenFirstList_ = false;
};

// The toast of the friend's reply to the user's call.
QString friendCallReplyToast(const QString& action);

} // namespace tallisk
