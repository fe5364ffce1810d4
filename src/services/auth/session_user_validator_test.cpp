/*
 * Runs the validator with a real BackendAuth and HTTP layer against a loopback server, and watches
 * the session, the number of reported network failures and the requests the server saw. start()
 * builds a signed-in pair of auth and validator, and check() awaits one validation. Replies with a
 * header gate are held until the test releases that gate, which lets a test sign out or destroy
 * the validator while a request is under way.
 */
#include "services/auth/session_user_validator.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_http.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "utils/error.h"

#include <QtNetwork/QNetworkAccessManager>

#include <gtest/gtest.h>

#include <memory>

using namespace tallisk;
using tallisk::test::HttpReply;
using tallisk::test::LoopbackHttpServer;
using tallisk::test::runTask;

namespace {

class SessionUserValidatorTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the validator goes before the auth object it
    // points to, and that before the HTTP layer and the server.
    LoopbackHttpServer server;
    QNetworkAccessManager net;
    BackendHttp http{&net};
    std::unique_ptr<BackendAuth> auth;
    int networkFailures = 0;
    std::unique_ptr<SessionUserValidator> validator;

    void SetUp() override
    {
        // Gives sign-outs an answer in every test, whether the test or the validator asks for
        // them.
        server.route("POST", "/auth/v1/logout", HttpReply::text(204, {}));
        start(server.url().toString(QUrl::StripTrailingSlash));
    }

    void start(const QString& url, int limitMs = SessionUserValidator::timeoutMs)
    {
        auth = std::make_unique<BackendAuth>(&http, url, QStringLiteral("anon"));
        validator = std::make_unique<SessionUserValidator>(auth.get(), [this] { ++networkFailures; }, limitMs);
        // Connected before the session is set, so the validator hears of each later change, as
        // validate() relies on for sign-outs.
        QObject::connect(auth.get(), &BackendAuth::authStateChanged, auth.get(),
                         [this](AuthEvent e, SignOutReason) { validator->onAuthState(e); });
        BackendSession s;
        s.accessToken = QStringLiteral("token-1");
        s.refreshToken = QStringLiteral("refresh-1");
        s.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
        s.user = Json{{"id", "u1"}};
        auth->setSession(s);
    }

    void check()
    {
        // runTask takes a Task, so the future is wrapped in one. It is passed as a parameter
        // because a coroutine keeps its parameters in its frame, while a lambda's captures die
        // with the lambda.
        auto wait = [](SharedFuture<void> f) -> Task<void> { co_await f; };
        // The limit of 15000 ms is above the validator's default of 5000, so the validator's own
        // time-out comes first.
        runTask(wait(validator->validate()), 15000);
    }

    int count(const QString& path) const
    {
        int n = 0;
        for (const auto& r : server.requests())
            n += r.path == path;
        return n;
    }
};

TEST_F(SessionUserValidatorTest, SignsOutOnlyWhenTheServerSaysTheUserOrTokenIsGone)
{
    struct Case {
        int status;
        const char* body;
        bool signedOut;
    };
    const Case cases[] = {
        {200, R"({"id":"u1"})", false},
        {403, R"({"error_code":"user_not_found","msg":"User NOT Found"})", true},
        {403, R"({"msg":"User from sub claim in JWT does not exist"})", true},
        {400, R"({"msg":"Invalid Refresh Token: Already Used"})", true},
        {401, R"({"msg":"invalid JWT: token is expired"})", false},
        {500, R"({"msg":"database unavailable"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.route("GET", "/auth/v1/user", HttpReply::json(c.status, c.body));
        // A new session for each row; otherwise a row that signs out would leave the next one
        // nothing to check.
        start(server.url().toString(QUrl::StripTrailingSlash));
        check();
        EXPECT_EQ(!auth->session().has_value(), c.signedOut);
    }
    // An answer from the server, even the 500, is not counted as network trouble.
    EXPECT_EQ(networkFailures, 0);
}

TEST_F(SessionUserValidatorTest, NetworkTroubleAndTimeOutsKeepTheSessionAndAreReported)
{
    {
        // The server lives only inside this block, so by the time of the check nothing listens at
        // its address and the connection fails.
        LoopbackHttpServer gone;
        start(gone.url().toString(QUrl::StripTrailingSlash));
    }
    check();
    EXPECT_TRUE(auth->session().has_value());
    EXPECT_EQ(networkFailures, 1);

    HttpReply hanging = HttpReply::json(200, R"({"id":"u1"})");
    // The gate stays shut during the check, so the limit of 200 ms runs out first.
    hanging.headerGate = QStringLiteral("never");
    server.route("GET", "/auth/v1/user", hanging);
    start(server.url().toString(QUrl::StripTrailingSlash), 200);
    check();
    EXPECT_TRUE(auth->session().has_value());
    EXPECT_EQ(networkFailures, 2);
    server.release(QStringLiteral("never"));
}

TEST_F(SessionUserValidatorTest, OneCheckPerSessionAndNoSignOutAfterALaterSignOut)
{
    HttpReply gone = HttpReply::json(403, R"({"msg":"User not found"})");
    gone.headerGate = QStringLiteral("answer");
    server.route("GET", "/auth/v1/user", gone);
    start(server.url().toString(QUrl::StripTrailingSlash));

    SharedFuture<void> first = validator->validate();
    SharedFuture<void> second = validator->validate();
    // Waits until the request has reached the server; otherwise the sign-out below could come
    // before it. One waiting request also shows that the two calls shared a check.
    ASSERT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("answer")) == 1; }, 10000));

    runTask(auth->signOut(), 15000);
    BackendSession again;
    again.accessToken = QStringLiteral("token-2");
    again.user = Json{{"id", "u1"}};
    // The held answer belongs to token-1 and the earlier generation, while the session now has
    // token-2, so "User not found" must not touch it.
    auth->setSession(again);

    server.release(QStringLiteral("answer"));
    auto wait = [](SharedFuture<void> a, SharedFuture<void> b) -> Task<void> {
        co_await a;
        co_await b;
    };
    runTask(wait(first, second), 15000);
    EXPECT_EQ(count(QStringLiteral("/auth/v1/user")), 1);
    // This one is the test's own sign-out; a second would have come from the validator.
    EXPECT_EQ(count(QStringLiteral("/auth/v1/logout")), 1);
    EXPECT_TRUE(auth->session().has_value());
}

TEST_F(SessionUserValidatorTest, DestroyedWhileTheServerIsSlowAbandonsTheRequest)
{
    HttpReply late = HttpReply::json(403, R"({"msg":"User not found"})");
    late.headerGate = QStringLiteral("late");
    server.route("GET", "/auth/v1/user", late);
    start(server.url().toString(QUrl::StripTrailingSlash));

    SharedFuture<void> check = validator->validate();
    ASSERT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("late")) == 1; }, 10000));
    // Destroying it aborts the signal of its scope, which linkedGetUser passes on to the request.
    validator.reset();
    EXPECT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("late")) == 0; }, 5000))
        << "the request is aborted on the wire";
    auto wait = [](SharedFuture<void> f) -> Task<void> { co_await f; };
    // The future outlives the validator and tells its holder that the check was abandoned.
    EXPECT_THROW(runTask(wait(check)), CancelledError);

    // A late answer finds nobody: no report, no sign-out.
    server.release(QStringLiteral("late"));
    // The condition never holds, so this is a plain pause of 200 ms in which a late effect would
    // show up.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(networkFailures, 0);
    EXPECT_TRUE(auth->session().has_value());
    EXPECT_EQ(count(QStringLiteral("/auth/v1/logout")), 0);
}

} // namespace
