// What one realtime socket may make the server hold: its messages and what its channels keep.
// A socket past a bound is told why, and an ordinary socket beside it is still served.
#include "localbackend/realtime_hub.h"
#include "localbackend/test_backend_client.h"
#include "tests/support/resident_memory.h"

#include <QtCore/QElapsedTimer>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

bool closed(const RealtimeSocket& s)
{
    return s.ws.state() == QAbstractSocket::UnconnectedState;
}

Json joinPayload(const std::string& presenceKey, int bindings = 0)
{
    Json changes = Json::array();
    for (int i = 0; i < bindings; ++i)
        changes.push_back(Json{{"event", "*"}, {"schema", "public"}, {"table", "test_items"}});
    return Json{{"config", Json{{"presence", Json{{"key", presenceKey}}}, {"postgres_changes", changes}}}};
}

std::string reasonOf(const Json& reply)
{
    return reply["payload"]["response"].value("reason", std::string());
}

// The limit is on the message's bytes as they came: one just under it is answered, whatever
// its size in memory, and one past it is refused with the reason before the socket closes.
TEST(RealtimeBounds, MessagesAreAnsweredUpToTheLimitAndRefusedWithWhyPastIt)
{
    constexpr qint64 kMiB = 1024 * 1024;
    const struct {
        const char* name;
        qint64 bytes;
        bool answered;
    } cases[] = {
        {"1 MiB", kMiB, true},
        {"1.8 MiB", kMiB * 18 / 10, true},
        {"3.9 MiB", kMiB * 39 / 10, true},
        {"3.9 MiB of two-byte characters", kMiB * 39 / 10, true},
        {"4.1 MiB", kMiB * 41 / 10, false},
    };
    TestBackend server;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RealtimeSocket s(server, server.backend->anonKey());
        // Each "é" is two bytes on the wire and one character in memory.
        const bool wide = std::string(k.name).find("two-byte") != std::string::npos;
        const std::string filler = wide ? [&] {
            std::string t;
            for (qint64 i = 0; i < k.bytes / 2; ++i)
                t += "\xC3\xA9";
            return t;
        }()
                                        : std::string(size_t(k.bytes), 'x');
        s.push("phoenix", "heartbeat", Json{{"filler", filler}}, "big");
        if (k.answered) {
            EXPECT_EQ(s.replyTo("big")["payload"]["status"], "ok");
            EXPECT_FALSE(closed(s));
            continue;
        }
        ASSERT_TRUE(test::waitUntil([&] { return s.heard("phx_reply", "message too large"); }, 10000));
        EXPECT_TRUE(test::waitUntil([&] { return closed(s); }, 10000));
    }
    RealtimeSocket ordinary(server, server.backend->anonKey());
    ordinary.push("phoenix", "heartbeat", Json::object(), "hb");
    EXPECT_EQ(ordinary.replyTo("hb")["payload"]["status"], "ok");
}

// Joins that would make one socket keep without end are refused, each saying which bound it
// passed, and a long ref is not echoed back; what the socket keeps stays within its share.
TEST(RealtimeBounds, JoinsPastTheSocketsBoundsAreRefusedAndAnotherSocketStillJoins)
{
    TestBackend server;
    RealtimeSocket hostile(server, server.backend->anonKey());
    const std::string big(200 * 1024, 'k');
    const struct {
        const char* name;
        Json frame;
        const char* reason;
    } refused[] = {
        {"a long join_ref", Json{{"topic", "realtime:a"}, {"event", "phx_join"}, {"payload", joinPayload("k")}, {"ref", "r1"}, {"join_ref", big}},
         "join_ref too long"},
        {"a long presence key", Json{{"topic", "realtime:b"}, {"event", "phx_join"}, {"payload", joinPayload(big)}, {"ref", "r2"}, {"join_ref", "r2"}},
         "presence key too long"},
        {"a long topic", Json{{"topic", "realtime:" + big}, {"event", "phx_join"}, {"payload", joinPayload("k")}, {"ref", "r3"}, {"join_ref", "r3"}},
         "topic too long"},
        {"too many bindings", Json{{"topic", "realtime:c"}, {"event", "phx_join"}, {"payload", joinPayload("k", RealtimeHub::kMaxBindingsPerJoin + 1)}, {"ref", "r4"}, {"join_ref", "r4"}},
         "too many postgres_changes bindings"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        const qsizetype before = hostile.frames.size();
        hostile.ws.sendTextMessage(toJsonText(k.frame));
        ASSERT_TRUE(test::waitUntil([&] { return hostile.heard("phx_reply", k.reason); }));
        for (qsizetype i = before; i < hostile.frames.size(); ++i)
            EXPECT_LT(hostile.frames[i].dump().size(), 4096u) << "the long field came back";
    }

    // Distinct topics with keys as long as allowed, until the channel cap.
    test::resetPeakResident();
    const qint64 rss = test::peakResidentBytes();
    const std::string key(size_t(RealtimeHub::kMaxPresenceKeyBytes) - 3, 'p');
    for (int i = 0; i < RealtimeHub::kMaxChannelsPerSocket; ++i)
        hostile.push("realtime:t" + std::to_string(i), "phx_join", joinPayload(key + std::to_string(i)), "j" + std::to_string(i));
    ASSERT_EQ(hostile.replyTo("j" + std::to_string(RealtimeHub::kMaxChannelsPerSocket - 1))["payload"]["status"], "ok");
    hostile.push("realtime:one-more", "phx_join", joinPayload("k"), "past");
    EXPECT_NE(reasonOf(hostile.replyTo("past")).find("too many channels"), std::string::npos);
    // A presence meta past its bound is refused, and one within it is tracked.
    hostile.push("realtime:t0", "presence", Json{{"event", "track"}, {"payload", Json{{"blob", std::string(RealtimeHub::kMaxPresenceMetaBytes, 'm')}}}}, "fat");
    EXPECT_NE(reasonOf(hostile.replyTo("fat")).find("presence payload too large"), std::string::npos);
    hostile.push("realtime:t0", "presence", Json{{"event", "track"}, {"payload", Json{{"device", "d"}}}}, "slim");
    EXPECT_EQ(hostile.replyTo("slim")["payload"]["status"], "ok");
    // Metas each within their bound, together past what the socket may keep.
    const std::string meta(60 * 1024, 'm');
    for (int i = 1; i < 30; ++i)
        hostile.push("realtime:t" + std::to_string(i), "presence", Json{{"event", "track"}, {"payload", Json{{"blob", meta}}}}, "m" + std::to_string(i));
    EXPECT_TRUE(test::waitUntil([&] { return hostile.heard("phx_reply", "past this socket's share"); }));
    EXPECT_LE(server.backend->byteBudget()->used(), RealtimeHub::kKeptBytesPerSocket + 1024 * 1024);
    EXPECT_LT(test::peakResidentBytes() - rss, 64LL * 1024 * 1024);

    RealtimeSocket ordinary(server, server.backend->anonKey());
    ordinary.push("realtime:t0", "phx_join", joinPayload("me"), "mine");
    EXPECT_EQ(ordinary.replyTo("mine")["payload"]["status"], "ok");
    EXPECT_FALSE(closed(hostile));
}

// Change filters are read once at join and kept within the socket's share: a filter past its
// bounds is refused with why, long ones fill the share after a few joins, and a write then
// reaches the listener while another user is answered at once.
TEST(RealtimeBounds, ChangeFiltersAreBoundedCountedAndReadOnce)
{
    TestBackend server;
    BackendCaller c(server);
    const Json session = c.signUp(QStringLiteral("filters@example.test"));
    const QByteArray bearer = BackendCaller::bearer(session);
    const Json other = c.signUp(QStringLiteral("bystander@example.test"));
    auto listInFilter = [](int values, size_t width) {
        std::string f = "title=in.(";
        for (int i = 0; i < values - 1; ++i)
            f += std::string(width, char('a' + i % 20)) + ",";
        return f + "hit)";
    };
    auto join = [&](RealtimeSocket& s, const std::string& topic, const std::string& filter, int bindings, const std::string& ref) {
        Json changes = Json::array();
        for (int i = 0; i < bindings; ++i)
            changes.push_back(Json{{"event", "*"}, {"schema", "public"}, {"table", "test_items"}, {"filter", filter}});
        s.push(topic, "phx_join", Json{{"config", Json{{"postgres_changes", changes}}}, {"access_token", session["access_token"]}}, ref);
        return s.replyTo(ref);
    };

    RealtimeSocket hostile(server, server.backend->anonKey());
    const struct {
        const char* name;
        std::string filter;
        const char* reason;
    } refused[] = {
        {"a filter past its length", "title=eq." + std::string(size_t(RealtimeHub::kMaxFilterBytes), 'x'), "filter too long"},
        {"an in list past its count", listInFilter(int(RealtimeHub::kMaxFilterValues) + 1, 1), "filter in list too long"},
    };
    for (const auto& k : refused) {
        SCOPED_TRACE(k.name);
        EXPECT_NE(reasonOf(join(hostile, "realtime:refused", k.filter, 1, k.name)).find(k.reason), std::string::npos);
    }

    // Filters as long as allowed on every binding: the share ends the joins while what they keep is within it.
    const std::string longFilter = listInFilter(int(RealtimeHub::kMaxFilterValues), 38);
    ASSERT_LE(qsizetype(longFilter.size()), RealtimeHub::kMaxFilterBytes);
    qint64 keptFilterBytes = 0;
    for (int i = 0; i < RealtimeHub::kMaxChannelsPerSocket; ++i) {
        const Json r = join(hostile, "realtime:f" + std::to_string(i), longFilter, RealtimeHub::kMaxBindingsPerJoin, "f" + std::to_string(i));
        if (r["payload"]["status"] != "ok") {
            EXPECT_NE(reasonOf(r).find("past this socket's share"), std::string::npos) << r.dump();
            break;
        }
        keptFilterBytes += qint64(longFilter.size()) * RealtimeHub::kMaxBindingsPerJoin;
    }
    EXPECT_GT(keptFilterBytes, 0);
    EXPECT_LE(keptFilterBytes, RealtimeHub::kKeptBytesPerSocket);
    EXPECT_LE(server.backend->byteBudget()->used(), RealtimeHub::kKeptBytesPerSocket + 1024 * 1024);

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"title", "hit"}}), {{"Authorization", bearer}}).status, 201);
    const BackendReply read = c.call("GET", QStringLiteral("/rest/v1/test_items?select=title"), {}, {{"Authorization", BackendCaller::bearer(other)}});
    EXPECT_EQ(read.status, 200);
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_TRUE(test::waitUntil([&] { return hostile.heard("postgres_changes", "\"hit\""); }));
    EXPECT_FALSE(closed(hostile));
}

} // namespace
