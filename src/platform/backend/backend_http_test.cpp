/*
 * Exercises the HTTP layer against a loopback server that cuts replies short, dates them or holds
 * them back at a gate. The first two tests drive a bare BackendHttp over a network manager of
 * their own and read the response, the error or the learned clock offset. The last two go through
 * a whole BackendClient and destroy it with a request outstanding. Their order matters: the
 * request must be seen waiting at the gate before the client goes, and the gate opens only after
 * that.
 */
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_http.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "utils/async/abort_signal.h"
#include "utils/time.h"

#include <QtCore/QDateTime>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A reply cut short must never reach a caller as a complete one.
TEST(BackendHttp, ACutReplyIsANetworkErrorAndAnHttpErrorStatusIsNot)
{
    struct Case {
        const char* name;
        HttpReply::Drop drop;
        bool failsWithNetwork;
    };
    const Case cases[] = {
        {"whole reply", HttpReply::Drop::None, false},
        {"before headers", HttpReply::Drop::BeforeHeaders, true},
        {"after headers", HttpReply::Drop::AfterHeaders, true},
        {"mid body", HttpReply::Drop::MidBody, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        HttpReply reply;
        reply.pieces = {"{\"half\":", "\"two\"}"};
        reply.drop = c.drop;
        // Of the two pieces only the first, 8 of the body's 14 bytes, goes out before a mid-body
        // cut, so the caller would hold the start of a JSON object if the cut went unnoticed.
        reply.dropAfterPieces = 1;
        reply.closeAfter = true;
        server.route("GET", "/file", reply);
        // Declared before http so that it is destroyed after it: http aborts its outstanding
        // replies as it goes, and those replies belong to this manager.
        QNetworkAccessManager net;
        BackendHttp http(&net);
        try {
            const BackendHttpResponse r = runTask(http.send({"GET", server.url("/file"), {}, {}}));
            EXPECT_FALSE(c.failsWithNetwork) << "came back as status " << r.status;
            EXPECT_EQ(r.body, "{\"half\":\"two\"}");
        } catch (const BackendError& e) {
            EXPECT_TRUE(c.failsWithNetwork) << e.message.toStdString();
            EXPECT_EQ(e.kind, BackendError::Kind::Network);
            EXPECT_EQ(e.failure(), NetworkFailure::reset) << e.message.toStdString();
            // BackendError's own kind field hides the accessor of the same name, so the base's
            // classification is reachable only through a reference to Error.
            EXPECT_EQ(static_cast<const Error&>(e).kind(), ErrorKind::network);
        }
    }

    // Qt reports a 404 as an error on the reply too, but one outside the range that transport()
    // counts as a connection failure, so the status and body come back instead of an exception.
    LoopbackHttpServer server;
    server.route("GET", "/missing", HttpReply::json(404, "{\"message\":\"nope\"}"));
    QNetworkAccessManager net;
    BackendHttp http(&net);
    const BackendHttpResponse r = runTask(http.send({"GET", server.url("/missing"), {}, {}}));
    EXPECT_EQ(r.status, 404) << "an error status is an answer, for the caller to read";
    EXPECT_EQ(r.body, "{\"message\":\"nope\"}");

    // Nobody listens on a port that was just let go.
    QUrl closed;
    {
        LoopbackHttpServer gone;
        closed = gone.url("/file");
    }
    try {
        runTask(http.send({"GET", closed, {}, {}}));
        ADD_FAILURE() << "a closed port answered";
    } catch (const NetworkError& e) {
        EXPECT_EQ(e.failure(), NetworkFailure::refused) << e.what();
        // The reported address has its user info and query removed; this one has neither, so the
        // two texts match whole.
        EXPECT_EQ(e.uri(), closed.toString());
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Connection refused")) << "the text is still Qt's";
    }
}

// The client owns its requests: destroying it while the server is slow aborts them on the
// wire, and nothing resumes into the destroyed authentication client.
// The Date of a reply tells how this machine's clock stands to the backend's, to the second it
// gives; a reply without a readable one tells nothing.
TEST(BackendHttp, AReplysDateTellsHowTheClockStandsToTheBackends)
{
    const QDateTime hourAhead = QDateTime::currentDateTimeUtc().addSecs(3600);
    const struct {
        const char* name;
        QByteArray date;
        bool known;
    } cases[] = {
        {"an hour ahead", httpDate(hourAhead), true},
        {"none", {}, false},
        {"the obsolete form", QLocale::c().toString(hourAhead, QStringLiteral("dddd, dd-MMM-yy HH:mm:ss 'GMT'")).toLatin1(), false},
        {"not a date", "soon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        HttpReply reply = HttpReply::json(200, "[]");
        if (!c.date.isEmpty())
            reply.headers.append({"Date", c.date});
        server.route("GET", "/rows", reply);
        QNetworkAccessManager net;
        BackendHttp http(&net);
        // Shifting an unknown offset to another clock leaves it unknown, so nothing is claimed
        // before the first reply.
        EXPECT_FALSE(http.clockOffsetAgainst(Clock::system()).isKnown());
        runTask(http.send({"GET", server.url("/rows"), {}, {}}));
        const BackendClockOffset offset = http.clockOffsetAgainst(Clock::system());
        EXPECT_EQ(offset.isKnown(), c.known);
        if (c.known) {
            // ms() gives the top of the range: the stamp plus 999 ms, less the time of sending. If
            // hourAhead was taken at 0.400 s past a second, the header drops those 400 ms and the
            // result is 3600000 - 400 + 999 = 3600599, less the time that passed before the
            // request went out. The bounds leave about two seconds for that delay.
            EXPECT_GT(offset.ms(), 3598000);
            EXPECT_LT(offset.ms(), 3602000);
        }
    }
}

TEST(BackendHttp, DestroyingTheClientAbortsItsRequestsAndResumesNothing)
{
    struct Case {
        const char* name;
        bool scheduledRefresh; // started by the refresh timer rather than awaited by the caller
    };
    for (const Case c : {Case{"sign-in", false}, Case{"scheduled refresh", true}}) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        HttpReply late = HttpReply::json(200, R"({"access_token":"a","refresh_token":"r","expires_in":3600,"user":{"id":"u1"}})");
        late.headerGate = QStringLiteral("late");
        server.route("POST", "/auth/v1/token", late);
        auto client = std::make_unique<BackendClient>(BackendConfig{server.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
        int authEvents = 0;
        QObject::connect(&client->auth(), &BackendAuth::authStateChanged, [&](AuthEvent, SignOutReason) { ++authEvents; });
        std::optional<Task<BackendSession>> signIn;
        if (c.scheduledRefresh) {
            BackendSession due;
            due.accessToken = QStringLiteral("old");
            due.refreshToken = QStringLiteral("refresh-1");
            // Expiring this very second makes the refresh due at once, so setSession() leads to a
            // token request that no caller holds a task for.
            due.expiresAt = QDateTime::currentSecsSinceEpoch();
            due.user = Json{{"id", "u1"}};
            client->auth().setSession(due);
        } else {
            signIn = client->auth().signInWithPassword(QStringLiteral("a@example.test"), QStringLiteral("pw"));
        }
        // The sign-in task has not been awaited yet, but its request is already on its way.
        // Without this wait the client could be destroyed before anything was on the wire, and the
        // test would prove nothing.
        ASSERT_TRUE(waitUntil([&] { return server.waitingAt(QStringLiteral("late")) == 1; }, 10000));
        // Counted from here, because setting the session may already have raised events of its
        // own.
        const int eventsBefore = authEvents;
        client.reset();
        // The gate is still shut, so the count can fall only because the connection was dropped.
        EXPECT_TRUE(waitUntil([&] { return server.waitingAt(QStringLiteral("late")) == 0; }, 5000)) << "aborted on the wire";
        server.release(QStringLiteral("late"));
        if (signIn)
            EXPECT_THROW(runTask(std::move(*signIn)), CancelledError);
        // The condition is never true: this just keeps events running for 100 ms, so that a
        // continuation wrongly left behind would get its chance to run and be counted.
        waitUntil([] { return false; }, 100);
        EXPECT_EQ(authEvents, eventsBefore);
    }
}

// A request its caller gave up on just before the client goes: Qt still delivers the reply's
// last events, and the reply reaches into its manager when it handles them, so it must go
// with the manager rather than after it.
TEST(BackendHttp, ARequestDroppedJustBeforeTheClientGoesLeavesWithIt)
{
    LoopbackHttpServer server;
    HttpReply late = HttpReply::json(200, "{}");
    late.headerGate = QStringLiteral("late");
    server.route("GET", "/rest/v1/rows", late);
    auto client = std::make_unique<BackendClient>(BackendConfig{server.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
    QPointer<QNetworkReply> reply;
    auto* manager = client->findChild<QNetworkAccessManager*>();
    ASSERT_NE(manager, nullptr);
    // transport() keeps its reply to itself, so the manager's finished signal is the way to get
    // hold of it. The QPointer turns null once the reply is deleted.
    QObject::connect(manager, &QNetworkAccessManager::finished, [&](QNetworkReply* r) { reply = r; });
    BackendHttpRequest request;
    request.method = "GET";
    request.url = QUrl(server.url().toString(QUrl::StripTrailingSlash) + QStringLiteral("/rest/v1/rows"));
    request.abortSignal = std::make_shared<AbortSignal>();
    // The request is copied into the call, but the copy shares the abort signal, so aborting
    // through the local one reaches the request on the wire.
    Task<BackendHttpResponse> sent = client->http().send(request);
    ASSERT_TRUE(waitUntil([&] { return server.waitingAt(QStringLiteral("late")) == 1; }, 10000));
    // The abort finishes the reply within this call, which sets the pointer checked next. No
    // events run between here and the client's destruction, so a deleteLater() on the reply cannot
    // have taken effect, and only the manager's ownership can delete it in time.
    request.abortSignal->abort();
    ASSERT_FALSE(reply.isNull()) << "the abort finished the reply";
    client.reset();
    EXPECT_TRUE(reply.isNull()) << "the reply outlived its network manager";
    EXPECT_THROW(runTask(std::move(sent)), std::exception);
    server.release(QStringLiteral("late"));
    waitUntil([] { return false; }, 100);
}

} // namespace
