// The backend under attack: what a stranger with the anon key, or another user, must not get.
#include "localbackend/jwt.h"
#include "localbackend/realtime_hub.h"
#include "localbackend/test_backend_client.h"
#include "platform/backend/backend_limits.h"
#include "tests/support/scripted_model_server.h"
#include "utils/time.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QUrlQuery>

using namespace tallisk;
using namespace tallisk::localbackend;

namespace {

// Gives each test a fresh server and a caller for it, with two helpers for the mailed-code
// sign-in: requestCode() has a code sent, and verifyCode() spends it.
class BackendAttackTest : public ::testing::Test {
protected:
    TestBackend server;
    BackendCaller c{server};

    // The extra members go into the body first and the address last, so extra can add fields such
    // as a PKCE challenge but cannot change the recipient. The code itself is then taken from
    // lastMail().
    BackendReply requestCode(const char* email, const Json& extra = Json::object())
    {
        Json body = extra;
        body["email"] = email;
        return c.call("POST", QStringLiteral("/auth/v1/otp"), toJsonBytes(body));
    }
    // Returns the whole reply: 200 when the code signs in, 403 when it is wrong, replaced, expired
    // or used up by wrong tries.
    BackendReply verifyCode(const char* email, const std::string& code)
    {
        return c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "email"}, {"email", email}, {"token", code}}));
    }
};

// Yields a code that is sure to differ from the real one: "000000" gives "000001", anything else
// gives "000000". A fixed guess would now and then be right and make the tests fail at random.
std::string wrongCode(const std::string& code)
{
    return code == "000000" ? "000001" : "000000";
}

// The S256 method of PKCE: the SHA-256 digest in URL-safe base64 without padding, so 32 bytes
// become 43 characters. The verifier itself is sent only when the code is exchanged.
std::string pkceChallenge(const QByteArray& verifier)
{
    return QCryptographicHash::hash(verifier, QCryptographicHash::Sha256).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

// Walks one address through replacement, wrong guesses and the request limit. The steps share that
// address's count of requests, so adding or removing a requestCode() call moves the point where
// the limit is reached.
TEST_F(BackendAttackTest, MailedCodesAreOnePerAddressEndAfterWrongTriesAndAreRateLimited)
{
    const char* victim = "victim@example.test";
    ASSERT_EQ(requestCode(victim).status, 200);
    const Json first = c.lastMail();
    ASSERT_EQ(requestCode(victim).status, 200);
    const Json second = c.lastMail();
    // The newer code replaced the older one, link included.
    EXPECT_EQ(verifyCode(victim, first["otp"].get<std::string>()).status, 403);
    // The mailed link answers with a redirect, so the refusal is read from the Location header and
    // not from a status.
    EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/verify?type=magiclink&token=") + QString::fromStdString(first["token_hash"].get<std::string>()), {}, {}, false)
                  .header("Location")
                  .contains("otp_expired"),
              true);

    // Five wrong guesses end the live code, the right one too.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(verifyCode(victim, wrongCode(second["otp"].get<std::string>())).status, 403);
    // The count belongs to the code and not to the guess: after five misses even the right value
    // is refused, so guessing cannot go on until it hits.
    EXPECT_EQ(verifyCode(victim, second["otp"].get<std::string>()).status, 403);

    // A wrong guess or two leave the code usable.
    ASSERT_EQ(requestCode(victim).status, 200);
    // A new code starts with a fresh count; the five misses on the previous one do not carry over.
    const Json third = c.lastMail();
    EXPECT_EQ(verifyCode(victim, wrongCode(third["otp"].get<std::string>())).status, 403);
    BackendReply signedIn = verifyCode(victim, third["otp"].get<std::string>());
    EXPECT_EQ(signedIn.status, 200) << signedIn.raw.constData();

    // Requests per address are counted; another address is not held back.
    EXPECT_EQ(requestCode(victim).status, 200);
    EXPECT_EQ(requestCode(victim).status, 200);
    // This is the sixth request for the address: two at the start, one after the five guesses and
    // two just above. Five pass and this one is held back.
    BackendReply limited = requestCode(victim);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body.value("error_code", Json()), "over_email_send_rate_limit");
    // Shows that the count is kept per address, since this request comes right after the refused
    // one.
    EXPECT_EQ(requestCode("other@example.test").status, 200);
}

TEST(BackendAttack, MailedCodesExpire)
{
    // Shortens the lifetime to one second so that expiry can be tested by waiting.
    TestBackend server([](LocalBackendOptions& o) { o.oneTimeTokenSeconds = 1; });
    BackendCaller c(server);
    ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/otp"), R"({"email":"late@example.test"})").status, 200);
    const std::string code = c.lastMail()["otp"].get<std::string>();
    // The condition never holds, so this waits out the full 2100 ms, more than twice the lifetime
    // of the code.
    test::waitUntil([] { return false; }, 2100);
    EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "email"}, {"email", "late@example.test"}, {"token", code}})).status,
              403);
}

// Sends the same very deep JSON through each route that takes a body, then through a filter, a
// token and a realtime frame. Code that recursed once per level could run out of stack, so depth
// has to be limited before the value is used.
TEST_F(BackendAttackTest, DeeplyNestedJsonIsRefusedEverywhere)
{
    const Json user = c.signUp(QStringLiteral("deep@example.test"));
    const QByteArray bearer = BackendCaller::bearer(user);
    // nested(3) gives [[[]]]: valid JSON at any depth, so a refusal is about the depth and not the
    // syntax.
    auto nested = [](int depth) { return QByteArray(QByteArray(depth, '[') + QByteArray(depth, ']')); };
    const QByteArray deep = nested(70000);
    // The row gives the PATCH cases below something to match.
    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), R"({"title":"row"})", {{"Authorization", bearer}}).status, 201);
    struct Case {
        const char* name;
        QByteArray method;
        QString path;
        QByteArray body;
    };
    // The last case puts 512 arrays inside the body's object and is refused, while 400 arrays are
    // accepted further down, so the limit lies between the two.
    const Case cases[] = {
        {"sign-up data", "POST", QStringLiteral("/auth/v1/signup"), R"({"email":"d2@example.test","password":"password-1","data":{"x":)" + deep + "}}"},
        {"json column", "PATCH", QStringLiteral("/rest/v1/test_items?title=eq.row"), R"({"tags":)" + deep + "}"},
        {"rows", "POST", QStringLiteral("/rest/v1/test_items"), deep},
        {"user data", "PUT", QStringLiteral("/auth/v1/user"), R"({"data":{"x":)" + deep + "}}"},
        {"procedure", "POST", QStringLiteral("/rest/v1/rpc/check_invite_code"), R"({"p_code":)" + deep + "}"},
        {"function", "POST", QStringLiteral("/functions/v1/login-challenge"), R"({"action":)" + deep + "}"},
        {"signed url", "POST", QStringLiteral("/storage/v1/object/sign/avatars/x.png"), R"({"expiresIn":)" + deep + "}"},
        {"just past the limit", "PATCH", QStringLiteral("/rest/v1/test_items?title=eq.row"), R"({"tags":)" + nested(512) + "}"},
    };
    for (const Case& tc : cases) {
        // The token is valid throughout, so a 400 cannot be mistaken for a missing sign-in.
        BackendReply r = c.call(tc.method, tc.path, tc.body, {{"Authorization", bearer}});
        EXPECT_EQ(r.status, 400) << tc.name << ": " << r.raw.left(200).constData();
    }
    // A filter value, and a token's unverified header.
    EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items?tags=cs.") + QString::fromLatin1(nested(20000)), {}, {{"Authorization", bearer}}).status, 400);
    // A token's header is read before its signature can be checked, because it names the
    // algorithm. Anyone can therefore reach this parser without holding a key.
    const QByteArray deepHeader = nested(20000).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) + ".e30.c2ln";
    // Here the answer is 401 and not 400: a token that cannot be read counts as a failed sign-in.
    EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", "Bearer " + deepHeader}}).status, 401);

    // Nesting within the limit is kept and read back whole.
    BackendReply kept = c.call("PATCH", QStringLiteral("/rest/v1/test_items?title=eq.row"), R"({"tags":)" + nested(400) + "}",
                               {{"Authorization", bearer}, {"Prefer", "return=representation"}});
    ASSERT_EQ(kept.status, 200) << kept.raw.left(200).constData();
    // Compared as text, so a value cut short or flattened at some depth would show.
    EXPECT_EQ(toJsonBytes(kept.body[0]["tags"]), nested(400));

    RealtimeSocket ws(server, server.backend->anonKey());
    // Sent as raw text on the socket, because push() takes a payload that is already a Json value.
    ws.ws.sendTextMessage(QString::fromLatin1(R"({"topic":"realtime:x","event":"phx_join","ref":"1","payload":)" + deep + "}"));
    // A normal message sent after the deep one. Its answer shows that the connection survived, and
    // it also marks the point by which a reply to the first would have come.
    ws.push("phoenix", "heartbeat", Json::object(), "2");
    EXPECT_EQ(ws.replyTo("2")["payload"]["status"], "ok");
    // The frame was dropped unanswered; frames come in order, so none can follow.
    for (const Json& f : ws.frames)
        EXPECT_NE(f.value("ref", Json()), Json("1"));
}

// A message over the limit costs its sender the connection, while the hub must go on serving
// others.
TEST_F(BackendAttackTest, OversizedRealtimeMessageClosesOnlyItsSocket)
{
    RealtimeSocket bad(server, server.backend->anonKey());
    bool closed = false;
    QObject::connect(&bad.ws, &QWebSocket::disconnected, [&] { closed = true; });
    // The filler alone is one byte over the limit; the JSON around it adds a little more.
    const QByteArray filler(qsizetype(RealtimeHub::kMaxIncomingMessageBytes) + 1, 'x');
    bad.ws.sendTextMessage(QString::fromLatin1(R"({"topic":"phoenix","event":"heartbeat","ref":"1","payload":{"x":")" + filler + "\"}}"));
    // The wait is generous because the whole message has to be sent before the closing can be
    // seen.
    EXPECT_TRUE(test::waitUntil([&] { return closed; }, 10000));

    // Opened after the first was closed, so the heartbeat shows that the hub still accepts and
    // answers connections.
    RealtimeSocket good(server, server.backend->anonKey());
    good.push("phoenix", "heartbeat", Json::object(), "2");
    EXPECT_EQ(good.replyTo("2")["payload"]["status"], "ok");
}

// Sends hand-written requests, since a normal HTTP client would not produce these chunk headers.
// Each must be refused from the framing alone, without waiting for a body to end.
TEST_F(BackendAttackTest, ChunkedBodiesAreBoundedAsSent)
{
    // Carries no key at all, so the 400 and 413 below also show that the framing is judged before
    // the caller is.
    const QByteArray head = "POST /rest/v1/test_items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // A chunk-size line that runs on for 100 KiB of digits without a line end; it must not be
    // buffered without limit.
    EXPECT_TRUE(c.rawHttp(head + "1" + QByteArray(100 * 1024, '0')).startsWith("HTTP/1.1 400"));
    // The same with a chunk extension, the text allowed after the semicolon: the size is a
    // harmless 1, but the line never ends.
    EXPECT_TRUE(c.rawHttp(head + "1;" + QByteArray(100 * 1024, 'x')).startsWith("HTTP/1.1 400"));
    // The size is hexadecimal: 10000000000 is 2 to the 40th, one tebibyte. The refusal comes on
    // the announced size, as no data follows.
    EXPECT_TRUE(c.rawHttp(head + "10000000000\r\n").startsWith("HTTP/1.1 413"));
}

// The topic name contains the owner's user id, which others may know, so the name must not be
// enough to get in. The test tries to join and to inject from outside, then checks what the
// owner's two sockets heard.
TEST_F(BackendAttackTest, PrivateChannelsAdmitOnlyTheirOwner)
{
    const Json a = c.signUp(QStringLiteral("owner@example.test"));
    const Json b = c.signUp(QStringLiteral("intruder@example.test"));
    const std::string topic = "realtime:remote:" + BackendCaller::userId(a).toStdString();
    // A null session leaves out access_token, so the join rests on the anon key the socket was
    // opened with.
    auto joinPayload = [](const Json& session, bool isPrivate) {
        Json p{{"config", Json{{"private", isPrivate}, {"broadcast", Json{{"self", false}}}, {"presence", Json{{"key", ""}}}}}};
        if (!session.is_null())
            p["access_token"] = session["access_token"];
        return p;
    };
    const QString key = server.backend->anonKey();

    RealtimeSocket owner(server, key);
    owner.push(topic, "phx_join", joinPayload(a, true), "1");
    EXPECT_EQ(owner.replyTo("1")["payload"]["status"], "ok");

    RealtimeSocket anon(server, key);
    anon.push(topic, "phx_join", joinPayload(nullptr, true), "1");
    EXPECT_EQ(anon.replyTo("1")["payload"]["status"], "error");
    RealtimeSocket other(server, key);
    // A valid token of another user is refused just as no token is: being signed in is not enough,
    // the id in the topic must match.
    other.push(topic, "phx_join", joinPayload(b, true), "1");
    EXPECT_EQ(other.replyTo("1")["payload"]["status"], "error");
    // The public channel of the same name is another channel.
    anon.push(topic, "phx_join", joinPayload(nullptr, false), "2");
    // Must succeed, otherwise the two messages pushed next would be rejected for lack of a
    // membership and the checks on the owner would prove nothing.
    ASSERT_EQ(anon.replyTo("2")["payload"]["status"], "ok");
    anon.push(topic, "broadcast", Json{{"type", "broadcast"}, {"event", "remote"}, {"payload", Json{{"type", "forged"}}}}, "3");
    anon.push(topic, "presence", Json{{"type", "presence"}, {"event", "track"}, {"payload", Json{{"device_id", "spoof"}}}}, "4");
    // Waits until the server has answered the second message, so both have been handled before the
    // later checks look for their effects.
    anon.replyTo("4");

    // A second socket of the same user. It shows that the private channel does deliver, without
    // which the checks for silence would pass on a dead channel.
    RealtimeSocket second(server, key);
    second.push(topic, "phx_join", joinPayload(a, true), "1");
    ASSERT_EQ(second.replyTo("1")["payload"]["status"], "ok");
    second.push(topic, "broadcast", Json{{"type", "broadcast"}, {"event", "remote"}, {"payload", Json{{"type", "mine"}}}}, "2");
    // Once the genuine message has arrived, the forged one sent earlier would have arrived too, so
    // its absence can be checked at once.
    ASSERT_TRUE(test::waitUntil([&] { return owner.heard("broadcast", "mine"); }));
    EXPECT_FALSE(anon.heard("broadcast", "mine"));
    EXPECT_FALSE(owner.heard("broadcast", "forged"));
    EXPECT_FALSE(owner.heard("presence_diff", "spoof"));
    // This socket joined after the spoofed device was announced, so a presence list shared between
    // the two channels would have handed it over on joining.
    EXPECT_FALSE(second.heard("presence_state", "spoof"));

    // Switching the socket to another user's token ends the private membership.
    second.push(topic, "access_token", Json{{"access_token", b["access_token"]}}, "3");
    // The server closes the membership by itself; the client did not ask to leave.
    ASSERT_TRUE(test::waitUntil([&] { return second.heard("phx_close", ""); }));
    owner.push(topic, "broadcast", Json{{"type", "broadcast"}, {"event", "remote"}, {"payload", Json{{"type", "after"}}}}, "5");
    // Silence has no event to wait for, so the test gives the message a fixed 100 ms to arrive
    // before checking that it did not.
    test::waitUntil([] { return false; }, 100);
    EXPECT_FALSE(second.heard("broadcast", "after"));
}

// Every desktop of one user shares the private channel; the backend, not the message, says which
// device sent a broadcast, and a device announced by one session cannot be taken by another.
TEST_F(BackendAttackTest, ABroadcastNamesTheDeviceItsSenderAnnounced)
{
    const Json first = c.signUp(QStringLiteral("devices@example.test"));
    // Signing in again with the password gives the same user a second session. The rules below
    // depend on the session, not just the user, so both are needed.
    const BackendReply again = c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                      R"({"email":"devices@example.test","password":"password-1"})");
    ASSERT_EQ(again.status, 200);
    const Json second = again.body;
    const std::string topic = "realtime:remote:" + BackendCaller::userId(first).toStdString();
    const QString key = server.backend->anonKey();
    // Joins with ref "1" and announces the device with ref "2", which leaves "3" for the
    // broadcasts that follow. Returns the status of the announcement, or null when no device was
    // given.
    auto joinAndTrack = [&](RealtimeSocket& ws, const Json& session, const char* device) {
        ws.push(topic, "phx_join",
                Json{{"access_token", session["access_token"]},
                     {"config", Json{{"private", true}, {"broadcast", Json{{"self", false}}}, {"presence", Json{{"key", ""}}}}}}, "1");
        EXPECT_EQ(ws.replyTo("1")["payload"]["status"], "ok");
        // Without a device the socket is a member of the channel that has announced nothing.
        if (!device)
            return Json();
        ws.push(topic, "presence", Json{{"type", "presence"}, {"event", "track"}, {"payload", Json{{"device_id", device}}}}, "2");
        return ws.replyTo("2")["payload"]["status"];
    };
    // The sockets stay open to the end of the test, so the host's device is still present when
    // others ask for its name.
    RealtimeSocket host(server, key);
    ASSERT_EQ(joinAndTrack(host, first, "host-device"), "ok");
    RealtimeSocket viewer(server, key);
    ASSERT_EQ(joinAndTrack(viewer, second, "viewer-device"), "ok");
    RealtimeSocket silent(server, key);
    joinAndTrack(silent, second, nullptr);
    RealtimeSocket thief(server, key);
    // The same user and a valid token, but a session other than the one that holds the device. The
    // socket stays joined after the refusal and is used below as a sender without a device.
    EXPECT_EQ(joinAndTrack(thief, second, "host-device"), "error") << "another session cannot take a present device";

    // Looks through the listener's frames for a broadcast of the given type and returns the sender
    // it carries. "none" means the message came without a sender, null that nothing came within
    // five seconds, so a lost message cannot pass for an unnamed one.
    auto senderHeardBy = [&](RealtimeSocket& listener, const std::string& type) {
        Json sender;
        // The result of the wait is not needed: on a timeout sender is still null, and the
        // caller's comparison fails on that.
        test::waitUntil([&] {
            for (const Json& f : listener.frames)
                if (f.value("event", std::string()) == "broadcast" && f["payload"]["payload"].value("type", std::string()) == type)
                    sender = f["payload"]["payload"].value("sender", Json("none"));
            return !sender.is_null();
        }, 5000);
        return sender;
    };
    // One broadcast to send and the sender the host must see on it, whatever the message itself
    // claims.
    struct Case {
        RealtimeSocket* from;
        const char* type;
        Json hostHears;
    };
    // Apart from the honest one, each message claims to come from host-device. The viewer's false
    // claim must be replaced by its real device, and the two senders without a device must end up
    // with no name at all.
    const Case cases[] = {
        {&viewer, "honest", "viewer-device"},
        {&viewer, "claims-the-host", "viewer-device"},
        {&silent, "announced-nothing", "none"},
        {&thief, "refused-track", "none"},
    };
    for (const Case& tc : cases) {
        // The type is unique to each case, which is how senderHeardBy() finds the right message
        // among those already received.
        tc.from->push(topic, "broadcast",
                      Json{{"type", "broadcast"}, {"event", "remote"},
                           {"payload", Json{{"type", tc.type}, {"sender", tc.type == std::string("honest") ? "viewer-device" : "host-device"}}}},
                      "3");
        EXPECT_EQ(senderHeardBy(host, tc.type), tc.hostHears) << tc.type;
    }

    // The same session on a new socket is that device come back: it takes its device over.
    RealtimeSocket back(server, key);
    // The first host socket is still open here, so the name is handed over and not merely free.
    // What separates this from the refused attempt is that the session is the one that announced
    // it.
    EXPECT_EQ(joinAndTrack(back, first, "host-device"), "ok");
    back.push(topic, "broadcast", Json{{"type", "broadcast"}, {"event", "remote"}, {"payload", Json{{"type", "returned"}}}}, "3");
    // Heard by the viewer this time, which shows that messages from the new socket carry the
    // device it took over.
    EXPECT_EQ(senderHeardBy(viewer, "returned"), "host-device");
}

// A link mailed without a PKCE flow signs in by itself, though someone started a flow for the
// address since; a link mailed for a flow completes that flow only.
TEST_F(BackendAttackTest, MailLinksCompleteTheFlowTheyWereIssuedFor)
{
    const char* victim = "flow@example.test";
    const QByteArray attackerVerifier = "attacker-verifier-attacker-verifier-0123456789";
    // A stranger who knows only the address starts a flow with its own challenge. If the next mail
    // were tied to that flow, opening the link would produce a code that the stranger's verifier
    // could redeem.
    ASSERT_EQ(requestCode(victim, Json{{"code_challenge", pkceChallenge(attackerVerifier)}, {"code_challenge_method", "s256"}}).status, 200);
    // The address's holder asks without a flow; the mail read next is the one for this request.
    ASSERT_EQ(requestCode(victim).status, 200);
    const Json mail = c.lastMail();
    BackendReply opened = c.call("GET", QStringLiteral("/auth/v1/verify?type=magiclink&redirect_to=http://app.test/cb&token=")
                                            + QString::fromStdString(mail["token_hash"].get<std::string>()),
                                 {}, {}, false);
    // The redirect is not followed, so its target can be examined below.
    ASSERT_EQ(opened.status, 303);
    const QUrl location(QString::fromUtf8(opened.header("Location")));
    // A code in the query would mean the link had completed a PKCE flow.
    EXPECT_TRUE(QUrlQuery(location).queryItemValue(QStringLiteral("code")).isEmpty()) << location.toString().toStdString();
    // Tokens travel in the fragment, which a browser does not send to the server it is redirected
    // to.
    EXPECT_TRUE(location.fragment().contains(QLatin1String("access_token="))) << location.toString().toStdString();

    // PKCE verifiers are 43 to 128 characters long; this one has 48.
    const QByteArray verifier = "victim-verifier-victim-verifier-0123456789abcdef";
    // Uses a second address, so that nothing left over from the first part can affect this flow.
    ASSERT_EQ(requestCode("flow2@example.test", Json{{"code_challenge", pkceChallenge(verifier)}, {"code_challenge_method", "s256"}}).status, 200);
    const Json pkceMail = c.lastMail();
    BackendReply link = c.call("GET", QStringLiteral("/auth/v1/verify?type=magiclink&redirect_to=http://app.test/cb&token=")
                                          + QString::fromStdString(pkceMail["token_hash"].get<std::string>()),
                               {}, {}, false);
    // For a mail sent within a flow the link gives a one-time code in the query, useless without
    // the verifier.
    const QString code = QUrlQuery(QUrl(QString::fromUtf8(link.header("Location")))).queryItemValue(QStringLiteral("code"));
    ASSERT_FALSE(code.isEmpty());
    // The server hashes this verifier and compares it with the challenge given when the mail was
    // requested.
    BackendReply exchanged = c.call("POST", QStringLiteral("/auth/v1/token?grant_type=pkce"),
                                    toJsonBytes(Json{{"auth_code", code.toStdString()}, {"code_verifier", verifier.toStdString()}}));
    EXPECT_EQ(exchanged.status, 200) << exchanged.raw.constData();
}

// Refreshing replaces the token. If the old one turns up again, two parties hold the chain and the
// server cannot tell which is the rightful one, so the whole session ends.
TEST(BackendAttack, ReusedRefreshTokenEndsItsSession)
{
    // Zero leaves no time in which a second use counts as a retry; the next test keeps the default
    // to show the other behaviour.
    TestBackend server([](LocalBackendOptions& o) { o.refreshReuseSeconds = 0; });
    BackendCaller c(server);
    const Json s = c.signUp(QStringLiteral("chain@example.test"));
    auto refresh = [&](const Json& token) {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), toJsonBytes(Json{{"refresh_token", token}}));
    };
    BackendReply next = refresh(s["refresh_token"]);
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(refresh(s["refresh_token"]).body.value("error_code", Json()), "refresh_token_already_used");
    // The newer token had not been used yet. It fails because the reuse just before ended its
    // session.
    EXPECT_EQ(refresh(next.body["refresh_token"]).status, 400);
    // The access token is correctly signed and newly issued, so a check of the signature and
    // expiry alone would let it through; the session has to be looked up as well. The auth route
    // answers 403 and the table route 401.
    EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/user"), {}, {{"Authorization", BackendCaller::bearer(next.body)}}).status, 403);
    EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items"), {}, {{"Authorization", BackendCaller::bearer(next.body)}}).status, 401);
}

// A client that loses a reply may send the same refresh again. Soon after the first use that must
// not sign the user out: the repeat is refused, but the token already issued goes on working.
TEST_F(BackendAttackTest, RefreshRetriedAtOnceIsOnlyRefused)
{
    const Json s = c.signUp(QStringLiteral("retry@example.test"));
    auto refresh = [&](const Json& token) {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=refresh_token"), toJsonBytes(Json{{"refresh_token", token}}));
    };
    BackendReply next = refresh(s["refresh_token"]);
    ASSERT_EQ(next.status, 200);
    EXPECT_EQ(refresh(s["refresh_token"]).status, 400);
    // This line separates the two cases: after a reuse outside the allowed time the same call
    // answers 400.
    EXPECT_EQ(refresh(next.body["refresh_token"]).status, 200);
}

// Two ways for a session to end, a deleted account and a sign-out, must leave its access token
// equally useless on the table, auth, storage and function routes.
TEST_F(BackendAttackTest, DeletedUsersAndEndedSessionsAreRefused)
{
    const Json gone = c.signUp(QStringLiteral("gone@example.test"));
    ASSERT_EQ(c.call("POST", QStringLiteral("/functions/v1/delete-account"), "{}", {{"Authorization", BackendCaller::bearer(gone)}}).status, 200);
    const Json out = c.signUp(QStringLiteral("out@example.test"));
    ASSERT_EQ(c.call("POST", QStringLiteral("/auth/v1/logout"), {}, {{"Authorization", BackendCaller::bearer(out)}}).status, 204);
    // Both tokens were valid moments ago and are still correctly signed, so the refusals rest on
    // the state of the account or session.
    for (const Json& s : {gone, out}) {
        const HeaderPairs auth{{"Authorization", BackendCaller::bearer(s)}};
        const std::string id = BackendCaller::userId(s).toStdString();
        // For the deleted user this would bring its profile row back under the old id.
        EXPECT_EQ(c.call("POST", QStringLiteral("/rest/v1/profiles"), toJsonBytes(Json{{"id", id}}), auth).status, 401);
        EXPECT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), R"({"title":"orphan"})", auth).status, 401);
        EXPECT_EQ(c.call("GET", QStringLiteral("/auth/v1/user"), {}, auth).status, 403);
        EXPECT_EQ(c.call("POST", QStringLiteral("/storage/v1/object/avatars/") + QString::fromStdString(id) + QStringLiteral("/a.png"), "png", auth).status,
                  401);
        EXPECT_EQ(c.call("POST", QStringLiteral("/functions/v1/delete-account"), "{}", auth).status, 401);
    }
    // The service key is used for reading back because an ordinary user would not see a stray row
    // of someone else's, and an empty answer would then prove nothing.
    const HeaderPairs service{{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items?title=eq.orphan"), {}, service).body, Json::array());
    EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/profiles?id=eq.") + BackendCaller::userId(gone), {}, service).body, Json::array());
}

// Pushes the size of the request head and of the filters past their limits. The refusals must be
// the backend's own, with no wording from the database engine that would tell a caller what runs
// underneath.
TEST_F(BackendAttackTest, OversizedHeadsAndFiltersAreRefusedWithoutDatabaseText)
{
    const Json s = c.signUp(QStringLiteral("big@example.test"));
    EXPECT_TRUE(c.rawHttp("GET /rest/v1/test_items HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n").startsWith("HTTP/1.1 431"));

    QStringList terms;
    // 3000 short conditions make a query of about 38 KB. It is answered with 400 and not with the
    // 431 of an oversized head, so the number of conditions is what is refused.
    for (int i = 0; i < 3000; ++i)
        terms << QStringLiteral("rank.eq.%1").arg(i);
    const HeaderPairs auth{{"Authorization", BackendCaller::bearer(s)}};
    BackendReply wide = c.call("GET", QStringLiteral("/rest/v1/test_items?or=(") + terms.join(QLatin1Char(',')) + QLatin1Char(')'), {}, auth);
    EXPECT_EQ(wide.status, 400) << wide.raw.left(300).constData();
    // The same for a value list: 8000 repeats of "1," and a final 1 make 8001 values in a single
    // condition.
    BackendReply many = c.call("GET", QStringLiteral("/rest/v1/test_items?rank=in.(") + QString(QStringLiteral("1,")).repeated(8000) + QStringLiteral("1)"), {}, auth);
    EXPECT_EQ(many.status, 400) << many.raw.left(300).constData();
    // The first 200 of the same terms are accepted, which shows that their form is valid and only
    // the number was at fault.
    BackendReply within = c.call("GET", QStringLiteral("/rest/v1/test_items?or=(") + terms.mid(0, 200).join(QLatin1Char(',')) + QLatin1Char(')'), {}, auth);
    EXPECT_EQ(within.status, 200) << within.raw.left(300).constData();

    ASSERT_EQ(c.call("POST", QStringLiteral("/rest/v1/test_items"), R"({"id":"11111111-1111-4111-8111-111111111111","title":"a"})", auth).status, 201);
    // A repeated primary key provokes an error inside the database; the caller must see a plain
    // conflict.
    BackendReply dup = c.call("POST", QStringLiteral("/rest/v1/test_items"), R"({"id":"11111111-1111-4111-8111-111111111111","title":"a"})", auth);
    EXPECT_EQ(dup.status, 409);
    // Checks one refusal made for size and one that began as a database error, each against
    // several pieces of engine wording.
    for (const BackendReply* r : {&wide, &dup})
        for (const char* sqliteText : {"constraint failed", "SQLite", "Expression tree", "sqlite"})
            EXPECT_FALSE(r->raw.contains(sqliteText)) << r->raw.constData();
}

// The first folder in a storage path decides who may write there: if it is a user's id, only that
// user. The second half checks how stored files are served, since a page opened from the backend's
// address could otherwise run script there.
TEST_F(BackendAttackTest, StorageFoldersBelongToTheirUserAndServedTypesCannotRunScript)
{
    const Json a = c.signUp(QStringLiteral("photos@example.test"));
    const Json b = c.signUp(QStringLiteral("squatter@example.test"));
    const QString folder = BackendCaller::userId(a);
    const QString path = QStringLiteral("/storage/v1/object/tree-photos/") + folder + QStringLiteral("/tree.jpg");
    // Returns just the status. With upsert an existing object may be replaced, which is the way to
    // overwrite a file.
    auto upload = [&](const Json& who, const QString& at, const QByteArray& type, bool upsert) {
        HeaderPairs h{{"Authorization", BackendCaller::bearer(who)}, {"Content-Type", type}};
        if (upsert)
            h.append(qMakePair(QByteArray("x-upsert"), QByteArray("true")));
        return c.call("POST", at, "bytes", h).status;
    };
    // Tried before the owner has stored anything, so the refusal comes from the folder's name and
    // not from an object already there.
    EXPECT_EQ(upload(b, path, "image/jpeg", false), 403);
    EXPECT_EQ(upload(a, path, "image/jpeg", true), 200);
    // The upsert flag allows replacing a file, but not one in another user's folder.
    EXPECT_EQ(upload(b, path, "image/jpeg", true), 403);
    // A folder that names no user stays open to whoever writes there first.
    EXPECT_EQ(upload(b, QStringLiteral("/storage/v1/object/tree-photos/f/x.jpg"), "image/jpeg", false), 200);

    const QString page = QStringLiteral("/storage/v1/object/tree-photos/") + folder + QStringLiteral("/page.html");
    // Storing HTML is allowed; the protection lies in how it is served.
    ASSERT_EQ(upload(a, page, "text/html", false), 200);
    struct Case {
        QString path;
        bool inlineShown;
    };
    for (const Case& tc : {Case{page, false}, Case{path, true}}) {
        // Turns the upload path into the public one, which is read without any key.
        BackendReply r = c.call("GET", QString(tc.path).replace(QLatin1String("/object/"), QLatin1String("/object/public/")), {}, {}, false);
        ASSERT_EQ(r.status, 200);
        // Stops a browser from guessing a type from the content, so an image holding markup is not
        // treated as a page.
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        // Both sides are booleans that must agree: the page has to be sent as a download, the
        // image must not be.
        EXPECT_EQ(r.header("Content-Disposition").startsWith("attachment"), !tc.inlineShown) << tc.path.toStdString();
    }
}

// A token without a usable expiry would be valid for good, so a correct signature must not be
// enough. The second part sends an enormous address to the two routes that accept one.
TEST(BackendAttack, TokensWithoutANumericExpiryAndHugeAddressesAreRefused)
{
    // The test sets the signing secret itself, so it can make tokens whose signature is right and
    // whose expiry is the only thing in question.
    const QByteArray secret = "test-secret-test-secret-test-secret";
    TestBackend server([&](LocalBackendOptions& o) { o.jwtSecret = secret; });
    BackendCaller c(server);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        Json claims;
        int status;
    };
    // The last case has the same role and differs only in a numeric expiry a minute ahead; its 200
    // shows that the others fail because of exp.
    const Case cases[] = {
        {"no exp", Json{{"role", "anon"}}, 401},
        {"text exp", Json{{"role", "anon"}, {"exp", "never"}}, 401},
        {"null exp", Json{{"role", "anon"}, {"exp", nullptr}}, 401},
        {"numeric exp", Json{{"role", "anon"}, {"exp", now + 60}}, 200},
    };
    for (const Case& tc : cases) {
        const QByteArray key = signJwt(tc.claims, secret);
        EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/rpc/check_invite_code?p_code=x"), {}, {{"apikey", key}}, false).status, tc.status) << tc.name;
    }
    // 100000 characters before the at sign: well formed at a glance, but far too long to store,
    // mail or put through a costly pattern.
    const std::string huge = std::string(100000, 'a') + "@example.test";
    BackendReply r = c.call("POST", QStringLiteral("/auth/v1/signup"), toJsonBytes(Json{{"email", huge}, {"password", "password-1"}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("error_code", Json()), "validation_failed");
    // The code route takes addresses too and has to apply the limit as well.
    EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/otp"), toJsonBytes(Json{{"email", huge}})).status, 400);
}

} // namespace

namespace {

// A user of the friend chat tables: the session and calls in its name.
struct ChatUser {
    // Borrowed and not owned: the caller must outlive each ChatUser built on it.
    BackendCaller& c;
    Json session;
    QString id() const { return BackendCaller::userId(session); }
    // Puts the user's bearer token ahead of the given headers and returns the combined list.
    HeaderPairs as(HeaderPairs more = {}) const
    {
        more.prepend(qMakePair(QByteArray("Authorization"), BackendCaller::bearer(session)));
        return more;
    }
    // A null body, the default, is sent as no bytes. An empty object is different: it goes out as
    // {}, which the function routes are given.
    BackendReply call(const QByteArray& method, const QString& path, const Json& body = nullptr, HeaderPairs more = {}) const
    {
        return c.call(method, path, body.is_null() ? QByteArray() : toJsonBytes(body), as(std::move(more)));
    }
};

// One Prefer header: a second one of the same name would replace the first.
const HeaderPairs kRetriedInsert{{"Prefer", "resolution=merge-duplicates,return=representation"}, {"Accept", "application/vnd.pgrst.object+json"}};

// The user's own friendship row towards other, as the app writes it.
int setFriendship(const ChatUser& user, const ChatUser& other, const char* status)
{
    // Each side of a friendship has its own row, written by that side alone. merge-duplicates lets
    // a later status replace an earlier one, for instance "accepted" by "blocked".
    return user.call("POST", QStringLiteral("/rest/v1/fc_friendships"),
                     Json{{"user_id", user.id().toStdString()}, {"friend_id", other.id().toStdString()}, {"status", status}},
                     {{"Prefer", "resolution=merge-duplicates"}})
        .status;
}

// A request and its acceptance.
void befriend(const ChatUser& a, const ChatUser& b)
{
    // Each side writes its own row, the request first. In a helper, a failed ASSERT leaves only
    // the helper, so the calling test would carry on.
    ASSERT_EQ(setFriendship(a, b, "pending_sent"), 201);
    ASSERT_EQ(setFriendship(b, a, "accepted"), 201);
}

} // namespace

// A profile picture is loaded by other people's apps, so its address must point at this server's
// own storage and nowhere else: a foreign address would reveal who looks, and a local one would
// name a file on the viewer's machine.
TEST_F(BackendAttackTest, ProfilesNameOnlyStoragePicturesAndStaySmall)
{
    ChatUser ann{c, c.signUp(QStringLiteral("ann@example.test"))};
    const QString own = QStringLiteral("/rest/v1/profiles?id=eq.") + ann.id();
    const QString objectPath = QStringLiteral("/storage/v1/object/public/avatars/") + ann.id() + QStringLiteral("/a.jpg");
    // Nothing is uploaded at this path: the address is judged by its form, whether or not the
    // object exists.
    const QString stored = server.backend->url() + objectPath;
    const int port = server.backend->port();
    // The cases run in order against a single row, so the accepted ones overwrite each other and
    // the refused ones must leave no trace. The character in the long name takes three bytes in
    // UTF-8: 100 of them, 300 bytes, pass while 101 plain letters fail, so the limit counts
    // characters.
    const struct {
        Json patch;
        int status;
    } cases[] = {
        {Json{{"avatar_url", stored.toStdString()}}, 204},
        {Json{{"avatar_url", nullptr}}, 204},
        {Json{{"avatar_url", ""}}, 204},
        {Json{{"display_name", QString(100, QChar(u'名')).toStdString()}}, 204},
        {Json{{"avatar_url", "file:///etc/hostname"}}, 400},
        {Json{{"avatar_url", "http://127.0.0.1:9/track.png"}}, 400},
        {Json{{"avatar_url", "data:image/png;base64,AAAA"}}, 400},
        {Json{{"avatar_url", "javascript:alert(1)"}}, 400},
        {Json{{"avatar_url", QString(server.backend->url() + QStringLiteral("/storage/v1/object/../../rest/v1/x")).toStdString()}}, 400},
        {Json{{"avatar_url", "http://u:p@host/storage/v1/object/public/avatars/a.jpg"}}, 400},
        // The same storage path on another server, another port or another scheme is not ours.
        {Json{{"avatar_url", QString(QStringLiteral("http://198.51.100.7:%1").arg(port) + objectPath).toStdString()}}, 400},
        {Json{{"avatar_url", QString(QStringLiteral("http://127.0.0.1:%1").arg(port + 1) + objectPath).toStdString()}}, 400},
        {Json{{"avatar_url", QString(QStringLiteral("https://127.0.0.1:%1").arg(port) + objectPath).toStdString()}}, 400},
        {Json{{"avatar_url", QString(QStringLiteral("http://127.0.0.1") + objectPath).toStdString()}}, 400},
        {Json{{"avatar_url", QString(stored + QString(3000, QLatin1Char('a'))).toStdString()}}, 400},
        {Json{{"display_name", QString(101, QLatin1Char('x')).toStdString()}}, 400},
        {Json{{"display_name", QString(200 * 1024, QLatin1Char('x')).toStdString()}}, 400},
    };
    for (const auto& k : cases) {
        // Cut to 120 characters because one of the patches is 200 KB long.
        SCOPED_TRACE(k.patch.dump().substr(0, 120));
        EXPECT_EQ(ann.call("PATCH", own, k.patch).status, k.status);
    }
    // Reads what the whole series left behind: the third case was the last accepted address, an
    // empty one, and the fourth the last accepted name.
    const BackendReply row = ann.call("GET", own, nullptr, {{"Accept", "application/vnd.pgrst.object+json"}});
    EXPECT_EQ(row.body["avatar_url"], "");
    EXPECT_EQ(row.body["display_name"], QString(100, QChar(u'名')).toStdString());
}

// The receiver keeps what it was sent when the sender deletes the account; the sender's own
// rows go.
TEST_F(BackendAttackTest, ASendersDeletedAccountLeavesTheMessagesItDelivered)
{
    // The names are separate accounts on purpose: one deletes itself, the other must go on seeing
    // what it received.
    ChatUser ann{c, c.signUp(QStringLiteral("leaver@example.test"))};
    ChatUser bo{c, c.signUp(QStringLiteral("keeper@example.test"))};
    befriend(ann, bo);
    const QString messages = QStringLiteral("/rest/v1/fc_chat_messages");
    ASSERT_EQ(ann.call("POST", messages,
                       Json{{"sender_id", ann.id().toStdString()}, {"receiver_id", bo.id().toStdString()}, {"msg_type", "text"},
                            {"content", "keep this"}, {"payload", Json::object()}, {"client_id", "k1"}})
                  .status,
              201);
    // A row that belongs to the sender alone, to contrast with the delivered message: it has to
    // vanish with the account.
    ASSERT_EQ(ann.call("POST", QStringLiteral("/rest/v1/test_items"), Json{{"title", "leaver's own"}}).status, 201);
    ASSERT_EQ(ann.call("POST", QStringLiteral("/functions/v1/delete-account"), Json::object()).status, 200);

    const BackendReply kept = bo.call("GET", messages);
    ASSERT_EQ(kept.status, 200);
    // The message is still found through the receiver although the user named in sender_id no
    // longer exists.
    ASSERT_EQ(kept.body.size(), 1u) << kept.raw.constData();
    EXPECT_EQ(kept.body[0]["content"], "keep this");
    const HeaderPairs service{{"apikey", server.backend->serviceKey().toUtf8()}, {"Authorization", "Bearer " + server.backend->serviceKey().toUtf8()}};
    // Read with the service key, because a row left behind by the deleted user would be hidden
    // from anyone else.
    EXPECT_EQ(c.call("GET", QStringLiteral("/rest/v1/test_items?title=eq.leaver's%20own"), {}, service).body, Json::array());
}

// A delivered message is evidence of what was said, so its sender must not be able to change it
// later. The test tries a forged id and time at sending, then an edit, then a disguised edit
// through the retry mechanism.
TEST_F(BackendAttackTest, DeliveredMessagesStayAsSentToWhomAndWhenTheyWereSent)
{
    ChatUser ann{c, c.signUp(QStringLiteral("ann@example.test"))};
    ChatUser bo{c, c.signUp(QStringLiteral("bo@example.test"))};
    ChatUser cy{c, c.signUp(QStringLiteral("cy@example.test"))};
    befriend(ann, bo);
    befriend(ann, cy);
    const QString messages = QStringLiteral("/rest/v1/fc_chat_messages");
    // Starts a window that runs from a minute before to a minute after the sending; the claimed
    // year 2099 lies far outside it.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-60);

    // The sender names the id, the time and the sequence; the backend sets them.
    const BackendReply sent = ann.call("POST", messages + QStringLiteral("?on_conflict=sender_id,client_id"),
                                       Json{{"id", "chosen"}, {"sender_id", ann.id().toStdString()}, {"receiver_id", bo.id().toStdString()},
                                            {"msg_type", "text"}, {"content", "I owe you 10"}, {"payload", Json::object()}, {"client_id", "c1"},
                                            {"created_at", "2099-01-01T00:00:00Z"}, {"user_seq", 999999}},
                                       kRetriedInsert);
    ASSERT_EQ(sent.status, 201) << sent.raw.constData();
    const std::string id = sent.body["id"].get<std::string>();
    // Had the sender's id been kept, it could pick one that collides with another message.
    EXPECT_NE(id, "chosen");
    const std::optional<QDateTime> at = parseIsoUtc(QString::fromStdString(sent.body["created_at"].get<std::string>()));
    ASSERT_TRUE(at);
    EXPECT_GT(*at, before);
    EXPECT_LT(*at, QDateTime::currentDateTimeUtc().addSecs(60));
    // A sequence number of the sender's choosing could put the message out of order or beyond the
    // point up to which a client has already read.
    EXPECT_LT(sent.body["user_seq"].get<qint64>(), 999999);

    // Neither a PATCH nor a retried upsert with the same client id changes or moves it.
    const QString byId = messages + QStringLiteral("?id=eq.") + QString::fromStdString(id);
    // One patch each for the text, the receiver, the time and the type, so protecting only some of
    // the columns would be noticed.
    for (const Json& patch : {Json{{"content", "You owe me 1000"}}, Json{{"receiver_id", cy.id().toStdString()}},
                              Json{{"created_at", "2099-01-01T00:00:00Z"}}, Json{{"msg_type", "image"}}})
        EXPECT_EQ(ann.call("PATCH", byId, patch, {{"Prefer", "return=representation"}}).status, 403) << patch.dump();
    // Repeats the client id "c1" with another text and another receiver. The pair of sender and
    // client id is already stored, so the upsert has to return the first message instead of
    // merging the new values in.
    const BackendReply retried = ann.call("POST", messages + QStringLiteral("?on_conflict=sender_id,client_id"),
                                          Json{{"sender_id", ann.id().toStdString()}, {"receiver_id", cy.id().toStdString()}, {"msg_type", "text"},
                                               {"content", "You owe me 1000"}, {"payload", Json::object()}, {"client_id", "c1"}},
                                          kRetriedInsert);
    EXPECT_EQ(retried.status, 201) << retried.raw.constData();
    EXPECT_EQ(retried.body["id"], id) << "the retry answers the stored row";
    EXPECT_EQ(retried.body["content"], "I owe you 10");
    const BackendReply received = bo.call("GET", messages);
    ASSERT_EQ(received.body.size(), 1u) << received.raw.constData();
    EXPECT_EQ(received.body[0]["content"], "I owe you 10");
    EXPECT_EQ(received.body[0]["receiver_id"], bo.id().toStdString());
    // The retry named cy, so a copy delivered there would show up here.
    EXPECT_EQ(cy.call("GET", messages).body.size(), 0u);
}

// The search may confirm a name the caller already knows but must not help to discover others, so
// parts of names, wildcards and addresses all have to come back empty.
TEST_F(BackendAttackTest, UserSearchFindsOnlyTheWholeUsername)
{
    // The second argument of c.signUp() carries the username, which the search is expected to
    // match.
    auto signUp = [&](const char* email, const char* username) {
        return ChatUser{c, c.signUp(QString::fromLatin1(email), Json{{"username", username}})};
    };
    const ChatUser alice = signUp("alice@example.test", "alice");
    const ChatUser bob = signUp("bob@example.com", "bob");
    auto search = [&](const char* query) { return alice.call("POST", QStringLiteral("/rest/v1/rpc/search_users_by_query"), Json{{"p_query", query}}); };

    // Finds "bob": surrounding spaces are dropped and case is ignored, but the rest must match in
    // full.
    const BackendReply exact = search(" BOB ");
    ASSERT_EQ(exact.body.size(), 1u) << exact.raw.constData();
    EXPECT_EQ(exact.body[0]["id"], bob.id().toStdString());
    EXPECT_FALSE(exact.body[0].contains("email"));
    // The % and _ are wildcards of SQL LIKE and would match everybody if they reached a pattern
    // unescaped. The last entry is the searcher's own name, which is left out of the results.
    for (const char* query : {"a", "b", "bo", "o", "%", "_", "bob@example.com", "example.com", "alice"})
        EXPECT_EQ(search(query).body, Json::array()) << query;
    EXPECT_EQ(search(bob.id().toUtf8().constData()).body, Json::array()) << "nor by id";
}

namespace {

// Adds two signed-up users to the fixture. They are not friends yet: a test that needs that calls
// befriend() itself. Both sign up while the members are initialised, after the server and the
// caller of the base class exist.
struct FriendChatAttack : BackendAttackTest {
    ChatUser ann{c, c.signUp(QStringLiteral("ann@example.test"))};
    ChatUser bo{c, c.signUp(QStringLiteral("bo@example.test"))};
    const QString messages = QStringLiteral("/rest/v1/fc_chat_messages");

    // Sends as the app does, as an upsert on sender and client id. Using a client id twice is
    // therefore a retry that returns the stored message, so independent messages need ids of their
    // own.
    BackendReply send(const ChatUser& from, const ChatUser& to, const std::string& clientId, const std::string& text, const Json& payload = Json::object())
    {
        return from.call("POST", messages + QStringLiteral("?on_conflict=sender_id,client_id"),
                         Json{{"sender_id", from.id().toStdString()}, {"receiver_id", to.id().toStdString()}, {"msg_type", "text"},
                              {"content", text}, {"payload", payload}, {"client_id", clientId}},
                         kRetriedInsert);
    }
};

} // namespace

// Tries each relation in both directions, because the two sides keep separate rows and a check of
// only the sender's or only the receiver's row would let one direction through.
TEST_F(FriendChatAttack, MessagesNeedAnAcceptedFriendshipThatNeitherSideBlocked)
{
    ChatUser cy{c, c.signUp(QStringLiteral("cy@example.test"))};
    ChatUser dee{c, c.signUp(QStringLiteral("dee@example.test"))};
    ChatUser eve{c, c.signUp(QStringLiteral("eve@example.test"))};
    befriend(ann, bo);
    befriend(ann, dee);
    // Replaces dee's own "accepted" row; ann's row towards dee is left as it was.
    ASSERT_EQ(setFriendship(dee, ann, "blocked"), 201);
    // A request with no answer: there is a row from eve, but none from bo.
    ASSERT_EQ(setFriendship(eve, bo, "pending_sent"), 201);
    const struct {
        const char* name;
        const ChatUser& from;
        const ChatUser& to;
        int status;
    } cases[] = {
        {"friends", ann, bo, 201},
        {"friends, the other way", bo, ann, 201},
        {"strangers", cy, bo, 403},
        {"to a stranger", bo, cy, 403},
        {"to one who blocked the sender", ann, dee, 403},
        {"from one who blocked the receiver", dee, ann, 403},
        {"a request not yet accepted", eve, bo, 403},
        {"the request's receiver", bo, eve, 403},
    };
    int n = 0;
    for (const auto& k : cases) {
        // A new client id for each send, so that no case is answered as a repeat of an earlier
        // one.
        const BackendReply r = send(k.from, k.to, "c" + std::to_string(++n), k.name);
        EXPECT_EQ(r.status, k.status) << k.name << ": " << r.raw.constData();
    }
    // Two messages for bo: the one received from ann and the one sent to ann. A refused message
    // that had been stored anyway would raise the number.
    EXPECT_EQ(bo.call("GET", messages).body.size(), 2u);
}

// Neither the sender nor the receiver can remove a message once it is delivered, and sending it
// again under the same client id does not rewrite it.
TEST_F(FriendChatAttack, DeliveredMessagesCannotBeTakenBackOrResent)
{
    befriend(ann, bo);
    const BackendReply sent = send(ann, bo, "c1", "I owe you 10");
    ASSERT_EQ(sent.status, 201) << sent.raw.constData();
    const QString byId = messages + QStringLiteral("?id=eq.") + QString::fromStdString(sent.body["id"].get<std::string>());
    // Three ways to select the message: by id, by client id, and by a filter that matches every
    // message with a sender. The refusal must not depend on how the row was addressed.
    for (const QString& target : QStringList{byId, messages + QStringLiteral("?client_id=eq.c1"), messages + QStringLiteral("?sender_id=not.is.null")})
        EXPECT_EQ(ann.call("DELETE", target, nullptr, {{"Prefer", "return=representation"}}).status, 403) << target.toStdString();
    EXPECT_EQ(bo.call("DELETE", byId).status, 403);
    // The same client id again answers the stored message.
    const BackendReply again = send(ann, bo, "c1", "You owe me 1000");
    EXPECT_EQ(again.body["content"], "I owe you 10") << again.raw.constData();
    const BackendReply received = bo.call("GET", messages);
    // One row shows both that the deletes took nothing away and that the repeat added nothing.
    ASSERT_EQ(received.body.size(), 1u) << received.raw.constData();
    EXPECT_EQ(received.body[0]["content"], "I owe you 10");
}

// Tests the limit exactly at its edge and one byte beyond, then far above it.
TEST_F(FriendChatAttack, PayloadsAreBounded)
{
    befriend(ann, bo);
    // The payload's JSON text: {"t":"…"} is eight bytes around the filler.
    auto payloadOf = [](qsizetype bytes) { return Json{{"t", std::string(bytes - 8, 'x')}}; };
    const struct {
        const char* name;
        qsizetype bytes;
        bool kept;
    } cases[] = {
        {"at the cap", kFriendMessagePayloadMaxBytes, true},
        {"one byte over", kFriendMessagePayloadMaxBytes + 1, false},
        {"four megabytes", 4 * 1024 * 1024, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        // Guards the arithmetic of the helper: if the JSON text were not exactly this long, the
        // two cases at the edge would no longer test the edge.
        ASSERT_EQ(payloadOf(k.bytes).dump().size(), size_t(k.bytes));
        const BackendReply r = send(ann, bo, "p" + std::to_string(++n), k.name, payloadOf(k.bytes));
        EXPECT_EQ(r.status == 201, k.kept) << k.name << ": " << r.raw.left(300).constData();
    }
    // The case names are sent as the text of the messages, so the list names exactly what was
    // stored: the first case and nothing else.
    EXPECT_EQ(bo.call("GET", messages + QStringLiteral("?select=content")).body, Json::parse(R"([{"content":"at the cap"}])"));
}

// Signing up with a taken address must look like signing up with a free one; otherwise anyone
// could test addresses for accounts. A free address is tried first, and its reply is the pattern
// the others are held to.
TEST_F(BackendAttackTest, SignUpTellsNoOneWhichAddressesHaveAnAccount)
{
    auto signUp = [&](const char* email, const char* password) {
        return c.call("POST", QStringLiteral("/auth/v1/signup"), toJsonBytes(Json{{"email", email}, {"password", password}}));
    };
    // Collects only the member names, because the values, such as the id and the address, differ
    // between any two sign-ups.
    auto keys = [](const Json& o) {
        QStringList out;
        for (auto it = o.begin(); it != o.end(); ++it)
            out << QString::fromStdString(it.key());
        return out;
    };
    const BackendReply fresh = signUp("held@example.test", "password-1");
    const Json owner = c.signUp(QStringLiteral("owner@example.test"));
    // The second case uses the right password: even then the sign-up must not act as a sign-in,
    // since that would reveal the account.
    const struct {
        const char* name;
        const char* password;
    } taken[] = {{"another password", "password-2"}, {"the account's own password", "password-1"}};
    for (const auto& k : taken) {
        const BackendReply r = signUp("owner@example.test", k.password);
        EXPECT_EQ(r.status, fresh.status) << k.name;
        EXPECT_EQ(keys(r.body), keys(fresh.body)) << k.name << ": " << r.raw.constData();
        // No session is given, so what the caller gets does not open the existing account.
        EXPECT_FALSE(r.body.contains("access_token")) << k.name;
        // The id in the reply must not be the real one, which could be looked up elsewhere and
        // give the account away.
        EXPECT_NE(r.body.value("id", std::string()), BackendCaller::userId(owner).toStdString()) << k.name;
    }
    // The account keeps its password.
    auto signIn = [&](const char* password) {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), toJsonBytes(Json{{"email", "owner@example.test"}, {"password", password}}));
    };
    EXPECT_EQ(signIn("password-1").status, 200);
    // The password tried during the second sign-up did not replace the owner's.
    EXPECT_EQ(signIn("password-2").status, 400);
}

// Rows can be large, so a limit on their number does not bound a reply. The server ends a page
// early when its bytes are used up, and a reader goes on from the number of rows it received, not
// from the number it asked for.
TEST_F(FriendChatAttack, ReadsPageByBytesAsWellAsRows)
{
    // More large messages than one page's bytes hold, stored in one go by the service.
    const int count = int(kPulledPageMaxBytes / kFriendMessagePayloadMaxBytes) + 20;
    // Each payload is exactly as large as a message may have, and the content is the row's index,
    // which allows the order to be checked at the end.
    Json rows = Json::array();
    for (int i = 0; i < count; ++i)
        rows.push_back(Json{{"sender_id", ann.id().toStdString()}, {"receiver_id", bo.id().toStdString()}, {"msg_type", "image"},
                            {"content", std::to_string(i)}, {"payload", Json{{"t", std::string(kFriendMessagePayloadMaxBytes - 8, 'x')}}}});
    const QByteArray key = server.backend->serviceKey().toUtf8();
    // The service writes these directly: ann and bo are not friends in this test, and neither
    // could send such messages to the other.
    ASSERT_EQ(c.call("POST", messages, toJsonBytes(rows), {{"apikey", key}, {"Authorization", "Bearer " + key}}).status, 201);

    QStringList seen;
    int pages = 0;
    // Stops when all rows have been seen; the bound on pages keeps a server that returns too
    // little from looping for ever.
    while (seen.size() < count && pages++ < count) {
        // Asks for 500 rows but continues at the count actually received, which is what makes
        // shortened pages join without gaps or repeats.
        const BackendReply page = bo.call("GET", messages + QStringLiteral("?order=user_seq&limit=500&offset=%1").arg(seen.size()));
        ASSERT_EQ(page.status, 200);
        // An empty page would not move the offset, so the same request would be sent again and
        // again.
        ASSERT_FALSE(page.body.empty());
        EXPECT_LE(page.raw.size(), kPulledPageMaxBytes);
        EXPECT_EQ(page.header("Content-Range"), QByteArray::number(seen.size()) + '-' + QByteArray::number(seen.size() + int(page.body.size()) - 1) + "/*");
        for (const Json& row : page.body)
            seen << QString::fromStdString(row["content"].get<std::string>());
    }
    // Shows that the pages were really split, without which the size check would have tested
    // nothing.
    EXPECT_GT(pages, 1);
    EXPECT_EQ(seen.size(), count);
    // With all rows counted, the last one being count - 1 agrees with the order in which they were
    // inserted.
    EXPECT_EQ(seen.last(), QString::number(count - 1));
}

namespace {

// A signed URL lasts a count of seconds the expiry can hold: anything else is refused as the
// route's other bad inputs are.
TEST_F(BackendAttackTest, SignedUrlLifetimesOutOfRangeAreRefused)
{
    // The folder in the object's path has to be this user's id, or the upload below would be
    // refused.
    const Json owner = c.signUp(QStringLiteral("signer@example.test"));
    const HeaderPairs auth{{"Authorization", BackendCaller::bearer(owner)}};
    const QString object = QStringLiteral("avatars/") + BackendCaller::userId(owner) + QStringLiteral("/a.png");
    // The object must exist, since each URL that is granted is also fetched.
    ASSERT_EQ(c.call("POST", QStringLiteral("/storage/v1/object/") + object, "png", {{"Authorization", BackendCaller::bearer(owner)}, {"Content-Type", "image/png"}}).status,
              200);
    // The largest accepted value, 2147483647, is the top of a signed 32-bit integer, and one more
    // is refused. 1e300 fits no integer type, and converting it unchecked is undefined in C++.
    // Zero, text and a missing value are refused too.
    const struct {
        const char* body;
        int status;
    } cases[] = {
        {R"({"expiresIn":60})", 200},          {R"({"expiresIn":2147483647})", 200}, {R"({"expiresIn":2147483648})", 400},
        {R"({"expiresIn":1e300})", 400},       {R"({"expiresIn":-1e300})", 400},      {R"({"expiresIn":0})", 400},
        {R"({"expiresIn":"60"})", 400},        {R"({})", 400},
    };
    for (const auto& k : cases) {
        const BackendReply r = c.call("POST", QStringLiteral("/storage/v1/object/sign/") + object, k.body, auth);
        EXPECT_EQ(r.status, k.status) << k.body << ": " << r.raw.constData();
        // Only a granted URL can be fetched; the refused cases end here.
        if (r.status != 200)
            continue;
        // The URL it gives serves the object.
        const BackendReply got = c.call("GET", QStringLiteral("/storage/v1") + QString::fromStdString(r.body.value("signedURL", std::string())));
        EXPECT_EQ(got.status, 200) << k.body;
    }
}

// Every user reads the shared model catalogue: its addresses come without the credentials a
// user-info part or a query holds, and the proxy still calls the address as configured.
TEST(BackendCatalogue, ProviderAddressesAreShownWithoutTheirCredentials)
{
    // Plays the model provider and records the requests it gets, so the test can see what the
    // proxy really sent.
    test::ScriptedModelServer models;
    QUrl configured(models.openAiBaseUrl());
    // The configured address holds a credential in both places a URL can carry one: before the
    // host and in the query.
    configured.setUserInfo(QStringLiteral("who:pass-in-url"));
    configured.setQuery(QStringLiteral("key=key-in-query"));
    const Json settings{{"llm_models", Json::array({Json{{"id", "m"},
                                                        {"children", {{"chat", {{"protocol", "openai_compat"}, {"base_url", configured.toString().toStdString()},
                                                                                {"model", "scripted-model"}, {"api_key", "sk-p"}}}}}}})}};
    TestBackend server(300, settings);
    BackendCaller c(server);
    // An ordinary user without special rights, the kind of reader the catalogue is open to.
    const Json reader = c.signUp(QStringLiteral("reader@example.test"));
    const HeaderPairs auth{{"Authorization", BackendCaller::bearer(reader)}};
    const BackendReply catalogue = c.call("GET", QStringLiteral("/rest/v1/cc_ai_models?select=children"), {}, auth);
    ASSERT_EQ(catalogue.status, 200) << catalogue.raw.constData();
    // The whole reply is searched and not just base_url, so a credential repeated in another field
    // would be found as well.
    EXPECT_FALSE(catalogue.raw.contains("pass-in-url")) << catalogue.raw.constData();
    EXPECT_FALSE(catalogue.raw.contains("key-in-query")) << catalogue.raw.constData();
    const std::string shown = catalogue.body.at(0)["children"]["chat"].value("base_url", std::string());
    // Equal to the address before the credentials were added: only they are removed, and the rest
    // stays usable.
    EXPECT_EQ(shown, models.openAiBaseUrl().toStdString());

    // The answer has to be queued before the proxy call that will consume it.
    models.enqueue(test::ModelTurn::reply({test::ModelStep::text({"hello"})}));
    // Uses the address as the catalogue showed it, since that is all a client knows. The proxy has
    // to match it to the configured one.
    const Json call{{"model_id", "m"}, {"provider_url", shown + "/chat/completions"}, {"auth_style", "bearer"},
                    {"body", Json{{"model", "scripted-model"}, {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})}}}};
    const BackendReply proxied = c.call("POST", QStringLiteral("/functions/v1/llm-proxy"), toJsonBytes(call), auth);
    EXPECT_EQ(proxied.status, 200) << proxied.raw.constData();
    ASSERT_EQ(models.requests().size(), 1);
    // The path is extended before the query is added. Appending "/chat/completions" to the
    // configured text would have put it behind the question mark.
    EXPECT_EQ(models.requests()[0].path, QStringLiteral("/v1/chat/completions"));
    // The query key comes from the server's settings, as the client neither saw nor sent it.
    EXPECT_EQ(models.requests()[0].query, QStringLiteral("key=key-in-query"));
}

} // namespace

namespace {

// A server that makes a sign-up's account only once its mail's link is opened.
class ConfirmedSignUp : public ::testing::Test {
protected:
    // With this option a sign-up only sends a mail, and there is no account to sign in to until
    // confirm() has used its token.
    TestBackend server{[](LocalBackendOptions& o) { o.confirmSignUps = true; }};
    BackendCaller c{server};

    // Returns the raw reply and leaves the sign-up waiting; account() goes on to confirm it.
    BackendReply signUp(const char* email, const char* password, const char* username)
    {
        return c.call("POST", QStringLiteral("/auth/v1/signup"), toJsonBytes(Json{{"email", email}, {"password", password}, {"data", Json{{"username", username}}}}));
    }
    BackendReply signIn(const char* email, const char* password)
    {
        return c.call("POST", QStringLiteral("/auth/v1/token?grant_type=password"), toJsonBytes(Json{{"email", email}, {"password", password}}));
    }
    // The link of the last mail to the address, opened.
    BackendReply confirm(const char* email)
    {
        // The mail log holds one JSON object per line in the order sent. Each match overwrites the
        // one before, so the newest mail to this address remains, even when others were mailed
        // later.
        Json mail;
        QFile f(server.dir.path() + QStringLiteral("/mail.jsonl"));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        for (const QByteArray& line : f.readAll().trimmed().split('\n'))
            if (const Json m = parseJson(line); m.value("to", std::string()) == email)
                mail = m;
        EXPECT_EQ(mail.value("type", std::string()), "signup");
        // Posts the token from the link instead of opening the link itself, so the reply holds the
        // session and not a redirect.
        return c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "signup"}, {"token_hash", mail.value("token_hash", Json())}}));
    }
    // Signs up with "password-1" and confirms at once. The result is the session, whose access
    // token the tests use to act as that user.
    Json account(const char* email, const char* username)
    {
        EXPECT_EQ(signUp(email, "password-1", username).status, 200);
        const BackendReply r = confirm(email);
        EXPECT_EQ(r.status, 200) << r.raw.constData();
        return r.body;
    }
};

// Whatever an attacker does with a sign-up's answer tells a taken address from a free one no
// better than the answer itself: the id, the username and the password it gave lead nowhere
// in both cases, and the free address's account is made only by its mailbox.
TEST_F(ConfirmedSignUp, NothingDoneWithTheAnswerTellsATakenAddressFromAFreeOne)
{
    account("owner@example.test", "owner_name");
    const Json attacker = account("attacker@example.test", "attacker_name");
    const HeaderPairs asAttacker{{"Authorization", BackendCaller::bearer(attacker)}};
    // One way of probing a sign-up's answer. It returns what the prober would see as bytes, so
    // that the taken and the free address can be compared as a whole.
    struct Look {
        const char* name;
        std::function<QByteArray(const Json& answer, const char* email, const char* username)> run;
    };
    const Look looks[] = {
        {"profiles by id", [&](const Json& answer, const char*, const char*) {
             // Looks up the id the answer gave. If only one of the two ids led to a profile, the
             // addresses would be told apart.
             return c.call("POST", QStringLiteral("/rest/v1/rpc/get_profiles_by_ids"), toJsonBytes(Json{{"p_ids", Json::array({answer["id"]})}}), asAttacker).raw;
         }},
        {"username search", [&](const Json&, const char*, const char* username) {
             return c.call("POST", QStringLiteral("/rest/v1/rpc/search_users_by_query"), toJsonBytes(Json{{"p_query", username}}), asAttacker).raw;
         }},
        {"sign-in with the password used", [&](const Json&, const char* email, const char*) -> QByteArray {
             const BackendReply r = signIn(email, "probe-password");
             // The status goes in front of the body, so a difference in either one shows.
             return QByteArray::number(r.status) + ' ' + r.raw;
         }},
        {"the username again at another address", [&](const Json&, const char*, const char* username) -> QByteArray {
             // Claims the same username at a third address. If a name were held for one of the two
             // sign-ups and not for the other, the name given back here would differ.
             const BackendReply r = signUp("other@example.test", "password-1", username);
             return QByteArray::number(r.status) + ' ' + QByteArray::fromStdString(r.body.value("user_metadata", Json()).dump());
         }},
    };
    // Both sign-ups use the same password and differ only in address and name, so a difference in
    // a probe must come from the address being taken.
    const BackendReply taken = signUp("owner@example.test", "probe-password", "probe_taken");
    const BackendReply free = signUp("free@example.test", "probe-password", "probe_free");
    ASSERT_EQ(taken.status, 200);
    ASSERT_EQ(free.status, 200);
    for (const Look& look : looks) {
        // The username may appear in the output, so it is replaced by one placeholder on both
        // sides; otherwise the comparison would fail on the names alone.
        const QByteArray a = look.run(taken.body, "owner@example.test", "probe_taken").replace("probe_taken", "NAME");
        const QByteArray b = look.run(free.body, "free@example.test", "probe_free").replace("probe_free", "NAME");
        EXPECT_EQ(a, b) << look.name;
    }
    // The owner's account is as it was; the free address's mailbox makes its account, with the
    // name and password its sign-up chose.
    EXPECT_EQ(signIn("owner@example.test", "password-1").status, 200);
    // The password from the probing sign-up did not reach the existing account.
    EXPECT_EQ(signIn("owner@example.test", "probe-password").status, 400);
    const BackendReply made = confirm("free@example.test");
    ASSERT_EQ(made.status, 200) << made.raw.constData();
    // The id in the sign-up's answer is the one the account receives on confirmation, so the
    // answer for a free address is genuine.
    EXPECT_EQ(made.body["user"].value("id", std::string()), free.body.value("id", std::string()));
    EXPECT_EQ(signIn("free@example.test", "probe-password").status, 200);
    // The control for the username search above: once the account exists its name is found, so the
    // search does work for this name.
    EXPECT_NE(c.call("POST", QStringLiteral("/rest/v1/rpc/search_users_by_query"), toJsonBytes(Json{{"p_query", "probe_free"}}), asAttacker).body, Json::array());
}

// Someone who signs up an address before its owner does chooses nothing: each sign-up waits
// with its own link, and the one the mailbox opens sets the password.
TEST_F(ConfirmedSignUp, ASignUpBeforeTheOwnersTakesNothing)
{
    ASSERT_EQ(signUp("victim@example.test", "squatter-password", "squatter").status, 200);
    // Kept now because the next sign-up sends another mail, and lastMail() would return that one.
    const Json squatterMail = c.lastMail();
    ASSERT_EQ(signUp("victim@example.test", "victim-password", "victim").status, 200);
    // Nothing has been confirmed yet, so there is no account this password could open.
    EXPECT_EQ(signIn("victim@example.test", "squatter-password").status, 400);
    // The owner opens the mail's link, as a browser does.
    const QString link = QString::fromStdString(c.lastMail().value("link", std::string()));
    // The next request is made from the path alone, cut off after the server's address, so the
    // link must begin with exactly that address.
    ASSERT_TRUE(link.startsWith(server.backend->url())) << link.toStdString();
    c.call("GET", link.mid(server.backend->url().size()));
    EXPECT_EQ(signIn("victim@example.test", "victim-password").status, 200);
    // Both sign-ups were for this address, but only the password from the confirmed one counts.
    EXPECT_EQ(signIn("victim@example.test", "squatter-password").status, 400);
    // The earlier sign-up's link ended with the owner's.
    EXPECT_EQ(c.call("POST", QStringLiteral("/auth/v1/verify"), toJsonBytes(Json{{"type", "signup"}, {"token_hash", squatterMail["token_hash"]}})).status, 403);
}

} // namespace
