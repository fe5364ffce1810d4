/*
 * Drives the local backend over real HTTP and WebSocket connections and checks what comes back:
 * statuses, error codes, stored rows, realtime frames and the invite code of a new data folder.
 * The usual path is that a sign-up yields an access token, the test puts it in an Authorization
 * header, and the reply is judged by its status, raw bytes or parsed JSON body. Writes are
 * followed by a read as the row's owner where a refusal alone would not show that the data stayed
 * intact. Network and process events arrive asynchronously, so tests wait on a condition before
 * they look at results. The last test runs the built program as its own process instead of using
 * the shared fixture.
 */
#include "test_paths.h"
#include "localbackend/test_backend_client.h"
#include "localbackend/test_backend_fixture.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QTcpSocket>
#include <QtWebSockets/QWebSocket>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

using Reply = BackendReply;

// googletest builds a new fixture object for each test. The caller is bound to the server, so it
// must stay declared after it: members are constructed in declaration order and destroyed in
// reverse.
class LocalBackendTest : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller caller{server};

    // The key and the user are separate: withKey decides about the API key, while a user's token
    // is passed in headers by the test itself. Leaving out the token therefore gives an anonymous
    // request, not one without a key.
    Reply call(const QByteArray& method, const QString& path, const QByteArray& body = {}, const HeaderPairs& headers = {},
               bool withKey = true)
    {
        return caller.call(method, path, body, headers, withKey);
    }

    // A sign-up reply without access_token gives an empty string and not a failure here, so a
    // broken sign-up first shows in the checks that use the token.
    QString signUp(const QString& email)
    {
        return QString::fromStdString(caller.signUp(email).value("access_token", std::string()));
    }

    // Takes the request as plain bytes, which allows requests that a regular HTTP client would not
    // form, such as a broken request line.
    QByteArray rawHttp(const QByteArray& request) { return caller.rawHttp(request); }
};

// Runs a Node script as a separate process against this backend. It passes only when the script
// both exits with 0 and prints its ok marker.
TEST_F(LocalBackendTest, JavaScriptClientSpeaksToIt)
{
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variables are added to a copy of the system environment, so node keeps the rest of it.
    // NODE_PATH lets the script load packages that do not lie beside it.
    env.insert(QStringLiteral("NODE_PATH"), (tallisk::test::npmDir() + QStringLiteral("/node_modules")));
    env.insert(QStringLiteral("BACKEND_URL"), server.backend->url());
    env.insert(QStringLiteral("BACKEND_ANON_KEY"), server.backend->anonKey());
    node.setProcessEnvironment(env);
    // With both channels merged, readAll also returns what the script wrote to stderr, and the
    // failure messages below can show it.
    node.setProcessChannelMode(QProcess::MergedChannels);
    node.start(QStringLiteral("node"), {QStringLiteral("--experimental-websocket"), (tallisk::test::sourceDir() + QStringLiteral("/localbackend/testdata/supabase_js_check.cjs"))});
    // A node that cannot be started also ends up as NotRunning, so the wait ends early and the
    // missing marker fails the test.
    ASSERT_TRUE(test::waitUntil([&] { return node.state() == QProcess::NotRunning; }, 60000));
    const QByteArray out = node.readAll();
    EXPECT_EQ(node.exitCode(), 0) << out.constData();
    EXPECT_TRUE(out.contains(R"({"ok":true})")) << out.constData();
}

TEST_F(LocalBackendTest, MalformedRequestsGetProtocolErrors)
{
    const QString token = signUp(QStringLiteral("m@example.test"));
    const QByteArray bearer = "Bearer " + token.toUtf8();
    // One refused request and the answer expected for it. The name is more than a label: the loop
    // compares it to choose extra headers, so renaming such a row changes what is sent. A null
    // code means that only the status is checked.
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
        bool withKey;
        bool withUser;
        int status;
        const char* code;  // "code" of REST errors, "error_code" of auth errors
    };
    // Rows about query or body errors carry a signed-in user, so missing rights cannot be the
    // cause of the refusal. The code alone does not tell the rights cases apart: 42501 comes with
    // 401 for an anonymous write and with 403 for a signed-in user on a service-only table.
    const Case cases[] = {
        {"no api key", "GET", "/rest/v1/test_items", {}, false, false, 401, nullptr},
        {"unknown table", "GET", "/rest/v1/nope", {}, true, true, 404, "PGRST205"},
        {"unknown column", "GET", "/rest/v1/test_items?nope=eq.1", {}, true, true, 400, "42703"},
        {"unknown operator", "GET", "/rest/v1/test_items?rank=between.1", {}, true, true, 400, "PGRST100"},
        {"bad integer", "GET", "/rest/v1/test_items?rank=eq.abc", {}, true, true, 400, "22P02"},
        {"unbalanced or", "GET", "/rest/v1/test_items?or=(rank.eq.1", {}, true, true, 400, "PGRST100"},
        {"bad limit", "GET", "/rest/v1/test_items?limit=-1", {}, true, true, 400, "PGRST100"},
        {"invalid json", "POST", "/rest/v1/test_items", "{nope", true, true, 400, "PGRST102"},
        {"unknown body column", "POST", "/rest/v1/test_items", R"({"zzz":1})", true, true, 400, "PGRST204"},
        {"anon write", "POST", "/rest/v1/test_items", R"({"title":"x"})", true, false, 401, "42501"},
        {"service-only table", "GET", "/rest/v1/invite_codes", {}, true, true, 403, "42501"},
        {"unknown function", "POST", "/rest/v1/rpc/nope", "{}", true, true, 404, "PGRST202"},
        {"conflict target without constraint", "POST", "/rest/v1/test_items?on_conflict=title", R"({"title":"x"})", true, true, 400, "42P10"},
        {"bad grant", "POST", "/auth/v1/token?grant_type=magic", "{}", true, false, 400, "unsupported_grant_type"},
        {"auth json", "POST", "/auth/v1/signup", "[1", true, false, 400, "bad_json"},
        {"bad refresh token", "POST", "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":"x"})", true, false, 400, "refresh_token_not_found"},
        {"forged bearer", "GET", "/auth/v1/user", {}, true, false, 401, "bad_jwt"},
    };
    for (const Case& c : cases) {
        QList<QPair<QByteArray, QByteArray>> headers;
        if (c.withUser)
            headers.append(qMakePair(QByteArray("Authorization"), bearer));
        // Replaces the last two characters of a real token, so a token ending in "abcd" ends in
        // "abxx". Header and payload stay intact and only the signature is spoiled. The row has
        // withUser false, which keeps the genuine Authorization header out of the request.
        if (QByteArray(c.name) == "forged bearer")
            headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer " + token.toUtf8().chopped(2) + "xx")));
        // This header turns the insert into an upsert, which is what makes the on_conflict column
        // matter. Since title has no matching constraint, the answer is 42P10.
        if (QByteArray(c.name) == "conflict target without constraint")
            headers.append(qMakePair(QByteArray("Prefer"), QByteArray("resolution=merge-duplicates")));
        Reply r = call(c.method, c.path, c.body, headers, c.withKey);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw.constData();
        if (c.code) {
            // Looks for error_code first and falls back to code. If neither is there the value is
            // null, which matches no expected string and fails the row.
            Json code = r.body.contains("error_code") ? r.body["error_code"] : r.body.value("code", Json());
            EXPECT_EQ(code, Json(c.code)) << c.name << ": " << r.raw.constData();
        }
    }

    // Three requests broken below the level of routes: no valid request line, a length that is not
    // a number, and a length too large to accept. The last gets 413 from the declared length
    // alone, as no body is sent.
    EXPECT_TRUE(rawHttp("NONSENSE\r\n\r\n").startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(rawHttp("POST /rest/v1/test_items HTTP/1.1\r\nContent-Length: zz\r\n\r\n").startsWith("HTTP/1.1 400"));
    EXPECT_TRUE(rawHttp("POST /rest/v1/test_items HTTP/1.1\r\nContent-Length: 999999999999\r\n\r\n").startsWith("HTTP/1.1 413"));
}

TEST_F(LocalBackendTest, ClientTextNeverBecomesSql)
{
    // The first user sends the hostile requests; the second owns the row that must not leak.
    const QByteArray bearer = "Bearer " + signUp(QStringLiteral("i@example.test")).toUtf8();
    const QByteArray other = "Bearer " + signUp(QStringLiteral("j@example.test")).toUtf8();
    Reply seeded = call("POST", QStringLiteral("/rest/v1/test_items"), R"({"title":"mine"})", {{"Authorization", other}});
    // Stops here if the row was not stored, because without it the loop below would pass with
    // nothing to leak.
    ASSERT_EQ(seeded.status, 201) << seeded.raw.constData();

    // None of these paths contains the word "mine", so an error message that echoes the request
    // cannot be mistaken for a leaked row. The or=(...) entry is a well-formed filter that matches
    // the other user's row, so there only row ownership keeps it out.
    const char* hostile[] = {
        "/rest/v1/test_items?title=eq.x'%20OR%20'1'='1",
        "/rest/v1/test_items?title=in.(\"a\")%20OR%201=1--)",
        "/rest/v1/test_items?or=(title.eq.x,user_id.neq.nobody)",
        "/rest/v1/test_items?title=ilike.%25'%20OR%201=1--",
        "/rest/v1/test_items?tags=cs.{\"a\":\"')%20OR%201=1--\"}",
        "/rest/v1/test_items?order=title;DROP%20TABLE%20test_items",
        "/rest/v1/test_items?select=title,(SELECT%20email%20FROM%20auth_users)",
        "/rest/v1/test_items\"%20--",
    };
    for (const char* path : hostile) {
        Reply r = call("GET", QString::fromLatin1(path), {}, {{"Authorization", bearer}});
        // Either a refusal or an empty answer: never the other user's row.
        EXPECT_FALSE(r.raw.contains("mine")) << path << ": " << r.raw.constData();
    }
    // The same idea for a write: the quote and the DROP TABLE text must be stored as an ordinary
    // title and come back character for character.
    Reply injected = call("POST", QStringLiteral("/rest/v1/test_items"), R"({"title":"x'); DROP TABLE test_items; --"})", {{"Authorization", bearer}, {"Prefer", "return=representation"}});
    ASSERT_EQ(injected.status, 201);
    EXPECT_EQ(injected.body[0]["title"], "x'); DROP TABLE test_items; --");
    // Shows that the table still exists and that reads are limited to the owner: two rows are
    // stored by now, yet this user gets just the one titled "mine".
    Reply mine = call("GET", QStringLiteral("/rest/v1/test_items?select=title"), {}, {{"Authorization", other}});
    EXPECT_EQ(mine.body, Json::parse(R"([{"title":"mine"}])"));
}

TEST_F(LocalBackendTest, SecondUserCannotChangeFirstUsersRows)
{
    const QByteArray a = "Bearer " + signUp(QStringLiteral("a@example.test")).toUtf8();
    const QByteArray b = "Bearer " + signUp(QStringLiteral("b@example.test")).toUtf8();
    // The id is made by the backend, so the representation is requested to learn it for the
    // attempts below.
    Reply made = call("POST", QStringLiteral("/rest/v1/test_items"), R"({"title":"kept","rank":1})", {{"Authorization", a}, {"Prefer", "return=representation"}});
    ASSERT_EQ(made.status, 201);
    const std::string id = made.body[0]["id"].get<std::string>();
    const QString byId = QStringLiteral("/rest/v1/test_items?id=eq.") + QString::fromStdString(id);

    // Another user's row is treated as not matching the filter, so the answer is an empty array
    // and not an error.
    EXPECT_EQ(call("PATCH", byId, R"({"title":"taken"})", {{"Authorization", b}, {"Prefer", "return=representation"}}).body, Json::array());
    EXPECT_EQ(call("DELETE", byId, {}, {{"Authorization", b}, {"Prefer", "return=representation"}}).body, Json::array());
    // Moving one's own row to the other user is refused like forging an owner.
    EXPECT_EQ(call("PATCH", byId, R"({"user_id":"someone-else"})", {{"Authorization", a}}).status, 403);
    // An upsert on an existing id would turn into an update of the first user's row. Unlike the
    // filtered PATCH, it is refused with 403.
    EXPECT_EQ(call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"id", id}, {"title", "taken"}}),
                   {{"Authorization", b}, {"Prefer", "resolution=merge-duplicates"}})
                  .status,
              403);
    // Read as the owner after all four attempts: one changed row, title or rank would show here.
    Reply still = call("GET", byId + QStringLiteral("&select=title,rank"), {}, {{"Authorization", a}});
    EXPECT_EQ(still.body, Json::parse(R"([{"title":"kept","rank":1}])"));
    // A plain insert with the same key is a duplicate, not a way in.
    EXPECT_EQ(call("POST", QStringLiteral("/rest/v1/test_items"), toJsonBytes(Json{{"id", id}, {"title", "dup"}}), {{"Authorization", b}}).status, 409);
}

TEST_F(LocalBackendTest, RefusedWritesChangeNothing)
{
    const QByteArray bearer = "Bearer " + signUp(QStringLiteral("w@example.test")).toUtf8();
    // The Accept value asks for a single object in place of an array, so a write that yields any
    // other number of rows cannot be answered and gets 406.
    const QList<QPair<QByteArray, QByteArray>> one{{"Authorization", bearer}, {"Accept", "application/vnd.pgrst.object+json"}, {"Prefer", "return=representation"}};
    // Both rows share rank 1, so the filter rank=eq.1 used below matches two.
    ASSERT_EQ(call("POST", QStringLiteral("/rest/v1/test_items"), R"([{"title":"a","rank":1},{"title":"b","rank":1}])", {{"Authorization", bearer}}).status, 201);

    // One row asked for, two matched: refused, and neither row changes.
    EXPECT_EQ(call("PATCH", QStringLiteral("/rest/v1/test_items?rank=eq.1"), R"({"rank":2})", one).status, 406);
    EXPECT_EQ(call("DELETE", QStringLiteral("/rest/v1/test_items?rank=eq.1"), {}, one).status, 406);
    // The insert is held to the same rule: two new rows do not fit one object, so neither "c" nor
    // "d" may be in the listing that follows.
    EXPECT_EQ(call("POST", QStringLiteral("/rest/v1/test_items"), R"([{"title":"c"},{"title":"d"}])", one).status, 406);
    // Ordered by title because the comparison is against an array, where the sequence of rows
    // counts.
    Reply rows = call("GET", QStringLiteral("/rest/v1/test_items?select=title,rank&order=title"), {}, {{"Authorization", bearer}});
    EXPECT_EQ(rows.body, Json::parse(R"([{"title":"a","rank":1},{"title":"b","rank":1}])"));
    // The same headers work when exactly one row matches. The body is then the object itself,
    // which is why rank is read without an index.
    EXPECT_EQ(call("PATCH", QStringLiteral("/rest/v1/test_items?title=eq.a"), R"({"rank":3})", one).body["rank"], 3);

    // A user update with one bad field keeps the password too.
    Reply user = call("PUT", QStringLiteral("/auth/v1/user"), R"({"password":"password-2","email":"not an address"})", {{"Authorization", bearer}});
    // The new password is sent along with an email that fails validation, so the whole update must
    // be refused.
    EXPECT_EQ(user.body.value("error_code", Json()), "validation_failed") << user.raw.constData();
    // Signing in with the old password proves that password-2 was not stored. It relies on
    // password-1 being the one the sign-up helper registers.
    EXPECT_EQ(call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), R"({"email":"w@example.test","password":"password-1"})").status, 200);
}

TEST_F(LocalBackendTest, OddlyTypedTokensAndFramesAreRefusedWithoutHarm)
{
    // Has the three dot-separated parts of a token, but alg is a number where a string belongs. It
    // is used both as a bearer token and as a socket key.
    const QByteArray oddHeader = QByteArray(R"({"alg":1})").toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".e30.c2ln";
    EXPECT_EQ(call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", "Bearer " + oddHeader}}).status, 401);
    EXPECT_EQ(call("POST", QStringLiteral("/functions/v1/login-challenge"), R"({"action":1})").status, 400);

    // The returned pointer owns the socket, so the connection lasts only as long as the test holds
    // it.
    auto open = [&](const QByteArray& key) {
        auto ws = std::make_unique<QWebSocket>();
        ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=1.0.0&apikey=").arg(server.backend->port()) + QString::fromLatin1(key)));
        return ws;
    };
    auto refused = open(oddHeader);
    bool closed = false;
    QObject::connect(refused.get(), &QWebSocket::disconnected, [&] { closed = true; });
    EXPECT_TRUE(test::waitUntil([&] { return closed; }));

    // A proper key is tried after the refused one, which also shows that the backend still accepts
    // sockets.
    auto ws = open(server.backend->anonKey().toUtf8());
    ASSERT_TRUE(test::waitUntil([&] { return ws->state() == QAbstractSocket::ConnectedState; }));
    QList<Json> frames;
    QObject::connect(ws.get(), &QWebSocket::textMessageReceived, [&](const QString& t) { frames.append(parseJson(t.toUtf8())); });
    // Here self is a string and ack a number where booleans belong. The join must still be
    // answered with "ok" and the socket must stay open.
    ws->sendTextMessage(QStringLiteral(R"({"topic":"realtime:odd","event":"phx_join","ref":"1","join_ref":"1","payload":{"config":{"broadcast":{"self":"yes","ack":7}}}})"));
    ASSERT_TRUE(test::waitUntil([&] { return !frames.isEmpty(); }));
    EXPECT_EQ(frames[0]["payload"]["status"], "ok");
    EXPECT_EQ(ws->state(), QAbstractSocket::ConnectedState);
}

// A broadcast goes out to each listener in the frame form its socket speaks (objects for 1.x,
// arrays for 2.x), with the listener's own join reference and the payload as sent.
TEST_F(LocalBackendTest, ABroadcastReachesEachListenerInItsOwnFrameForm)
{
    // Each entry gives only vsn and joinRef; the socket and the frame list come from the defaults.
    struct Listener {
        const char* vsn;
        const char* joinRef;
        std::unique_ptr<QWebSocket> ws = std::make_unique<QWebSocket>();
        QList<Json> frames;
    };
    // The order matters: the first entry speaks objects, the second arrays, and the third is the
    // sender. Later steps pick them by index.
    Listener listeners[] = {{"1.0.0", "j-object"}, {"2.0.0", "j-array"}, {"2.0.0", "j-sender"}};
    for (Listener& l : listeners) {
        // The handler keeps a reference to the array element, which works because the elements
        // never move during the test.
        QObject::connect(l.ws.get(), &QWebSocket::textMessageReceived, [&l](const QString& t) { l.frames.append(parseJson(t.toUtf8())); });
        l.ws->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?vsn=%2&apikey=").arg(server.backend->port()).arg(QLatin1String(l.vsn))
                        + server.backend->anonKey()));
        ASSERT_TRUE(test::waitUntil([&] { return l.ws->state() == QAbstractSocket::ConnectedState; }));
        const Json payload{{"config", Json{{"broadcast", Json{{"self", false}}}}}};
        // The same join in two forms. The array holds join reference, reference, topic, event and
        // payload in that order; the object names the same five values.
        const Json join = QByteArray(l.vsn).startsWith("2.") ? Json::array({l.joinRef, l.joinRef, "realtime:room", "phx_join", payload})
                                                             : Json{{"topic", "realtime:room"}, {"event", "phx_join"}, {"payload", payload}, {"ref", l.joinRef}, {"join_ref", l.joinRef}};
        l.ws->sendTextMessage(toJsonText(join));
        // Waits for the answer to this join before going on, so all three sockets are in the room
        // when the broadcast is sent.
        ASSERT_TRUE(test::waitUntil([&] { return !l.frames.isEmpty(); }));
    }
    // Text that JSON must escape, and a nested payload.
    const Json message{{"type", "broadcast"}, {"event", "note"}, {"payload", Json{{"text", "line\n\"quoted\" \u00e9\u4e2d"}, {"n", Json::array({1, 2.5, nullptr})}}}};
    listeners[2].ws->sendTextMessage(toJsonText(Json::array({"j-sender", "b1", "realtime:room", "broadcast", message})));
    for (int i = 0; i < 2; ++i) {
        Listener& l = listeners[i];
        SCOPED_TRACE(l.joinRef);
        Json heard;
        // Frames may already hold the answer to the join, so the search goes by event name: index
        // 3 in the five-part array, the event key in an object. A null heard means nothing was
        // found yet.
        ASSERT_TRUE(test::waitUntil([&] {
            for (const Json& f : l.frames)
                if ((f.is_array() && f.size() == 5 && f[3] == "broadcast") || (f.is_object() && f.value("event", std::string()) == "broadcast"))
                    heard = f;
            return !heard.is_null();
        }));
        if (i == 0) {
            // The payload is the whole message, with its type and event. The sender's "b1" and
            // "j-sender" must not appear: ref is null and join_ref is the listener's own.
            EXPECT_EQ(heard, (Json{{"topic", "realtime:room"}, {"event", "broadcast"}, {"payload", message}, {"ref", nullptr}, {"join_ref", "j-object"}}));
        } else {
            EXPECT_EQ(heard, Json::array({"j-array", nullptr, "realtime:room", "broadcast", message}));
        }
    }
    EXPECT_FALSE(std::any_of(listeners[2].frames.begin(), listeners[2].frames.end(), [](const Json& f) { return f.is_array() && f.size() == 5 && f[3] == "broadcast"; }))
        << "the sender did not ask to hear itself";
}

// Invite codes are service-only, so a new data folder brings one for the first user; it is
// kept in settings.json across starts and stops working once redeemed.
TEST_F(LocalBackendTest, TheFirstStartMakesAnInviteCodeForTheFirstUser)
{
    // Opens the file again at each call, so after a restart it gives what is on disk then. A
    // missing invite_code gives an empty string, which the pattern below rejects.
    auto settingsCode = [&] {
        QFile f(server.dir.filePath(QStringLiteral("settings.json")));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return QString::fromStdString(parseJson(f.readAll()).value("invite_code", std::string()));
    };
    const QString code = settingsCode();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Z0-9]{8}$")).match(code).hasMatch()) << code.toStdString();
    EXPECT_EQ(server.backend->firstInviteCode(), code);
    // Sends no user token, since a new user has to be able to test a code before having an
    // account.
    auto check = [&] {
        return call("POST", QStringLiteral("/rest/v1/rpc/check_invite_code"), toJsonBytes(Json{{"p_code", code.toStdString()}})).body;
    };
    EXPECT_EQ(check(), Json(true));
    EXPECT_FALSE(server.backend->firstInviteCodeUsed());

    // Restarts before the code is redeemed, to show that an unused code is neither replaced nor
    // lost.
    server.stop();
    server.start(0);
    EXPECT_EQ(settingsCode(), code) << "a later start keeps the code";
    EXPECT_EQ(check(), Json(true));
    const QString token = signUp(QStringLiteral("first@example.test"));
    // Redeeming is done with a user's token, unlike checking. The lower-case header name is fine
    // because HTTP header names ignore case.
    const Reply redeemed = call("POST", QStringLiteral("/rest/v1/rpc/redeem_invite_code"), toJsonBytes(Json{{"p_code", code.toStdString()}}),
                                {{"authorization", "Bearer " + token.toUtf8()}});
    EXPECT_EQ(redeemed.body, Json(true)) << redeemed.raw.constData();
    EXPECT_EQ(check(), Json(false));
    EXPECT_TRUE(server.backend->firstInviteCodeUsed());
    // The second restart checks that the redeemed state is stored and not just held in memory.
    server.stop();
    server.start(0);
    EXPECT_EQ(check(), Json(false)) << "a redeemed code stays redeemed";
}

TEST(LocalBackendProgram, WritesItsPortAndServes)
{
    QTemporaryDir dir;
    // Declared after the temporary folder, so on an early return the process object is destroyed,
    // and its process killed, before the folder is removed.
    QProcess proc;
    const QString portFile = dir.path() + QStringLiteral("/port");
    proc.start((tallisk::test::binaryDir() + QStringLiteral("/bin/tallisk-backend")), {QStringLiteral("--data"), dir.path() + QStringLiteral("/data"),
                                                                           QStringLiteral("--port-file"), portFile});
    // Also ends when the program exits early, so a failed start does not use up the full ten
    // seconds.
    ASSERT_TRUE(test::waitUntil([&] { return QFile(portFile).size() > 0 || proc.state() == QProcess::NotRunning; }, 10000));
    QFile f(portFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Text that is not a number converts to 0, which the next check rejects.
    const int port = f.readAll().toInt();
    ASSERT_GT(port, 0);
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, quint16(port));
    ASSERT_TRUE(test::waitUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }));
    // Sent without an API key, so the 401 shows that the program is answering requests and
    // applying its key check.
    s.write("GET /rest/v1/profiles HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray got;
    // The result of the wait is not checked here: after a timeout the test of the status line
    // fails and prints what did arrive.
    test::waitUntil([&] {
        got += s.readAll();
        return got.contains("\r\n\r\n");
    });
    EXPECT_TRUE(got.startsWith("HTTP/1.1 401")) << got.constData();
    // The keys are settings of the data folder, kept across starts.
    QFile settings(dir.path() + QStringLiteral("/data/settings.json"));
    ASSERT_TRUE(settings.open(QIODevice::ReadOnly));
    const QString code = QString::fromStdString(parseJson(settings.readAll()).value("invite_code", std::string()));
    ASSERT_FALSE(code.isEmpty());
    // Its first line says where a new user finds the code for signing up.
    QByteArray log;
    // Output can arrive in pieces, so it is collected until a whole line is there.
    ASSERT_TRUE(test::waitUntil([&] {
        log += proc.readAllStandardError();
        return log.contains('\n');
    }));
    // Only the text before the first newline is compared, so later log output does not matter.
    // Both the code and the settings path must match exactly.
    EXPECT_EQ(QString::fromUtf8(log.left(log.indexOf('\n'))),
              QStringLiteral("[backend] invite code for signing up: %1 (also in %2, \"invite_code\")").arg(code, settings.fileName()));
    // Waiting after the kill makes sure the process is gone before its data folder is deleted.
    proc.kill();
    proc.waitForFinished();
}

} // namespace
