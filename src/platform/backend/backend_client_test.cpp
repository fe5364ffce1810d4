/*
 * Exercises the client over real HTTP and WebSocket connections, mostly against a local backend
 * that the fixture owns. Each test makes as many clients as it needs users or devices, and each
 * client has a session of its own. Tasks are driven to their end by run, or by failure where a
 * BackendError is the expected outcome. Realtime results arrive by callback, so those tests poll
 * with waitUntil and join a channel before they cause the event they look for. The heartbeat test
 * does without the fixture and uses a bare WebSocket server that stays silent.
 */
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "platform/backend/backend_realtime.h"
#include "platform/backend/backend_storage.h"

#include "localbackend/test_backend_fixture.h"
#include "tests/support/async_test.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class BackendClientTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, and this member outlives the clients,
    // which are locals of the test bodies.
    localbackend::TestBackend server;

    // Two clients share the server but no session, so a pair can stand for two users or for two
    // devices of one user.
    std::unique_ptr<BackendClient> client()
    {
        return std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
    }

    template <typename T>
    T run(Task<T> t)
    {
        return runTask(std::move(t), 15000);
    }

    // Returns the error so that callers can compare its code or status. Another exception type
    // passes through. If the task succeeds, the test is marked as failed and a placeholder with
    // status 0 and an empty code is returned; ADD_FAILURE is used because the ASSERT macros can't
    // be used in a function that returns a value.
    template <typename T>
    BackendError failure(Task<T> t)
    {
        try {
            run(std::move(t));
        } catch (const BackendError& e) {
            return e;
        }
        ADD_FAILURE() << "expected a BackendError";
        return BackendError(BackendError::Kind::Network, 0, {}, {});
    }

    // Every row must carry a string title, so a query passed through here has to select that
    // column.
    QStringList titles(const Json& rows)
    {
        QStringList out;
        for (const Json& r : rows)
            out << QString::fromStdString(r["title"].get<std::string>());
        return out;
    }
};

// Follows one account through its whole life, then uses a second client to spend a refresh token
// that the first still holds.
TEST_F(BackendClientTest, SignsUpSignsInRefreshesAndSignsOutWithReason)
{
    auto c = client();
    QList<QPair<AuthEvent, SignOutReason>> events;
    QObject::connect(&c->auth(), &BackendAuth::authStateChanged, [&](AuthEvent e, SignOutReason r) { events.append({e, r}); });

    auto session = run(c->auth().signUp(QStringLiteral("u@example.test"), QStringLiteral("password-1"), Json{{"username", "uu_1"}}));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->email(), QStringLiteral("u@example.test"));
    // A taken address is answered as a new one; its account keeps its password.
    EXPECT_FALSE(run(c->auth().signUp(QStringLiteral("u@example.test"), QStringLiteral("password-2"))));
    EXPECT_EQ(failure(c->auth().signInWithPassword(QStringLiteral("u@example.test"), QStringLiteral("password-2"))).code, QStringLiteral("invalid_credentials"));
    EXPECT_EQ(failure(c->auth().signInWithPassword(QStringLiteral("u@example.test"), QStringLiteral("nope"))).code, QStringLiteral("invalid_credentials"));
    const BackendError weak = failure(c->auth().updateUser(Json{{"password", "abc"}}));
    EXPECT_EQ(weak.kind, BackendError::Kind::AuthWeakPassword);

    // session() is dereferenced without a check: the repeated sign-up, the two refused sign-ins
    // and the refused password change must all have left the first session in place.
    const QString oldRefresh = c->auth().session()->refreshToken;
    // A refresh replaces the refresh token as well as the access token, which the last part of
    // this test relies on; the user stays the same.
    auto refreshed = run(c->auth().refreshSession());
    EXPECT_NE(refreshed.refreshToken, oldRefresh);
    EXPECT_EQ(refreshed.userId(), session->userId());

    Json user = run(c->auth().updateUser(Json{{"data", Json{{"theme", "dark"}}}}));
    EXPECT_EQ(user["user_metadata"]["theme"], "dark");
    EXPECT_EQ(run(c->auth().getUser())["id"], Json(session->userId().toStdString()));

    run(c->auth().signOut(SignOutReason::UserInitiated));
    EXPECT_FALSE(c->auth().session());
    ASSERT_FALSE(events.isEmpty());
    // Only the last event is compared, so the number and order of the earlier ones may change
    // without breaking this.
    EXPECT_EQ(events.back(), qMakePair(AuthEvent::SignedOut, SignOutReason::UserInitiated));

    // A refresh token that the service no longer knows ends the session as expired.
    run(c->auth().signInWithPassword(QStringLiteral("u@example.test"), QStringLiteral("password-1")));
    auto other = client();
    // A copy by value: both clients now hold the same refresh token, and the refresh in the other
    // client uses it up.
    BackendSession copy = *c->auth().session();
    other->auth().setSession(copy);
    run(other->auth().refreshSession());
    // This client still presents the spent token. The refusal does two things, both checked: the
    // task fails with the server's code, and the local session ends with SessionExpired instead of
    // UserInitiated.
    EXPECT_EQ(failure(c->auth().refreshSession()).code, QStringLiteral("refresh_token_already_used"));
    EXPECT_FALSE(c->auth().session());
    EXPECT_EQ(events.back(), qMakePair(AuthEvent::SignedOut, SignOutReason::SessionExpired));
}

// Checks the retry delay to the millisecond: nothing happens one short of kRefreshRetryMs, and the
// refresh goes out when the full time is reached.
TEST_F(BackendClientTest, ScheduledRefreshTriesAgainAfterAServerError)
{
    auto c = client();
    run(c->auth().signUp(QStringLiteral("r@example.test"), QStringLiteral("password-1")));
    int refreshCalls = 0;
    // Added after the sign-up and answers only the first refresh with a 503. The counter stands
    // behind the && and so moves for refresh requests alone; the second refresh and all other
    // requests go on to the real server.
    c->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        if (r.url.query().contains(QLatin1String("grant_type=refresh_token")) && ++refreshCalls == 1)
            co_return BackendHttpResponse{503, {}, R"({"code":503,"error_code":"unexpected_failure","msg":"Service Unavailable"})"};
        co_return co_await next(std::move(r));
    });
    bool refreshed = false;
    // Latches, so a later event of another kind can't reset it.
    QObject::connect(&c->auth(), &BackendAuth::authStateChanged, [&](AuthEvent e, SignOutReason) { refreshed = refreshed || e == AuthEvent::TokenRefreshed; });
    // Must exist before setSession below, so that the refresh scheduled there waits for advanceMs
    // instead of the real clock.
    ManualTimers timers;
    // A session at its expiry is refreshed at once; the server's error puts the next try off.
    BackendSession due = *c->auth().session();
    due.expiresAt = QDateTime::currentSecsSinceEpoch();
    c->auth().setSession(due);
    timers.advanceMs(0);
    // Both conditions matter. The request count alone would be met before the 503 has been
    // handled, and advancing the time before the retry timer exists would not count towards it.
    ASSERT_TRUE(waitUntil([&] { return refreshCalls == 1 && timers.pending() == 1; }));
    // 5000 - 1 = 4999 ms, which leaves the retry one millisecond away.
    timers.advanceMs(BackendAuth::kRefreshRetryMs - 1);
    EXPECT_EQ(refreshCalls, 1);
    EXPECT_TRUE(c->auth().session()) << "a server error keeps the session";
    // The missing millisecond completes the 5000 and lets the second refresh go out, which the
    // interceptor passes on to the server.
    timers.advanceMs(1);
    ASSERT_TRUE(waitUntil([&] { return refreshed; }));
    EXPECT_EQ(refreshCalls, 2);
    EXPECT_TRUE(c->auth().session());
}

// Signs in by mailed code, then by mailed link with PKCE, reading the mails from the file the
// local backend writes them to.
TEST_F(BackendClientTest, OneTimeCodesTokenHashesAndPkce)
{
    auto c = client();
    const QString mailPath = server.dir.path() + QStringLiteral("/mail.jsonl");
    // The file has one JSON object per line and the newest is last. Without trimmed() the final
    // newline would make split end in an empty element, which is no JSON.
    auto lastMail = [&] {
        QFile f(mailPath);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QList<QByteArray> lines = f.readAll().trimmed().split('\n');
        return parseJson(lines.back());
    };

    run(c->auth().signInWithOtp(QStringLiteral("otp@example.test")));
    Json mail = lastMail();
    // A wrong code must not use up the mailed one, since the next step signs in with it.
    EXPECT_EQ(failure(c->auth().verifyOtp(QStringLiteral("otp@example.test"), QStringLiteral("000000x"))).code, QStringLiteral("otp_expired"));
    auto s = run(c->auth().verifyOtp(QStringLiteral("otp@example.test"), QString::fromStdString(mail["otp"].get<std::string>())));
    EXPECT_EQ(s.email(), QStringLiteral("otp@example.test"));
    // Each code works once.
    EXPECT_EQ(failure(c->auth().verifyTokenHash(QString::fromStdString(mail["token_hash"].get<std::string>()), QStringLiteral("magiclink"))).code,
              QStringLiteral("otp_expired"));

    // The second true turns PKCE on. This client keeps the verifier for it, so the exchange at the
    // end has to be made by the same client.
    run(c->auth().signInWithOtp(QStringLiteral("otp@example.test"), true, true));
    mail = lastMail();
    QNetworkAccessManager net;
    QNetworkRequest link(QUrl(server.backend->url() + QStringLiteral("/auth/v1/verify?type=magiclink&redirect_to=http://app.test/cb&token=")
                              + QString::fromStdString(mail["token_hash"].get<std::string>())));
    // The code is in the Location header of the redirect. With the manual policy the reply ends
    // there, so nothing has to answer at app.test.
    link.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = net.get(link);
    ASSERT_TRUE(waitUntil([&] { return reply->isFinished(); }));
    const QUrl location = reply->header(QNetworkRequest::LocationHeader).toUrl();
    reply->deleteLater();
    const QString code = QUrlQuery(location).queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty()) << location.toString().toStdString();
    auto other = client();
    // The code is useless without this client's verifier.
    EXPECT_EQ(failure(other->auth().exchangeCodeForSession(code)).code, QStringLiteral("pkce_verifier_missing"));
    // Also shows that the other client's failed attempt left the code usable.
    auto pkce = run(c->auth().exchangeCodeForSession(code));
    EXPECT_EQ(pkce.email(), QStringLiteral("otp@example.test"));
}

// Runs every step on the same four rows, so the order matters: the filters read them unchanged,
// and the upsert, update and delete at the end each build on the step before.
TEST_F(BackendClientTest, QueriesFiltersAndWrites)
{
    auto c = client();
    run(c->auth().signUp(QStringLiteral("q@example.test"), QStringLiteral("password-1")));
    // The rows hold the awkward cases: a title with a comma and parentheses, which are also list
    // syntax in a filter, a null rank and null tags. The select after the insert returns the
    // stored rows with their ids.
    Json rows = run(c->from(QStringLiteral("test_items"))
                        .insert(Json::parse(R"J([
                            {"title":"a, (first)","rank":1,"done":true,"tags":{"k":"x","n":[1,2]}},
                            {"title":"Bee","rank":2,"done":false,"tags":{"k":"y"}},
                            {"title":"cee","rank":null,"done":false,"tags":{"k":"x"}},
                            {"title":"dee","rank":4,"done":true,"tags":null}])J"))
                        .select()
                        .execute());
    ASSERT_EQ(rows.size(), 4u);
    // Relies on the rows coming back in the order they were inserted, as rows[3] does further
    // down.
    const Json firstId = rows[0]["id"];

    // build gets the query by reference and returns it, so calls can be chained onto it. expected
    // must be in the order that QStringList::sort gives.
    struct Case {
        const char* name;
        std::function<BackendQuery&(BackendQuery&)> build;
        QStringList expected;
    };
    const Case cases[] = {
        {"eq", [](BackendQuery& q) -> BackendQuery& { return q.eq(QStringLiteral("rank"), 2); }, {"Bee"}},
        {"neq skips nulls", [](BackendQuery& q) -> BackendQuery& { return q.neq(QStringLiteral("rank"), 2); }, {"a, (first)", "dee"}},
        {"gt", [](BackendQuery& q) -> BackendQuery& { return q.gt(QStringLiteral("rank"), 1); }, {"Bee", "dee"}},
        {"gte", [](BackendQuery& q) -> BackendQuery& { return q.gte(QStringLiteral("rank"), 2); }, {"Bee", "dee"}},
        {"lt", [](BackendQuery& q) -> BackendQuery& { return q.lt(QStringLiteral("rank"), 2); }, {"a, (first)"}},
        {"lte", [](BackendQuery& q) -> BackendQuery& { return q.lte(QStringLiteral("rank"), 2); }, {"Bee", "a, (first)"}},
        {"in with punctuation", [](BackendQuery& q) -> BackendQuery& { return q.in(QStringLiteral("title"), Json::array({"a, (first)", "cee"})); }, {"a, (first)", "cee"}},
        {"is null", [](BackendQuery& q) -> BackendQuery& { return q.is(QStringLiteral("rank"), nullptr); }, {"cee"}},
        {"is true", [](BackendQuery& q) -> BackendQuery& { return q.is(QStringLiteral("done"), true); }, {"a, (first)", "dee"}},
        {"ilike", [](BackendQuery& q) -> BackendQuery& { return q.ilike(QStringLiteral("title"), QStringLiteral("b%")); }, {"Bee"}},
        {"or group", [](BackendQuery& q) -> BackendQuery& { return q.orGroup(QStringLiteral("rank.eq.4,and(done.is.false,rank.is.null)")); }, {"cee", "dee"}},
        {"contains", [](BackendQuery& q) -> BackendQuery& { return q.contains(QStringLiteral("tags"), Json{{"k", "x"}}); }, {"a, (first)", "cee"}},
        {"contains array", [](BackendQuery& q) -> BackendQuery& { return q.contains(QStringLiteral("tags"), Json{{"n", Json::array({2})}}); }, {"a, (first)"}},
    };
    for (const Case& tc : cases) {
        // A named local, because tc.build returns a reference to it and execute is called on it
        // afterwards.
        BackendQuery q = c->from(QStringLiteral("test_items"));
        q.select(QStringLiteral("title"));
        tc.build(q).order(QStringLiteral("title"));
        QStringList got = titles(run(q.execute()));
        // The sort is case-sensitive and puts capitals first, which is why \"Bee\" stands before
        // \"a, (first)\" in the expected lists. It also means that these cases don't test the
        // server's order.
        got.sort();
        EXPECT_EQ(got, tc.expected) << tc.name;
    }

    // URL punctuation in a value reaches the filter unchanged.
    const Json odd = "x+y&z=1%20 #?";
    run(c->from(QStringLiteral("test_items")).insert(Json{{"title", odd}, {"rank", 9}}).execute());
    EXPECT_EQ(titles(run(c->from(QStringLiteral("test_items")).select(QStringLiteral("title")).eq(QStringLiteral("title"), odd).execute())), QStringList({"x+y&z=1%20 #?"}));
    // Removes the extra row again; with rank 9 it would lead the descending list below and upset
    // the later counts.
    run(c->from(QStringLiteral("test_items")).remove().eq(QStringLiteral("title"), odd).execute());

    // Descending with nulls last: the ranks 4, 2, 1, null give dee, Bee, a, and the limit of 3
    // cuts off cee.
    EXPECT_EQ(titles(run(c->from(QStringLiteral("test_items")).select().order(QStringLiteral("rank"), false, false).limit(3).execute())),
              QStringList({"dee", "Bee", "a, (first)"}));
    EXPECT_EQ(titles(run(c->from(QStringLiteral("test_items")).select().order(QStringLiteral("rank")).execute())).last(), QStringLiteral("cee"));

    // single() yields the row itself, not a list of one, so the column can be read directly.
    EXPECT_EQ(run(c->from(QStringLiteral("test_items")).select().eq(QStringLiteral("id"), firstId).single().execute())["rank"], 1);
    EXPECT_EQ(failure(c->from(QStringLiteral("test_items")).select().single().execute()).code, QStringLiteral("PGRST116"));
    EXPECT_TRUE(run(c->from(QStringLiteral("test_items")).select().eq(QStringLiteral("id"), "none").maybeSingle().execute()).is_null());
    // maybeSingle() accepts no row, as the null above shows, but several rows are an error just as
    // with single().
    EXPECT_EQ(failure(c->from(QStringLiteral("test_items")).select().maybeSingle().execute()).code, QStringLiteral("PGRST116"));

    // Upsert merges into the existing row and raises its sequence; ignore-duplicates leaves it.
    const qint64 seq = rows[3]["user_seq"].get<qint64>();
    // The payload has no rank, so the 1 that is read back comes from the existing row. The new
    // sequence is compared with that of the fourth row, the last of the first insert.
    Json merged = run(c->from(QStringLiteral("test_items")).upsert(Json{{"id", firstId}, {"title", "merged"}}, QStringLiteral("id")).select().single().execute());
    EXPECT_EQ(merged["rank"], 1);
    EXPECT_GT(merged["user_seq"].get<qint64>(), seq);
    // The last argument makes a conflict on id leave the row alone, so the title stays \"merged\".
    run(c->from(QStringLiteral("test_items")).upsert(Json{{"id", firstId}, {"title", "ignored"}}, QStringLiteral("id"), true).execute());
    EXPECT_EQ(run(c->from(QStringLiteral("test_items")).select().eq(QStringLiteral("id"), firstId).single().execute())["title"], "merged");

    // Only Bee and cee still have done set to false, hence two rows.
    Json updated = run(c->from(QStringLiteral("test_items")).update(Json{{"done", true}}).is(QStringLiteral("done"), false).select(QStringLiteral("title")).execute());
    EXPECT_EQ(updated.size(), 2u);
    // Takes Bee with rank 2 and dee with rank 4. The null rank of cee doesn't match, so cee and
    // the merged row are the two left over.
    Json removed = run(c->from(QStringLiteral("test_items")).remove().gte(QStringLiteral("rank"), 2).select(QStringLiteral("title")).execute());
    EXPECT_EQ(titles(removed).size(), 2);
    EXPECT_EQ(run(c->from(QStringLiteral("test_items")).select().execute()).size(), 2u);

    // A procedure may return a bare value; here the JSON false itself is the result, with no
    // object around it.
    EXPECT_EQ(run(c->rpc(QStringLiteral("check_invite_code"), Json{{"p_code", "none"}})), false);
    EXPECT_EQ(failure(c->rpc(QStringLiteral("no_such_fn"))).code, QStringLiteral("PGRST202"));
    EXPECT_EQ(failure(c->invoke(QStringLiteral("no-such-fn"))).status, 404);
}

// Covers row changes with a filter, the rejoin after a lost connection, and broadcast and presence
// between two users in one public channel.
TEST_F(BackendClientTest, RealtimeRowChangesBroadcastPresenceAndReconnect)
{
    auto a = client();
    auto b = client();
    run(a->auth().signUp(QStringLiteral("ra@example.test"), QStringLiteral("password-1")));
    run(b->auth().signUp(QStringLiteral("rb@example.test"), QStringLiteral("password-1")));

    QList<Json> changes;
    BackendChannel* rows = a->realtime().channel(QStringLiteral("rows"));
    rows->onRowChange(QStringLiteral("*"), QStringLiteral("test_items"), QStringLiteral("rank=gte.10"), [&](const Json& c) { changes.append(c); });
    rows->subscribe();
    // The rows are written only after the join, because a change made earlier might never be
    // reported and the wait would run out.
    ASSERT_TRUE(waitUntil([&] { return rows->status() == BackendChannel::Status::Joined; }));

    // Only \"high\" passes the filter rank >= 10. The other user's row below has rank 50 and would
    // pass it too, so only its ownership keeps it out.
    run(a->from(QStringLiteral("test_items")).insert(Json::parse(R"([{"title":"low","rank":1},{"title":"high","rank":10}])")).execute());
    // The other user's rows never reach this subscriber.
    run(b->from(QStringLiteral("test_items")).insert(Json{{"title", "theirs"}, {"rank", 50}}).execute());
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    // The rank goes from 10 to 11 and still meets the filter; the change must also carry the
    // former value in \"old\".
    run(a->from(QStringLiteral("test_items")).update(Json{{"rank", 11}}).eq(QStringLiteral("title"), "high").execute());
    ASSERT_TRUE(waitUntil([&] { return changes.size() >= 2; }));
    // Checking by position also proves the absence of others: had \"low\" or \"theirs\" been
    // delivered before the update, the first two entries wouldn't both match.
    EXPECT_EQ(changes[0]["eventType"], "INSERT");
    EXPECT_EQ(changes[0]["new"]["title"], "high");
    EXPECT_EQ(changes[1]["eventType"], "UPDATE");
    EXPECT_EQ(changes[1]["old"]["rank"], 10);

    // After the connection drops the channel joins again and events flow.
    a->realtime().dropConnectionForTest();
    // The drop must be seen first; otherwise the next wait could be met at once by the Joined
    // status of the old connection.
    ASSERT_TRUE(waitUntil([&] { return rows->status() == BackendChannel::Status::Joining; }));
    ASSERT_TRUE(waitUntil([&] { return rows->status() == BackendChannel::Status::Joined; }, 8000));
    run(a->from(QStringLiteral("test_items")).insert(Json{{"title", "again"}, {"rank", 20}}).execute());
    ASSERT_TRUE(waitUntil([&] { return changes.size() >= 3; }));
    EXPECT_EQ(changes[2]["new"]["title"], "again");

    QList<Json> heard;
    Json presence;
    BackendChannel* ca = a->realtime().channel(QStringLiteral("room"));
    BackendChannel* cb = b->realtime().channel(QStringLiteral("room"));
    ca->presenceKey(QStringLiteral("a")).onPresence([&](const Json& state) { presence = state; }).subscribe();
    cb->presenceKey(QStringLiteral("b")).onBroadcast(QStringLiteral("ping"), [&](const Json& p) { heard.append(p); }).subscribe();
    // The broadcast goes out once and isn't repeated, so the listener has to be in the channel
    // before it is sent.
    ASSERT_TRUE(waitUntil([&] { return ca->status() == BackendChannel::Status::Joined && cb->status() == BackendChannel::Status::Joined; }));
    ca->sendBroadcast(QStringLiteral("ping"), Json{{"n", 1}});
    cb->track(Json{{"device", "desk"}});
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty() && presence.contains("b"); }));
    EXPECT_EQ(heard[0]["n"], 1);
    // The state maps a presence key to a list of metas, so the tracked object is the first element
    // under \"b\".
    EXPECT_EQ(presence["b"][0]["device"], "desk");
    b->realtime().removeChannel(cb);
    ASSERT_TRUE(waitUntil([&] { return !presence.contains("b"); }));
}

// The user's own private channel is joined as that user; another user's is refused, and the
// public channel of the same name hears nothing of it.
TEST_F(BackendClientTest, PrivateChannelsAreTheirOwnersOnly)
{
    auto a = client();
    auto b = client();
    auto anon = client();
    run(a->auth().signUp(QStringLiteral("pa@example.test"), QStringLiteral("password-1")));
    run(b->auth().signUp(QStringLiteral("pb@example.test"), QStringLiteral("password-1")));
    // The name contains the first user's id, and the server has to tell the owner from the other
    // user by it.
    const QString name = QStringLiteral("remote:") + a->auth().session()->userId();

    QList<Json> heardByOwner;
    QList<Json> heardInPublic;
    BackendChannel* own = a->realtime().channel(name);
    own->privateChannel(true).onBroadcast(QStringLiteral("remote"), [&](const Json& p) { heardByOwner.append(p); }).subscribe();
    BackendChannel* intruder = b->realtime().channel(name);
    intruder->privateChannel(true).subscribe();
    // Same name but not private, from a client that never signs in: it must be able to join
    // without reaching the private channel.
    BackendChannel* open = anon->realtime().channel(name);
    open->onBroadcast(QStringLiteral("remote"), [&](const Json& p) { heardInPublic.append(p); }).subscribe();
    ASSERT_TRUE(waitUntil([&] { return own->status() == BackendChannel::Status::Joined && open->status() == BackendChannel::Status::Joined; }));
    // A refused join shows up as Errored on the channel; nothing is thrown from subscribe.
    ASSERT_TRUE(waitUntil([&] { return intruder->status() == BackendChannel::Status::Errored; }));

    // A second device of the owner. It has a session of its own but the same user, so it must be
    // let in.
    auto second = client();
    run(second->auth().signInWithPassword(QStringLiteral("pa@example.test"), QStringLiteral("password-1")));
    BackendChannel* mine = second->realtime().channel(name);
    mine->privateChannel(true).subscribe();
    ASSERT_TRUE(waitUntil([&] { return mine->status() == BackendChannel::Status::Joined; }));
    // Sent on the public channel before the genuine message, so that a leak between the two would
    // show up in the owner's list.
    open->sendBroadcast(QStringLiteral("remote"), Json{{"type", "forged"}});
    mine->sendBroadcast(QStringLiteral("remote"), Json{{"type", "ping"}});
    ASSERT_TRUE(waitUntil([&] { return !heardByOwner.isEmpty(); }));
    // The condition is never true, so this just keeps events running for 100 ms and gives a stray
    // message time to arrive before its absence is checked.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(heardByOwner[0]["type"], "ping");
    EXPECT_EQ(heardByOwner.size(), 1);
    EXPECT_TRUE(heardInPublic.isEmpty());
}

// A sign-out on another device ends this device's channels at the server; the next sign-in here
// joins them again, so changes flow once more without a restart.
TEST_F(BackendClientTest, AChannelTheServerEndedJoinsAgainWithTheNextSignIn)
{
    auto a = client();
    auto elsewhere = client();
    run(a->auth().signUp(QStringLiteral("lapse@example.test"), QStringLiteral("password-1")));
    run(elsewhere->auth().signInWithPassword(QStringLiteral("lapse@example.test"), QStringLiteral("password-1")));
    QList<Json> changes;
    BackendChannel* rows = a->realtime().channel(QStringLiteral("lapse"));
    rows->onRowChange(QStringLiteral("*"), QStringLiteral("test_items"), {}, [&](const Json& c) { changes.append(c); }).subscribe();
    ASSERT_TRUE(waitUntil([&] { return rows->status() == BackendChannel::Status::Joined; }));

    // The scope \"others\" ends the account's other sessions at the server, the first client's
    // among them, while that client is told nothing locally.
    run(elsewhere->auth().signOut(SignOutReason::UserInitiated, QStringLiteral("others")));
    // Signs in after the sign-out above, so its own session isn't among those ended.
    auto writer = client();
    run(writer->auth().signInWithPassword(QStringLiteral("lapse@example.test"), QStringLiteral("password-1")));
    run(writer->from(QStringLiteral("test_items")).insert(Json{{"title", "while signed out"}, {"rank", 1}}).execute());
    ASSERT_TRUE(waitUntil([&] { return rows->status() != BackendChannel::Status::Joined; }));
    // The row written in the meantime must not have been delivered to the ended session.
    EXPECT_TRUE(changes.isEmpty());

    // subscribe isn't called again. The sign-in raises authStateChanged, the client hands the new
    // token to realtime, and the channel has to rejoin from that.
    run(a->auth().signInWithPassword(QStringLiteral("lapse@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return rows->status() == BackendChannel::Status::Joined; }));
    run(writer->from(QStringLiteral("test_items")).insert(Json{{"title", "signed in again"}, {"rank", 2}}).execute());
    ASSERT_TRUE(waitUntil([&] { return !changes.isEmpty(); }));
    EXPECT_EQ(changes.back()["new"]["title"], "signed in again");
}

// Unlike a dropped connection alone, the first attempts to reconnect fail here, and the client has
// to keep trying.
TEST_F(BackendClientTest, RealtimeJoinsAgainAfterTheServerWasAway)
{
    auto c = client();
    QList<Json> heard;
    BackendChannel* ch = c->realtime().channel(QStringLiteral("away"));
    // Receiving its own broadcasts lets one client be both sender and listener, so no second one
    // has to reconnect as well.
    ch->receiveOwnBroadcasts(true).onBroadcast(QStringLiteral("ping"), [&](const Json& p) { heard.append(p); }).subscribe();
    ASSERT_TRUE(waitUntil([&] { return ch->status() == BackendChannel::Status::Joined; }));

    // Noted before the stop, because the client's URL is fixed and the server must come back on
    // the same port.
    const quint16 port = server.backend->port();
    server.stop();
    c->realtime().dropConnectionForTest();
    ASSERT_TRUE(waitUntil([&] { return ch->status() == BackendChannel::Status::Joining; }));
    // Let a reconnection attempt meet the closed port before the server is back.
    waitUntil([] { return false; }, 1500);
    server.start(port);

    ASSERT_TRUE(waitUntil([&] { return ch->status() == BackendChannel::Status::Joined; }, 15000));
    ch->sendBroadcast(QStringLiteral("ping"), Json{{"n", 2}});
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }));
    EXPECT_EQ(heard[0]["n"], 2);
}

// The peer stays connected at the WebSocket level, so only the missing heartbeat reply can tell
// the client that the connection is dead.
TEST(BackendRealtime, AnUnansweredHeartbeatDropsTheConnectionAndItIsMadeAgain)
{
    // A server that accepts connections and then never answers.
    QWebSocketServer silent(QStringLiteral("silent"), QWebSocketServer::NonSecureMode);
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    QList<QWebSocket*> peers;
    QObject::connect(&silent, &QWebSocketServer::newConnection, [&] {
        // nextPendingConnection returns null once the queue is empty, which ends the loop.
        while (QWebSocket* ws = silent.nextPendingConnection())
            peers.append(ws);
    });
    BackendRealtime realtime(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), QStringLiteral("anon"));
    // A short interval, so that the missing reply is noticed well within the wait below.
    realtime.setHeartbeatIntervalForTest(100);
    realtime.channel(QStringLiteral("quiet"))->subscribe();
    // The first peer is the original connection; a second one appears only if the client gave that
    // up and connected again.
    ASSERT_TRUE(waitUntil([&] { return peers.size() >= 2; }, 10000));
    // Qt makes these sockets children of the server; deleting them here takes them off its child
    // list, so they aren't deleted twice.
    qDeleteAll(peers);
}

TEST_F(BackendClientTest, StorageUploadUrlsAndRemoval)
{
    auto c = client();
    auto s = run(c->auth().signUp(QStringLiteral("s@example.test"), QStringLiteral("password-1")));
    BackendBucket avatars = c->storage(QStringLiteral("avatars"));
    // The first folder is the user's id, and an upload under another folder is refused below with
    // 403. The space in the file name checks that paths are encoded in the URLs.
    const QString path = s->userId() + QStringLiteral("/pic one.png");
    // The length is given explicitly: one byte for the escape and nine characters after it make
    // 10.
    const QByteArray bytes("\x89PNG-bytes", 10);
    EXPECT_EQ(run(avatars.upload(path, bytes, {QStringLiteral("image/png"), QStringLiteral("3600"), false})), path);
    // The path is taken by now, and an upload without options must not overwrite it.
    EXPECT_EQ(failure(avatars.upload(path, bytes)).status, 409);
    EXPECT_EQ(failure(avatars.upload(QStringLiteral("someone-else/x.png"), bytes)).status, 403);

    QNetworkAccessManager net;
    // Uses a network manager of its own and sends no key or token, so a 200 shows that the URL
    // alone is enough. readAll after deleteLater is fine, because the reply is deleted only when
    // control returns to the event loop.
    auto fetch = [&](const QString& url) {
        QNetworkReply* r = net.get(QNetworkRequest(QUrl(url)));
        EXPECT_TRUE(waitUntil([&] { return r->isFinished(); }));
        r->deleteLater();
        return qMakePair(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), r->readAll());
    };
    const QString publicUrl = avatars.publicUrl(path);
    EXPECT_TRUE(publicUrl.contains(QStringLiteral("/object/public/avatars/")));
    EXPECT_EQ(fetch(publicUrl), qMakePair(200, bytes));
    EXPECT_EQ(fetch(run(avatars.createSignedUrl(path, 60))), qMakePair(200, bytes));
    // In contrast to the two fetches above, this goes through the client and so carries its
    // headers.
    EXPECT_EQ(run(avatars.download(path)), bytes);

    // The reply lists what was really removed: of the two paths only the uploaded one appears, and
    // the missing one causes no error.
    Json removed = run(avatars.remove({path, QStringLiteral("missing.png")}));
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["name"], Json(path.toStdString()));
    // The same URL that gave 200 before now answers 400, so the object is gone from public access
    // too.
    EXPECT_EQ(fetch(publicUrl).first, 400);
}

} // namespace
