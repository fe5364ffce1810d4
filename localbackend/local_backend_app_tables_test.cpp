/*
 * Runs a local backend in each test and drives it through its REST and realtime endpoints to check
 * who may read and write the app's tables. The fixture owns the server and a caller bound to it;
 * tests sign up users through the caller and then send requests with a user's bearer token, the
 * service key or no user at all. A refused write is usually followed by a read, so the stored
 * state is checked as well as the status. Steps within a test depend on their order, because later
 * requests use rows, ids and sequence numbers left by earlier ones.
 */
#include "localbackend/test_backend_client.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// The tables the app reads and writes, as a user and before sign-in.
class AppTablesTest : public ::testing::Test {
protected:
    // Declared before the caller, whose initialiser takes it: members are built in this order and
    // destroyed in reverse.
    TestBackend server;
    BackendCaller caller{server};
};

// The list is read empty first, so the row found later can only be the one the service inserted.
TEST_F(AppTablesTest, FeatureFlagsAreReadableBeforeSignInAndWritableOnlyByTheService)
{
    // The start-up query of the app, with the anon key alone.
    BackendReply r = caller.call("GET", QStringLiteral("/rest/v1/feature_flags?select=key,value,target_platforms,rollout_percentage&enabled=eq.true"));
    EXPECT_EQ(r.status, 200) << r.raw.constData();
    // With no flags stored the answer is still a 200 with an empty array, so a first start meets
    // no error.
    EXPECT_EQ(r.body, Json::array());
    const HeaderPairs service = {{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    r = caller.call("POST", QStringLiteral("/rest/v1/feature_flags"), toJsonBytes(Json{{"key", "beta"}, {"value", true}, {"enabled", true}}), service, false);
    EXPECT_EQ(r.status, 201) << r.raw.constData();
    r = caller.call("GET", QStringLiteral("/rest/v1/feature_flags?select=key,value&enabled=eq.true"));
    // The comparison is exact: select leaves out the enabled column, though the filter on it still
    // applies.
    EXPECT_EQ(r.body, Json::array({Json{{"key", "beta"}, {"value", true}}}));
    const Json session = caller.signUp(QStringLiteral("flags@example.test"));
    r = caller.call("POST", QStringLiteral("/rest/v1/feature_flags"), toJsonBytes(Json{{"key", "mine"}, {"enabled", true}}),
                    {{"Authorization", BackendCaller::bearer(session)}});
    EXPECT_GE(r.status, 400);
}

// One user inserts into six tables in turn, and each user_seq must exceed the one before. A
// counter kept per table would start again at the second table and fail the comparison.
TEST_F(AppTablesTest, SynchronisedTablesAreOwnedAndSequencedPerUser)
{
    const Json a = caller.signUp(QStringLiteral("seq-a@example.test"));
    const Json b = caller.signUp(QStringLiteral("seq-b@example.test"));
    // return=representation makes the reply carry the stored row, which is where user_seq and
    // user_id are read from.
    const HeaderPairs asA = {{"Authorization", BackendCaller::bearer(a)}, {"Prefer", "return=representation,resolution=merge-duplicates"}};
    qint64 last = 0;
    for (const char* table : {"orchard_trees", "orchard_care_logs", "g_photos", "projects", "g_user_episodes", "cooking_recipes"}) {
        // The row names no user, so the user_id checked below has to be filled in from the bearer
        // token.
        BackendReply r = caller.call("POST", QStringLiteral("/rest/v1/%1").arg(QLatin1String(table)), toJsonBytes(Json{{"id", "row-1"}}), asA);
        ASSERT_EQ(r.status, 201) << table << r.raw.constData();
        const qint64 seq = r.body[0]["user_seq"].get<qint64>();
        EXPECT_GT(seq, last) << table;
        last = seq;
        EXPECT_EQ(r.body[0]["user_id"], a["user"]["id"]);
    }
    // The request has no owner filter. User b has stored nothing, so an empty list shows that a's
    // row is held back by the backend and not by the query.
    BackendReply other = caller.call("GET", QStringLiteral("/rest/v1/orchard_trees?select=id"), {}, {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_EQ(other.body, Json::array());
    // Dictionaries are the same for everyone and read-only for users.
    BackendReply dict = caller.call("GET", QStringLiteral("/rest/v1/orchard_species?select=*"), {}, {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_EQ(dict.status, 200);
    dict = caller.call("POST", QStringLiteral("/rest/v1/orchard_species"), toJsonBytes(Json{{"name", "x"}}), {{"Authorization", BackendCaller::bearer(b)}});
    EXPECT_GE(dict.status, 400);
}

// A shared project's file is updated in place (a write held to the version read) by its owner
// and by a member the owner lets write, never by a read-only member or one who forged a copy.
TEST_F(AppTablesTest, ASharedProjectFileIsUpdatedInPlaceOnlyByWhomTheOwnerLetsWrite)
{
    const Json owner = caller.signUp(QStringLiteral("shared-owner@example.test"));
    const HeaderPairs asOwner = {{"Authorization", BackendCaller::bearer(owner)}, {"Prefer", "return=representation"}};
    const std::string ownerId = BackendCaller::userId(owner).toStdString();
    // The row's id joins project and path, "p" and "a.md", into "p:a.md"; the requests below find
    // the row by it.
    BackendReply r = caller.call("POST", QStringLiteral("/rest/v1/project_files"),
                                 toJsonBytes(Json{{"id", "p:a.md"}, {"user_id", ownerId}, {"project_id", "p"}, {"path", "a.md"}, {"content", "v0"}}), asOwner);
    ASSERT_EQ(r.status, 201) << r.raw.constData();
    qint64 seq = r.body[0]["user_seq"].get<qint64>();
    // Each caller writes its own text, so a refused write is visible. After the writer's round the
    // file holds "by writer"; the reader's PATCH must leave that, not "by reader".
    const struct {
        const char* who;
        const char* role;  // none: no membership of the owner's; the member forges one of its own
        bool writes;
    } callers[] = {{"owner", nullptr, true}, {"writer", "write", true}, {"reader", "read", false}, {"forger", nullptr, false}};
    for (const auto& c : callers) {
        SCOPED_TRACE(c.who);
        Json session = owner;
        // Wrapped in QLatin1String to compare the text; comparing the bare pointers would compare
        // addresses.
        if (QLatin1String(c.who) != QLatin1String("owner")) {
            session = caller.signUp(QStringLiteral("shared-%1@example.test").arg(QLatin1String(c.who)));
            const std::string member = BackendCaller::userId(session).toStdString();
            const bool forged = !c.role;
            // The owner lists the writer and the reader. The forger lists itself with its own
            // token, naming the real owner in owner_id, and that insert succeeds too. The PATCH is
            // therefore what must tell the two kinds of row apart.
            const HeaderPairs asListing = forged ? HeaderPairs{{"Authorization", BackendCaller::bearer(session)}} : asOwner;
            r = caller.call("POST", QStringLiteral("/rest/v1/project_members"),
                            toJsonBytes(Json{{"id", "m-" + member}, {"project_id", "p"}, {"owner_id", ownerId}, {"member_id", member},
                                             {"role", forged ? "write" : c.role}}),
                            asListing);
            ASSERT_EQ(r.status, 201) << r.raw.constData();
        }
        const std::string content = std::string("by ") + c.who;
        // The user_seq filter makes this a conditional write: it matches only while the row still
        // has the version last read.
        r = caller.call("PATCH", QStringLiteral("/rest/v1/project_files?user_id=eq.%1&id=eq.p:a.md&user_seq=eq.%2").arg(QString::fromStdString(ownerId)).arg(seq),
                        toJsonBytes(Json{{"content", content}}), {{"Authorization", BackendCaller::bearer(session)}, {"Prefer", "return=representation"}});
        // A caller without the right gets no error, only an update that matches no row, so the row
        // count below is what decides.
        EXPECT_EQ(r.status, 200) << r.raw.constData();
        // 99 stands for a reply that is not an array. Without it, an error object with a single
        // member would count as one updated row.
        EXPECT_EQ(r.body.is_array() ? r.body.size() : 99u, c.writes ? 1u : 0u) << r.raw.constData();
        r = caller.call("GET", QStringLiteral("/rest/v1/project_files?id=eq.p:a.md"), {}, asOwner);
        ASSERT_EQ(r.body.size(), 1u);
        EXPECT_EQ(r.body[0]["content"] == content, c.writes);
        // The next caller starts from the current version, so a refusal comes from its role and
        // not from a stale sequence number.
        seq = r.body[0]["user_seq"].get<qint64>();
    }
}

TEST_F(AppTablesTest, ABalanceIsReadByItsUserAndSetOnlyByTheService)
{
    const Json a = caller.signUp(QStringLiteral("balance-a@example.test"));
    const Json b = caller.signUp(QStringLiteral("balance-b@example.test"));
    const std::string aId = a["user"]["id"].get<std::string>();
    const std::string bId = b["user"]["id"].get<std::string>();
    const HeaderPairs service = {{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    // 120.5 has an exact binary form, so it can be compared for equality after the round trip.
    BackendReply r = caller.call("POST", QStringLiteral("/rest/v1/user_balances"), toJsonBytes(Json{{"user_id", aId}, {"credits", 120.5}}), service, false);
    ASSERT_EQ(r.status, 201) << r.raw.constData();

    const HeaderPairs asA = {{"Authorization", BackendCaller::bearer(a)}};
    const HeaderPairs asB = {{"Authorization", BackendCaller::bearer(b)}};
    // Sends no user filter: the rows that come back are just those the token may see.
    auto creditsOf = [&](const HeaderPairs& as) {
        return caller.call("GET", QStringLiteral("/rest/v1/user_balances?select=user_id,credits"), {}, as).body;
    };
    const Json own = Json::array({Json{{"user_id", aId}, {"credits", 120.5}}});
    EXPECT_EQ(creditsOf(asA), own);
    EXPECT_EQ(creditsOf(asB), Json::array()) << "another user's balance stays hidden";

    // No way of the user's own raises the balance, nor makes one for a user without a row.
    const HeaderPairs upsert = {{"Authorization", BackendCaller::bearer(a)}, {"Prefer", "resolution=merge-duplicates"}};
    const Json raised = Json{{"user_id", aId}, {"credits", 1e9}};
    // The attempts cover both users: a, who has a balance to raise, and b, who has none and tries
    // to create one. The last carries no user token.
    const WriteAttempt attempts[] = {
        {"insert over the row", "POST", QStringLiteral("/rest/v1/user_balances"), raised, asA},
        {"upsert", "POST", QStringLiteral("/rest/v1/user_balances?on_conflict=user_id"), raised, upsert},
        {"update", "PATCH", QStringLiteral("/rest/v1/user_balances?user_id=eq.") + QString::fromStdString(aId), Json{{"credits", 1e9}}, asA},
        {"delete", "DELETE", QStringLiteral("/rest/v1/user_balances?user_id=eq.") + QString::fromStdString(aId), Json(), asA},
        {"a first row", "POST", QStringLiteral("/rest/v1/user_balances"), Json{{"user_id", bId}, {"credits", 50}}, asB},
        {"before sign-in", "POST", QStringLiteral("/rest/v1/user_balances"), raised, {}},
    };
    for (const auto& k : attempts) {
        // The delete has a null body, which must go out as no bytes rather than as the text null.
        r = caller.call(k.method, k.path, k.body.is_null() ? QByteArray() : toJsonBytes(k.body), k.headers);
        // Unlike the project files, where a caller without the right gets a 200 and no rows, a
        // write here must be refused outright.
        EXPECT_TRUE(r.status == 401 || r.status == 403) << k.name << ": " << r.status << " " << r.raw.constData();
    }
    // Reading again shows that none of the refused requests took effect.
    EXPECT_EQ(creditsOf(asA), own);
    EXPECT_EQ(creditsOf(asB), Json::array());

    // The service sets it.
    r = caller.call("PATCH", QStringLiteral("/rest/v1/user_balances?user_id=eq.") + QString::fromStdString(aId), toJsonBytes(Json{{"credits", 0}}), service, false);
    EXPECT_EQ(r.status / 100, 2) << r.raw.constData();
    EXPECT_EQ(creditsOf(asA), Json::array({Json{{"user_id", aId}, {"credits", 0}}}));
}

TEST_F(AppTablesTest, TheLedgerIsReadByItsUserInPagesAndWrittenOnlyByTheService)
{
    const Json a = caller.signUp(QStringLiteral("ledger-a@example.test"));
    const Json b = caller.signUp(QStringLiteral("ledger-b@example.test"));
    const std::string aId = a["user"]["id"].get<std::string>();
    const HeaderPairs service = {{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    Json rows = Json::array();
    // Row id carries credits_after 100 - id and meta.k equal to id, so row 4 can be recognised by
    // its nested value alone.
    for (int id = 1; id <= 5; ++id)
        rows.push_back(Json{{"id", id}, {"user_id", aId}, {"type", "usage"}, {"amount", -1.5}, {"credits_after", 100 - id}, {"meta", {{"k", id}}}});
    BackendReply r = caller.call("POST", QStringLiteral("/rest/v1/billing_ledger"), toJsonBytes(rows), service, false);
    ASSERT_EQ(r.status, 201) << r.raw.constData();

    const HeaderPairs asA = {{"Authorization", BackendCaller::bearer(a)}};
    // Pages by key: below id 5, newest first, two rows gives 4 and 3. The next page would ask for
    // ids below 3.
    r = caller.call("GET", QStringLiteral("/rest/v1/billing_ledger?select=id,amount,meta,created_at&user_id=eq.") + QString::fromStdString(aId)
                               + QStringLiteral("&id=lt.5&order=id.desc&limit=2"), {}, asA);
    ASSERT_EQ(r.status, 200) << r.raw.constData();
    ASSERT_EQ(r.body.size(), 2u);
    EXPECT_EQ(r.body[0]["id"], 4);
    EXPECT_EQ(r.body[1]["id"], 3);
    EXPECT_EQ(r.body[0]["amount"], -1.5);
    EXPECT_EQ(r.body[0]["meta"]["k"], 4);
    // The inserted rows had no created_at, so the backend supplied it.
    EXPECT_TRUE(r.body[0]["created_at"].is_string());
    EXPECT_EQ(caller.call("GET", QStringLiteral("/rest/v1/billing_ledger?select=id"), {}, {{"Authorization", BackendCaller::bearer(b)}}).body, Json::array());

    // Complete, with the user's own id and an unused row id, so nothing but the missing right
    // accounts for the refusal.
    const Json forged = Json{{"id", 99}, {"user_id", aId}, {"type", "topup"}, {"amount", 1e9}, {"credits_after", 1e9}};
    r = caller.call("POST", QStringLiteral("/rest/v1/billing_ledger"), toJsonBytes(forged), asA);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status;
    r = caller.call("DELETE", QStringLiteral("/rest/v1/billing_ledger?id=eq.1"), {}, asA);
    EXPECT_TRUE(r.status == 401 || r.status == 403) << r.status;
}

TEST_F(AppTablesTest, AChangeListenerOnAnUnknownTableRefusesTheJoin)
{
    RealtimeSocket ws(server, server.backend->anonKey());
    ws.push("realtime:x", "phx_join", Json{{"config", Json{{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "nope"}}})}}}}, "1");
    const Json reply = ws.replyTo("1");
    EXPECT_EQ(reply["payload"]["status"], "error");
    // Differs from the first join only in topic, ref and table, which pins the refusal on the
    // table name. Using the same socket also shows that a refused join leaves the connection
    // usable.
    ws.push("realtime:y", "phx_join", Json{{"config", Json{{"postgres_changes", Json::array({Json{{"event", "*"}, {"schema", "public"}, {"table", "orchard_trees"}}})}}}}, "2");
    EXPECT_EQ(ws.replyTo("2")["payload"]["status"], "ok");
}

} // namespace
