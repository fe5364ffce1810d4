#include "app/dodedov_chat/remote_session_viewer.h"

#include "utils/shown_text.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

const QString kViewedSession = QStringLiteral("6c1f7c1e-8a43-4d3c-9b1e-2f7c6a1d0e55");
const QString kMe = QStringLiteral("me");

Json messagesOf(int from, int count)
{
    Json list = Json::array();
    for (int i = 0; i < count; ++i)
        list.push_back(Json{{"n", from + i}});
    return list;
}

// A signal as the transport hands it over: "sender" is the desktop that sent it ("from" when
// the fields name one, else the host).
RemoteSignal signal(const char* type, Json fields)
{
    if (!fields.contains("sender"))
        fields["sender"] = fields.contains("from") ? fields["from"] : Json("host");
    if (!fields.contains("session_id"))
        fields["session_id"] = kViewedSession.toStdString();
    if (!fields.contains("to"))
        fields["to"] = kMe.toStdString();
    return RemoteSignal{QString::fromLatin1(type), fields};
}

QList<int> numbers(const RemoteSessionViewer& v)
{
    QList<int> out;
    for (const Json& m : v.messages())
        out << m["n"].get<int>();
    return out;
}

} // namespace

TEST(RemoteSessionViewerTest, SnapshotsAndDeltasOnlyFromTheHostAndOnlyForThisSheet)
{
    RemoteSessionViewer v(nullptr, kViewedSession, kMe, QString(), {});
    v.onSignal(signal("snapshot", Json{{"to", "someone-else"}, {"index", 0}, {"messages", messagesOf(0, 3)}}));
    v.onSignal(signal("snapshot", Json{{"session_id", "other"}, {"index", 0}, {"messages", messagesOf(0, 3)}}));
    Json noTo{{"session_id", kViewedSession.toStdString()}, {"index", 0}, {"messages", messagesOf(0, 3)}};
    v.onSignal(RemoteSignal{QStringLiteral("snapshot"), noTo});
    EXPECT_FALSE(v.isConnected());

    v.onSignal(signal("snapshot", Json{{"to", ""}, {"from", "host"}, {"index", 40}, {"messages", messagesOf(40, 20)}}));
    ASSERT_TRUE(v.isConnected());
    EXPECT_EQ(v.hostDeviceId(), QStringLiteral("host"));
    EXPECT_EQ(v.messages().size(), 20);

    // Another device answering for the same conversation cannot take over, nor patch the list,
    // nor speak for the host by naming it.
    v.onSignal(signal("snapshot", Json{{"from", "intruder"}, {"index", 0}, {"messages", messagesOf(0, 1)}}));
    v.onSignal(signal("delta", Json{{"sender", "intruder"}, {"index", 40}, {"messages", messagesOf(0, 1)}}));
    v.onSignal(signal("snapshot", Json{{"sender", "intruder"}, {"from", "host"}, {"index", 0}, {"messages", messagesOf(0, 1)}}));
    EXPECT_EQ(v.messages().size(), 20);

    // Opened for the desktop that holds the conversation, the viewer waits for that one: a
    // desktop that answers first with an empty list of its own is not taken for the host.
    RemoteSessionViewer bound(nullptr, kViewedSession, kMe, QStringLiteral("host"), {});
    bound.onSignal(signal("snapshot", Json{{"sender", "other-desk"}, {"index", 0}, {"messages", Json::array()}}));
    EXPECT_FALSE(bound.isConnected());
    bound.onSignal(signal("snapshot", Json{{"index", 0}, {"messages", messagesOf(0, 2)}}));
    EXPECT_TRUE(bound.isConnected());
    EXPECT_EQ(bound.messages().size(), 2);

    struct Case {
        const char* name;
        std::optional<int> index;
        int expectedSize;
    };
    const Case cases[] = {
        {"inside the list: the tail is replaced", 55, 17}, {"before the base: appended", 30, 22},
        {"without an index: appended", std::nullopt, 22},  {"past the end: appended", 60, 22},
    };
    for (const Case& k : cases) {
        RemoteSessionViewer w(nullptr, kViewedSession, kMe, QString(), {});
        w.onSignal(signal("snapshot", Json{{"from", "host"}, {"index", 40}, {"messages", messagesOf(40, 20)}}));
        Json delta{{"messages", messagesOf(100, 2)}};
        if (k.index)
            delta["index"] = *k.index;
        w.onSignal(signal("delta", delta));
        EXPECT_EQ(w.messages().size(), k.expectedSize) << k.name;
        EXPECT_EQ(numbers(w).last(), 101) << k.name;
        EXPECT_EQ(w.baseIndex(), 40) << k.name;
    }

    // Malformed entries are dropped; a snapshot without "from" after the first still applies.
    v.onSignal(signal("snapshot", Json{{"messages", Json::array({Json{{"n", 1}}, 7, "x", nullptr})}}));
    EXPECT_EQ(numbers(v), QList<int>{1});
    EXPECT_EQ(v.baseIndex(), 0);
}

TEST(RemoteSessionViewerTest, OnlyTheHostsRefusalsAreToldAndOlderDesktopsAreRead)
{
    RemoteSessionViewer v(nullptr, kViewedSession, kMe, QStringLiteral("host"), {});
    QStringList notices;
    QObject::connect(&v, &RemoteSessionViewer::notice, [&](const ShownText& t) { notices << t.english(); });
    // A desktop that does not hold the conversation is not the one it was sent to.
    v.onSignal(signal("not_here", Json{{"sender", "other-desk"}}));
    v.onSignal(signal("busy", Json{{"sender", "other-desk"}, {"reason", "foreign_session"}}));
    EXPECT_TRUE(notices.isEmpty());
    v.onSignal(signal("not_here", Json::object()));
    v.onSignal(signal("busy", Json{{"reason", "foreign_session"}}));
    v.onSignal(signal("busy", Json{{"reason", "other"}}));
    EXPECT_EQ(notices, (QStringList{"This conversation is not on Unnamed device", "This conversation is not on Unnamed device",
                                    "The remote device is busy. Try again later."}));

    // Without a known host, the first to refuse is no reason to give up on the rest.
    RemoteSessionViewer unbound(nullptr, kViewedSession, kMe, QString(), {});
    QObject::connect(&unbound, &RemoteSessionViewer::notice, [&](const ShownText& t) { notices << t.english(); });
    unbound.onSignal(signal("not_here", Json{{"sender", "other-desk"}}));
    EXPECT_EQ(notices.size(), 3);
    EXPECT_FALSE(unbound.hostDeviceId());
}

TEST(RemoteSessionViewerTest, ButtonLabels)
{
    const std::pair<const char*, const char*> labels[] = {
        {"拒绝", "Reject"},       {"Reject", "Reject"},      {"取消", "Cancel"},       {"允许一次", "Allow once"},
        {"本次允许", "Allow once"}, {"开始实现", "Start implementation"}, {"继续规划", "Continue planning"}, {"Peut-être", "Peut-être"},
    };
    for (const auto& [in, out] : labels)
        EXPECT_EQ(RemoteSessionViewer::permissionLabel(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(RemoteSessionViewerTest, CardsAreShownOnceEachAndNeverFromAnotherHost)
{
    QList<Json> shown;
    RemoteSessionViewer v(nullptr, kViewedSession, kMe, QString(), [&](Json card) -> Task<std::optional<Json>> {
        shown << card;
        co_return Json(true);
    });
    v.onSignal(signal("snapshot", Json{{"from", "host"}, {"index", 0}, {"messages", Json::array()}}));
    v.onSignal(signal("permission_card", Json{{"from", "intruder"}, {"request_id", "r0"}, {"kind", "confirm"}}));
    v.onSignal(signal("permission_card", Json{{"from", kMe.toStdString()}, {"request_id", "r0"}, {"kind", "confirm"}}));
    v.onSignal(signal("permission_card", Json{{"from", "host"}, {"request_id", "r1"}, {"kind", "other"}}));
    v.onSignal(signal("permission_card", Json{{"from", "host"}, {"kind", "confirm"}}));
    EXPECT_EQ(v.queuedCards(), 0);
    EXPECT_FALSE(v.activeRequestId());
    // Without a service no card can be answered; none is kept either.
    v.onSignal(signal("permission_card_removed", Json{{"from", "host"}, {"request_id", "r2"}}));
    v.onSignal(signal("permission_card", Json{{"from", "host"}, {"request_id", "r2"}, {"kind", "confirm"}}));
    EXPECT_EQ(v.queuedCards(), 0) << "a withdrawn card is not shown later";
}
