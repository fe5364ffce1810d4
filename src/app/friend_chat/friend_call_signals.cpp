/*
 * Works out which call dialogs or toasts a conversation's stored messages should cause. handle()
 * gets the whole list each time, reduces it to the newest rtc_call row of each channel, and
 * compares those rows with the highest sequence and the handled ids kept from earlier calls. The
 * first list only sets that mark, so reset() must come before the list of another conversation.
 */
#include "app/friend_chat/friend_call_signals.h"
#include "utils/json_limits.h"

#include "utils/json.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {

// Text that does not parse and JSON that is not an object both become an empty object, so callers
// can look up keys without checking the type.
Json decodePayload(const QString& text)
{
    Json decoded = tryParsePeerJson(text.toUtf8()).value_or(Json());
    return decoded.is_object() ? decoded : Json::object();
}

// A missing key and a null both give an empty string. Other values that are not strings come back
// as their JSON text, so the number 42 gives "42".
QString textOf(const Json& payload, const char* key)
{
    if (!payload.contains(key) || payload[key].is_null())
        return {};
    const Json& v = payload[key];
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

} // namespace

bool friendRtcEventNewer(const LocalFriendMessage& a, const LocalFriendMessage& b)
{
    if (a.createdAt != b.createdAt)
        return a.createdAt > b.createdAt;
    if (a.userSeq != b.userSeq)
        return a.userSeq > b.userSeq;
    return a.id > b.id;
}

std::vector<FriendCallReaction> FriendCallSignalTracker::handle(const std::vector<LocalFriendMessage>& rows, const QString& userId)
{
    // An empty conversation is a first list too: otherwise the first call of a new friendship
    // would be taken for one that was there before the conversation opened.
    if (rows.empty()) {
        seenFirstList_ = true;
        return {};
    }
    // QHash has no fixed order, so the channels are also listed as they first appear, and
    // reactions come out in that order.
    QStringList order;
    QHash<QString, LocalFriendMessage> newest;
    for (const LocalFriendMessage& r : rows) {
        if (r.msgType != QLatin1String("rtc_call"))
            continue;
        const QString channel = textOf(decodePayload(r.payload), "channel_id");
        if (channel.isEmpty())
            continue;
        auto it = newest.find(channel);
        if (it == newest.end()) {
            order << channel;
            newest.insert(channel, r);
        } else if (friendRtcEventNewer(r, *it)) {
            *it = r;
        }
    }
    if (!seenFirstList_) {
        for (const LocalFriendMessage& r : newest)
            highestSeq_ = std::max(highestSeq_, r.userSeq);
        seenFirstList_ = true;
        return {};
    }
    std::vector<FriendCallReaction> out;
    for (const QString& channel : order) {
        const LocalFriendMessage& r = newest[channel];
        if (r.userSeq <= highestSeq_ || handled_.contains(r.id))
            continue;
        // Marked before the sender and action are looked at, so the user's own signals and unknown
        // actions are used up too.
        handled_.insert(r.id);
        highestSeq_ = r.userSeq;
        const Json payload = decodePayload(r.payload);
        const QString action = textOf(payload, "action");
        QString callType = textOf(payload, "call_type");
        if (callType.isEmpty())
            callType = QStringLiteral("audio");
        if (r.senderId == userId)
            continue;
        if (action == QLatin1String("invite"))
            out.push_back({FriendCallReaction::Kind::incomingInvite, action, channel, callType});
        else if (action == QLatin1String("accept") || action == QLatin1String("reject") || action == QLatin1String("hangup"))
            out.push_back({FriendCallReaction::Kind::peerReplied, action, channel, callType});
    }
    return out;
}

void FriendCallSignalTracker::reset()
{
    handled_.clear();
    // Below zero, so after an empty first list even a row with sequence 0 is new.
    highestSeq_ = -1;
    seenFirstList_ = false;
}

QString friendCallReplyToast(const QString& action)
{
    if (action == QLatin1String("accept"))
        return QStringLiteral("The other person answered (RTC engine integration is coming in the next phase)");
    if (action == QLatin1String("reject"))
        return QStringLiteral("The other person declined the call");
    return QStringLiteral("The other person hung up");
}

} // namespace tallisk
