#include "localbackend/test_backend_client.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// The tables the app reads and writes, as a user and before sign-in.
class AppTablesTest : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller caller{server};
};

TEST_F(AppTablesTest, FeatureFlagsAreReadableBeforeSignInAndWritableOnlyByTheService)
{
    // The start-up query of the app, with the anon key alone.
    BackendReply r = caller.call("GET", QStringLiteral("/rest/v1/feature_flags?select=key,value,target_platforms,rollout_percentage&enabled=eq.true"));
    EXPECT_EQ(r.status, 200) << r.raw.constData();
    EXPECT_EQ(r.body, Json::array());
    const HeaderPairs service = {{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    r = caller.call("POST", QStringLiteral("/rest/v1/feature_flags"), toJsonBytes(Json{{"key", "beta"}, {"value", true}, {"enabled", true}}), service, false);
    EXPECT_EQ(r.status, 201) << r.raw.constData();
    r = caller.call("GET", QStringLiteral("/rest/v1/feature_flags?select=key,value&enabled=eq.true"));
    EXPECT_EQ(r.body, Json::array({Json{{"key", "beta"}, {"value", true}}}));
    const Json session = caller.signUp(QStringLiteral("flags@example.test"));
    r = caller.call("POST", QStringLiteral("/rest/v1/feature_flags"), toJsonBytes(Json{{"key", "mine"}, {"enabled", true}}),
                    {{"Authorization", BackendCaller::bearer(session)}});
    EXPECT_GE(r.status, 400);
}

TEST_F(AppTablesTest, SynchronisedTablesAreOwnedAndSequencedPerUser)
{
    const Json a = caller.signUp(QStringLiteral("seq-a@example.test"));
    const Json b = caller.signUp(QStringLiteral("seq-b@example.test"));
    const HeaderPairs asA = {{"Authorization", BackendCaller::bearer(a)}, {"Prefer", "return=representation,resolution=merge-duplicates"}};
    qint64 last = 0;
    for (const char* table : {"orchard_trees", "orchard_care_logs", "g_photos", "projects", "g_user_episodes", "cooking_recipes"}) {
        BackendReply r = caller.call("POST", QStringLiteral("/rest/v1/%1").arg(QLatin1String(table)), toJsonBytes(Json{{"id", "row-1"}}), asA);
        ASSERT_EQ(r.status, 201) << table << r.raw.constData();
        const qint64 seq = r.body[0]["user_seq"].get<qint64>();
        EXPECT_GT(seq, last) << table;
        last = seq;
        EXPECT_EQ(r.body[0]["user_id"], a["user"]["id"]);
    }
    BackendReply other = caller.call("GET", QStringLiteral("/rest/v1/orchard_trees?select=id"), {}, {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_EQ(other.body, Json::array());
    // Dictionaries are the same for everyone and read-only for users.
    BackendReply dict = caller.call("GET", QStringLiteral("/rest/v1/orchard_species?select=*"), {}, {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_EQ(dict.status, 200);
    dict = caller.call("POST", QStringLiteral("/rest/v1/orchard_species"), toJsonBytes(Json{{"name", "x"}}), {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_GE(dict.status, 400);
}

TEST_F(AppTablesTest, AChangeListenerOnAnUnknownTableRefusesTheJoin)
{
    RealtimeSocket ws(server, server.backend->anonKey());
    ws.push("realtime:x", "phx_join", Json{{"config", Json{{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}})}}}}, "1");
    const Json reply = ws.replyTo("1");
    EXPECT_EQ(reply["payload"]["status"], "error");
    ws.push("realtime:y", "phx_join", Json{{"config", Json{{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "orchard_trees"}}})}}}}, "2");
    EXPECT_EQ(ws.replyTo("2")["payload"]["status"], "ok");
}

} // namespace
