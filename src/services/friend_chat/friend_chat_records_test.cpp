/*
 * Checks how friend chat data is read, named, sorted and counted, with every input built in
 * memory. Backend rows come from one good JSON row with single columns overridden, so a failure
 * points at that column. The display and read state tests pass plain structs to free functions,
 * and times are fixed by hand so that ties and limits are exact. The storage test shares one
 * preference store among many notifiers: a value written through one is checked by building
 * another on the same store, so the order of its steps matters.
 */
#include "services/friend_chat/friend_chat_records.h"
#include "platform/account_stores.h"
#include "services/friend_chat/friend_display.h"
#include "services/friend_chat/friend_read_state.h"
#include "services/friend_chat/friend_requests_seen_notifier.h"
#include "platform/preference_store.h"
#include "utils/time.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// A row that parses as it stands. The keys in changes replace the defaults one by one, so a test
// spells out just the column it is about.
Json friendshipRow(Json changes = Json::object())
{
    Json row{{"user_id", "u1"}, {"friend_id", "f1"}, {"status", "accepted"}, {"alias", nullptr},
             {"remark_info", nullptr}, {"user_seq", 3}, {"mtime", "2026-01-02T03:04:05.000Z"}};
    row.update(changes);
    return row;
}

// The message counterpart, with user_seq 7 and a null payload unless a test overrides them.
Json messageRow(Json changes = Json::object())
{
    Json row{{"id", "m1"}, {"sender_id", "a"}, {"receiver_id", "b"}, {"msg_type", "text"}, {"content", "hi"},
             {"payload", nullptr}, {"user_seq", 7}, {"created_at", "2026-01-02T03:04:05Z"}};
    row.update(changes);
    return row;
}

// Null is a legal value for some columns and not for others: a null remark_info reads as an empty
// object and a null alias as no alias, while a null user_seq is refused.
TEST(FriendChatRecords, RowsReadTheirColumnsOrFailWhole)
{
    const RemoteFriendshipRow f = RemoteFriendshipRow::fromJson(friendshipRow());
    EXPECT_EQ(f.remarkInfo, Json::object());
    EXPECT_EQ(f.alias, std::nullopt);
    EXPECT_EQ(f.userSeq, 3);
    const RemoteFriendMessageRow m = RemoteFriendMessageRow::fromJson(messageRow({{"content", nullptr}}));
    EXPECT_EQ(m.content, QString());
    EXPECT_EQ(m.payload, Json::object());

    // An empty expected value means that the row must throw.
    struct SeqCase {
        Json value;
        std::optional<qint64> expected;
    };
    // Text holding a whole number is accepted, a fraction is cut off (42.9 gives 42), and a
    // negative number passes. Text is read whole or not at all, so "4x" does not become 4.
    for (const SeqCase& k : {SeqCase{"42", 42}, SeqCase{42.9, 42}, SeqCase{-3, -3}, SeqCase{nullptr, std::nullopt}, SeqCase{"4x", std::nullopt}}) {
        if (k.expected)
            EXPECT_EQ(RemoteFriendMessageRow::fromJson(messageRow({{"user_seq", k.value}})).userSeq, *k.expected) << k.value.dump();
        else
            EXPECT_THROW(RemoteFriendMessageRow::fromJson(messageRow({{"user_seq", k.value}})), FriendRowFormatError) << k.value.dump();
    }
    // Each broken column fails the row, not only the column.
    const Json broken[] = {friendshipRow({{"status", 1}}), friendshipRow({{"remark_info", "x"}}), friendshipRow({{"mtime", "yesterday"}}),
                           friendshipRow({{"alias", 5}}), Json::array()};
    // The last entry is an array in place of an object, so the check covers the shape of the row
    // as well as its columns.
    for (const Json& row : broken)
        EXPECT_THROW(RemoteFriendshipRow::fromJson(row), FriendRowFormatError) << row.dump();
    // Null stands for an empty payload, but a list is a wrong type and is not turned into one.
    EXPECT_THROW(RemoteFriendMessageRow::fromJson(messageRow({{"payload", Json::array()}})), FriendRowFormatError);
}

TEST(FriendChatRecords, ProfilesNameThemselvesByDisplayNameUsernameOrId)
{
    // The gender is read from sex when there is no gender column, and gender wins when both are
    // there. Values that are not text are kept as text, 1 as "1" and true as "true".
    EXPECT_EQ(RemoteUserRow::fromJson(Json{{"id", "p"}, {"sex", 1}}).gender, QStringLiteral("1"));
    EXPECT_EQ(RemoteUserRow::fromJson(Json{{"id", "p"}, {"gender", true}, {"sex", 1}}).gender, QStringLiteral("true"));
    EXPECT_EQ(RemoteUserRow::fromJson(Json{{"id", "p"}}).gender, std::nullopt);
    // The id is the one name that must be there, as the last fallback below rests on it.
    EXPECT_THROW(RemoteUserRow::fromJson(Json{{"username", "x"}}), FriendRowFormatError);

    struct Case {
        Json row;
        QString name;
    };
    // A display name is trimmed and skipped when blank, while a username is returned with its
    // spaces, so " ann " stays as it is. With neither, the id "p" is the name.
    const Case cases[] = {
        {Json{{"id", "p"}, {"display_name", "  Ann Lee "}, {"username", "ann"}}, QStringLiteral("Ann Lee")},
        {Json{{"id", "p"}, {"display_name", "   "}, {"username", " ann "}}, QStringLiteral(" ann ")},
        {Json{{"id", "p"}, {"display_name", ""}, {"username", nullptr}}, QStringLiteral("p")},
        {Json{{"id", "p"}, {"display_name", "小明"}}, QStringLiteral("小明")},
    };
    for (const Case& k : cases)
        EXPECT_EQ(RemoteUserRow::fromJson(k.row).preferredName().unshownText(), k.name) << k.row.dump();
}

TEST(FriendDisplay, NamesComeFromAliasCacheProfileThenId)
{
    LocalFriendship f;
    f.friendId = QStringLiteral("f1");
    f.alias = QStringLiteral("  Bo  ");
    f.profileDisplayName = QStringLiteral("Display");
    EXPECT_EQ(resolveFriendDisplayName(QStringLiteral("f1"), f, std::nullopt), OutsideText(QStringLiteral("Bo")));
    // An alias of spaces alone counts as none, so the name cached on the friendship is next.
    f.alias = QStringLiteral("   ");
    EXPECT_EQ(resolveFriendDisplayName(QStringLiteral("f1"), f, std::nullopt), OutsideText(QStringLiteral("Display")));
    // Without alias and cached name the profile is asked, and its username answers since it has no
    // display name.
    f.profileDisplayName.reset();
    const RemoteUserRow profile{QStringLiteral("f1"), QStringLiteral("bob"), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(resolveFriendDisplayName(QStringLiteral("f1"), f, profile), OutsideText(QStringLiteral("bob")));
    EXPECT_EQ(resolveFriendDisplayName(QStringLiteral("f1"), std::nullopt, std::nullopt), OutsideText(QStringLiteral("f1")));
    // The map form does the same lookup by id: there is no friendship for f1, but its profile is
    // found.
    EXPECT_EQ(resolveFriendDisplayNameFromMaps(QStringLiteral("f1"), {}, {{QStringLiteral("f1"), profile}}), OutsideText(QStringLiteral("bob")));
}

TEST(FriendDisplay, ContactsSortAndGroupByPinyin)
{
    struct Case {
        QString name;
        QString key;
        QString initial;
    };
    // The key is trimmed and lower-cased, with Chinese characters spelled in pinyin without
    // spaces: "李Lei" becomes "lilei". The initial is the key's first character if it is a plain
    // Latin letter, else "#". So "Zoë" files under Z, but "Émile" goes to "#", as does a blank
    // name with its empty key.
    const Case cases[] = {
        {QStringLiteral("alice"), QStringLiteral("alice"), QStringLiteral("A")},
        {QStringLiteral("  Zoë "), QStringLiteral("zoë"), QStringLiteral("Z")},
        {QStringLiteral("张三"), QStringLiteral("zhangsan"), QStringLiteral("Z")},
        {QStringLiteral("李Lei"), QStringLiteral("lilei"), QStringLiteral("L")},
        {QStringLiteral("9lives"), QStringLiteral("9lives"), QStringLiteral("#")},
        {QStringLiteral("😀 smile"), QStringLiteral("😀 smile"), QStringLiteral("#")},
        {QStringLiteral("Émile"), QStringLiteral("émile"), QStringLiteral("#")},
        {QStringLiteral("   "), QString(), QStringLiteral("#")},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(friendContactSortKey(k.name), k.key) << k.name.toStdString();
        EXPECT_EQ(friendContactInitial(k.name), k.initial) << k.name.toStdString();
    }
}

// Content and payload keep their defaults, since read state looks at parties, times and sequence.
// A negative seq makes a row that is still being sent.
LocalFriendMessage message(QString id, QString from, QString to, qint64 seq, qint64 atSecs)
{
    LocalFriendMessage m;
    m.id = id;
    m.senderId = from;
    m.receiverId = to;
    m.msgType = QStringLiteral("text");
    m.userSeq = seq;
    m.createdAt = QDateTime::fromSecsSinceEpoch(atSecs, Qt::UTC);
    return m;
}

TEST(FriendReadState, UnreadAndLatestFollowReadTimesAndFriendsOnly)
{
    const QString me = QStringLiteral("me");
    const QSet<QString> friends{QStringLiteral("ann"), QStringLiteral("bo")};
    // Ann's three rows share the time 100 with sequences 1, 5 and 4. The greatest stands in the
    // middle, so taking the first or the last row of the list would give the wrong answer.
    const std::vector<LocalFriendMessage> all{
        message("1", "ann", "me", 1, 100), message("2", "bo", "me", 2, 200), message("3", "me", "bo", -1, 300),
        message("4", "stranger", "me", 3, 400), message("5", "ann", "me", 5, 100), message("6", "ann", "me", 4, 100),
    };
    FriendLastReadMap read{{QStringLiteral("bo"), QDateTime::fromSecsSinceEpoch(200, Qt::UTC)}};
    // Read exactly at the message's time counts as read; a stranger never counts.
    EXPECT_EQ(friendUnreadPeerSet(me, all, read, friends), QSet<QString>{QStringLiteral("ann")});
    // Without a current user nobody has unread messages, whatever the rows say.
    EXPECT_TRUE(friendUnreadPeerSet(std::nullopt, all, read, friends).isEmpty());

    const FriendLatestMessageMap latest = friendLatestMessageMap(me, all, friends);
    // This stops the test on a mismatch, because the lookups below need both friends. The stranger
    // has no entry.
    ASSERT_EQ(latest.size(), 2u);
    EXPECT_EQ(latest.at(QStringLiteral("ann")).id, QStringLiteral("5")) << "equal times: the greater sequence";
    EXPECT_EQ(latest.at(QStringLiteral("bo")).id, QStringLiteral("3")) << "a sending row later than the delivered one";
}

TEST(FriendReadState, StoredTimesLoadWholeOrNotAtAll)
{
    InMemoryPreferenceStore prefs;
    const QString me = QStringLiteral("me");
    // Used for its key, so that the test can plant a stored value without spelling out the key's
    // form.
    FriendLastReadNotifier probe(prefs, me);
    // One time is good and one is unreadable. The whole map is dropped, Ann's good time included,
    // and ready still completes.
    prefs.setString(probe.prefsKey(), QStringLiteral(R"({"ann":"2026-01-01T00:00:00.000Z","bo":"not a time"})"));
    FriendLastReadNotifier broken(prefs, me);
    EXPECT_TRUE(broken.value().empty());
    EXPECT_TRUE(broken.ready().isCompleted());

    ManualClock clock(QDateTime::fromSecsSinceEpoch(1000, Qt::UTC));
    // The broken text is removed first, so the writer starts from an empty store.
    prefs.remove(probe.prefsKey());
    FriendLastReadNotifier writer(prefs, me, &clock);
    writer.markRead(QStringLiteral("ann"));
    // Built after markRead, so it can have the time only from the store.
    FriendLastReadNotifier reader(prefs, me);
    EXPECT_EQ(reader.value(), writer.value());
    // Another account on the same machine reads nothing of it, and the old machine-wide key
    // is not consulted.
    EXPECT_TRUE(FriendLastReadNotifier(prefs, QStringLiteral("other")).value().empty());
    // The planted time is later than the writer's, so it would show if the two were merged or the
    // newer one won.
    prefs.setString(FriendLastReadNotifier::kPrefsKey, QStringLiteral(R"({"ann":"2030-01-01T00:00:00.000Z"})"));
    EXPECT_TRUE(FriendLastReadNotifier(prefs, QStringLiteral("other")).value().empty());
    EXPECT_EQ(FriendLastReadNotifier(prefs, me).value(), writer.value());
    // What an earlier version kept under a key with the id spliced in moves into the account's keys.
    const QString spliced = FriendLastReadNotifier::kPrefsKey + QStringLiteral("_old");
    prefs.setString(spliced, QStringLiteral(R"({"ann":"2026-01-01T00:00:00.000Z"})"));
    // Building the notifier is what moves the value: one entry is loaded, and the spliced key is
    // gone right after.
    EXPECT_EQ(FriendLastReadNotifier(prefs, QStringLiteral("old")).value().size(), 1u);
    EXPECT_FALSE(prefs.contains(spliced));
    EXPECT_EQ(accountOfStoreKey(FriendLastReadNotifier(prefs, QStringLiteral("old")).prefsKey()), QStringLiteral("old"));

    const QDateTime now = QDateTime::fromSecsSinceEpoch(20 * 86400, Qt::UTC);
    // A received request whose last change lies ageMs before now.
    auto request = [&](const char* id, qint64 ageMs) {
        LocalFriendship f;
        f.friendId = QString::fromLatin1(id);
        f.status = QStringLiteral("pending_received");
        f.mtime = now.addMSecs(-ageMs);
        return f;
    };
    // The age limit is inclusive: a request exactly kFriendRequestFreshMs old still counts, and
    // one a millisecond older does not. That leaves 2 of the 3.
    const std::vector<LocalFriendship> pending{request("fresh", 0), request("edge", kFriendRequestFreshMs), request("old", kFriendRequestFreshMs + 1)};
    FriendRequestsSeenNotifier seen(prefs, QStringLiteral("me"));
    EXPECT_EQ(unseenFriendRequestCount(pending, seen.value(), now), 2);
    // With "fresh" seen, "edge" alone is left to count.
    seen.markSeen({pending[0]});
    EXPECT_EQ(unseenFriendRequestCount(pending, seen.value(), now), 1);
    EXPECT_EQ(FriendRequestsSeenNotifier(prefs, QStringLiteral("me")).value(), seen.value()) << "kept per account";
    EXPECT_TRUE(FriendRequestsSeenNotifier(prefs, QStringLiteral("other")).value().empty());
}

} // namespace
