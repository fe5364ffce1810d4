/*
 * Keeps the time up to which each friend conversation was read, and works out which friends have
 * unread messages and what the newest message of each conversation is. The notifier loads its
 * stored map in the constructor; markRead changes the value first and then saves the whole map in
 * the background. The functions that parse, write and save a map of times do not depend on the
 * notifier. The last two functions compute their results only from their arguments.
 */
#include "services/friend_chat/friend_read_state.h"
#include "platform/account_stores.h"

#include "platform/preference_store.h"
#include "utils/async/task.h"
#include "utils/json.h"
#include "utils/time.h"

namespace tallisk {

namespace {

// Key and text are taken by value because the detached task can outlive the caller's strings. The
// store is held by reference and has to live until the save ends.
Task<void> saveQuietly(PreferenceStore& prefs, QString key, QString text)
{
    try {
        co_await prefs.saveString(std::move(key), std::move(text));
    } catch (const PreferenceStoreError&) {
    }
}

} // namespace

FriendLastReadNotifier::FriendLastReadNotifier(PreferenceStore& prefs, std::optional<QString> userId, const Clock* clock)
    : prefs_(prefs), userId_(std::move(userId)), clock_(clock)
{
    // Loading is synchronous, so ready() is already complete when the constructor returns.
    load();
    ready_.complete();
}

QString FriendLastReadNotifier::prefsKey() const
{
    // Signed out, nothing is kept.
    const QString id = userId_.value_or(QString());
    // For the user "u1" the account's own name is "friend_last_read_at_v1_u1". When there is no
    // key the result is the empty string, which load() and markRead() take as a sign not to touch
    // the store.
    return takeOverAccountPreference(prefs_, id, kPrefsKey, kPrefsKey + QLatin1Char('_') + id).value_or(QString());
}

std::optional<std::map<QString, QDateTime>> parseFriendTimeMap(const QString& text)
{
    // The text "{}" gives an empty map, which is a valid result, while "[]" and {"a":5} give none.
    const std::optional<Json> parsed = tryParseJson(text.toUtf8());
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    std::map<QString, QDateTime> out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (!it.value().is_string())
            return std::nullopt;
        const std::optional<QDateTime> t = parseIsoUtc(QString::fromStdString(it.value().get<std::string>()));
        if (!t)
            return std::nullopt;
        out[QString::fromStdString(it.key())] = *t;
    }
    return out;
}

QString friendTimeMapText(const std::map<QString, QDateTime>& times)
{
    Json all = Json::object();
    for (const auto& [key, at] : times)
        all[key.toStdString()] = isoUtc(at).toStdString();
    return toJsonText(all);
}

void saveFriendTimeMap(PreferenceStore& prefs, const QString& key, const std::map<QString, QDateTime>& times)
{
    spawnDetached(saveQuietly(prefs, key, friendTimeMapText(times)), "friend time map save");
}

// A stored map that cannot be read whole is ignored whole; a stored time wins over a mark
// only when it is later.
void FriendLastReadNotifier::load()
{
    const QString key = prefsKey();
    const std::optional<QString> stored = key.isEmpty() ? std::nullopt : prefs_.getString(key);
    const std::optional<FriendLastReadMap> loaded = stored ? parseFriendTimeMap(*stored) : std::nullopt;
    if (!loaded)
        return;
    FriendLastReadMap next = value();
    for (const auto& [peer, at] : *loaded) {
        const auto known = next.find(peer);
        if (known == next.end() || at > known->second)
            next[peer] = at;
    }
    set(std::move(next));
}

void FriendLastReadNotifier::markRead(const QString& peerId)
{
    FriendLastReadMap next = value();
    // The mark is the time of the call, not that of the newest message, so a message created later
    // than this still counts as unread.
    next[peerId] = clock_ ? clock_->nowUtc() : QDateTime::currentDateTimeUtc();
    set(next);
    // The value is already set here, so the mark holds for this run even without a key.
    if (const QString key = prefsKey(); !key.isEmpty())
        saveFriendTimeMap(prefs_, key, next);
}

QSet<QString> friendUnreadPeerSet(const std::optional<QString>& userId, const std::vector<LocalFriendMessage>& messages,
                                  const FriendLastReadMap& lastRead, const QSet<QString>& friendIds)
{
    QSet<QString> out;
    if (!userId)
        return out;
    for (const LocalFriendMessage& m : messages) {
        // Only messages from a friend to the user matter; the second test leaves out those the
        // user sent to their own id.
        if (m.receiverId != *userId || m.senderId == *userId || !friendIds.contains(m.senderId))
            continue;
        const auto read = lastRead.find(m.senderId);
        // A message created exactly at the read time counts as read: with a mark of 10:00, one
        // from 10:00 adds nothing and one from 10:01 adds its sender.
        if (read == lastRead.end() || read->second < m.createdAt)
            out.insert(m.senderId);
    }
    return out;
}

FriendLatestMessageMap friendLatestMessageMap(const std::optional<QString>& userId, const std::vector<LocalFriendMessage>& messages,
                                              const QSet<QString>& friendIds)
{
    FriendLatestMessageMap out;
    if (!userId)
        return out;
    for (const LocalFriendMessage& m : messages) {
        const bool own = m.senderId == *userId;
        if (!own && m.receiverId != *userId)
            continue;
        // The peer is the other side of the conversation, so sent and received messages compete
        // for the same entry.
        const QString peer = own ? m.receiverId : m.senderId;
        if (!friendIds.contains(peer))
            continue;
        const auto it = out.find(peer);
        // The input needs no order. Two messages from 10:00 with userSeq 4 and 7 leave the one
        // with 7, whichever comes first; on a full tie the earlier one in the list stays.
        if (it == out.end() || m.createdAt > it->second.createdAt || (m.createdAt == it->second.createdAt && m.userSeq > it->second.userSeq))
            out[peer] = m;
    }
    return out;
}

} // namespace tallisk
