/*
 * Checks the call signal tracker and the order it relies on, using rows built in memory. signal()
 * and call() make a message and its payload, and the tests pass whole lists to handle(), growing
 * them as a conversation would. A tracker carries its state from one call to the next, so the
 * order of the handle() calls within a test matters.
 */
#include "app/friend_chat/friend_call_signals.h"

#include "utils/json.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace friend_call_signals_test {

const QString kMe = QStringLiteral("me");
const QString kFriend = QStringLiteral("fr");
const QDateTime kT0 = QDateTime(QDate(2026, 5, 2), QTime(10, 0), Qt::UTC);

// Builds a call row between the two test users, with the receiver derived from the sender. Left at
// 0, secs takes the value of seq, so sequence 10 is created at 10:00:10 and a higher sequence is
// also later in time. Passing secs sets the time apart from the sequence.
LocalFriendMessage signal(const char* id, QString sender, qint64 seq, Json payload, int secs = 0)
{
    LocalFriendMessage m;
    m.id = QString::fromLatin1(id);
    m.senderId = sender;
    m.receiverId = sender == kMe ? kFriend : kMe;
    m.msgType = QStringLiteral("rtc_call");
    m.content = QStringLiteral("视频通话");
    m.payload = QString::fromStdString(payload.dump());
    m.userSeq = seq;
    m.createdAt = kT0.addSecs(secs ? secs : seq);
    return m;
}

// A null type leaves call_type out of the payload altogether, which is how the fallback to "audio"
// is reached.
Json call(const char* action, const char* channel, const char* type = "video")
{
    Json p{{"action", action}, {"channel_id", channel}};
    if (type)
        p["call_type"] = type;
    return p;
}

using Kind = FriendCallReaction::Kind;

// Each case gets its own tracker, opened on a list holding one invitation with sequence 5, so
// arriving rows count as new from sequence 6 on.
TEST(FriendCallSignalsTest, EachNewSignalIsActedOnOnceAndOnlyTheNewestOfItsCall)
{
    struct Case {
        const char* what;
        std::vector<LocalFriendMessage> arriving;
        std::vector<FriendCallReaction> expected;
    };
    // In the last case c4 has rows 10 and 9 and c5 has row 12. Row 9 is older and does not replace
    // row 10, so the mark goes from 5 to 10 to 12 and both replies are reported, c4 first.
    const Case cases[] = {
        {"an invitation opens the incoming dialog",
         {signal("i1", kFriend, 10, call("invite", "c1"))},
         {{Kind::incomingInvite, QStringLiteral("invite"), QStringLiteral("c1"), QStringLiteral("video")}}},
        {"invite and hangup of one call together: only the hangup",
         {signal("i1", kFriend, 10, call("invite", "c1")), signal("h1", kFriend, 11, call("hangup", "c1"))},
         {{Kind::peerReplied, QStringLiteral("hangup"), QStringLiteral("c1"), QStringLiteral("video")}}},
        {"the user's own replies from another device do nothing",
         {signal("a1", kMe, 10, call("accept", "c1")), signal("h2", kMe, 11, call("hangup", "c2"))},
         {}},
        {"no channel id, nothing",
         {signal("x1", kFriend, 10, Json{{"action", "invite"}, {"call_type", "video"}}),
          signal("x2", kFriend, 11, Json{{"action", "invite"}, {"channel_id", ""}})},
         {}},
        {"a missing call type is a voice call",
         {signal("v1", kFriend, 10, call("invite", "c3", nullptr))},
         {{Kind::incomingInvite, QStringLiteral("invite"), QStringLiteral("c3"), QStringLiteral("audio")}}},
        {"a payload that is not an object is no signal",
         {[] {
             // An array is valid JSON, so this reaches the object check in decodePayload() and not
             // the parse failure. The row then has no channel id and is skipped.
             LocalFriendMessage m = signal("j1", kFriend, 10, Json::object());
             m.payload = QStringLiteral("[\"invite\"]");
             return m;
         }()},
         {}},
        {"replies of two calls, each in the order the calls first appear",
         {signal("r1", kFriend, 10, call("reject", "c4")), signal("r2", kFriend, 12, call("accept", "c5")),
          signal("r0", kFriend, 9, call("invite", "c4"))},
         {{Kind::peerReplied, QStringLiteral("reject"), QStringLiteral("c4"), QStringLiteral("video")},
          {Kind::peerReplied, QStringLiteral("accept"), QStringLiteral("c5"), QStringLiteral("video")}}},
    };
    // The conversation opened with an unanswered invitation: taken as seen.
    const LocalFriendMessage old = signal("old", kFriend, 5, call("invite", "c0"));
    for (const Case& c : cases) {
        FriendCallSignalTracker t;
        EXPECT_TRUE(t.handle({old}, kMe).empty()) << c.what;
        // The old row stays in the second list, because handle() is given the full conversation
        // each time and not just what was added.
        std::vector<LocalFriendMessage> rows{old};
        rows.insert(rows.end(), c.arriving.begin(), c.arriving.end());
        EXPECT_EQ(t.handle(rows, kMe), c.expected) << c.what;
        // Every later build sees the same list: nothing twice.
        EXPECT_TRUE(t.handle(rows, kMe).empty()) << c.what;
    }
}

// The first list sets the mark to 20 without a reaction. Sequence 15 then fails the comparison
// although its id was never handled, and the empty list after it changes nothing.
TEST(FriendCallSignalsTest, ASignalNotAboveTheHighestSequenceIsIgnoredAndAFriendChangeForgets)
{
    FriendCallSignalTracker t;
    const LocalFriendMessage late = signal("late", kFriend, 20, call("hangup", "c9"));
    EXPECT_TRUE(t.handle({late}, kMe).empty());
    EXPECT_EQ(t.highestSeq(), 20);
    // A new id with a lower sequence, arriving later (a delayed pull), is not acted on.
    EXPECT_TRUE(t.handle({late, signal("early", kFriend, 15, call("invite", "c8"))}, kMe).empty());
    EXPECT_TRUE(t.handle({}, kMe).empty());

    // Another friend: their existing signals are seen, not acted on.
    t.reset();
    EXPECT_TRUE(t.handle({signal("i7", kFriend, 3, call("invite", "c7"))}, kMe).empty());

    // A conversation opened empty: its very first invitation rings.
    FriendCallSignalTracker fresh;
    EXPECT_TRUE(fresh.handle({}, kMe).empty());
    // The empty list used up the first-list step and left the mark at -1, so sequence 1 is above
    // it and is reported.
    EXPECT_EQ(fresh.handle({signal("i1", kFriend, 1, call("invite", "c1"))}, kMe).size(), 1u);
}

TEST(FriendCallSignalsTest, NewerIsByTimeThenSequenceThenId)
{
    // The fixed row has second 100, sequence 2 and id "b". Each case differs from it in the field
    // that should decide: second 99 loses even with sequence 9, sequence 3 wins at equal time, and
    // at equal time and sequence "b" beats "a" but loses to "c".
    const LocalFriendMessage a = signal("b", kFriend, 2, call("invite", "c"), 100);
    struct Case {
        LocalFriendMessage other;
        bool aIsNewer;
    };
    const Case cases[] = {
        {signal("a", kFriend, 9, call("invite", "c"), 99), true},
        {signal("a", kFriend, 1, call("invite", "c"), 101), false},
        {signal("a", kFriend, 1, call("invite", "c"), 100), true},
        {signal("a", kFriend, 3, call("invite", "c"), 100), false},
        {signal("a", kFriend, 2, call("invite", "c"), 100), true},
        {signal("c", kFriend, 2, call("invite", "c"), 100), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(friendRtcEventNewer(a, c.other), c.aIsNewer) << c.other.id.toStdString() << " " << c.other.userSeq;
}

} // namespace friend_call_signals_test
