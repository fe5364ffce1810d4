/*
 * Runs the admission coordinator against a fake auth client, with real lease files under a
 * temporary application root, and then the lease and the two HTTP interceptors on their own. A
 * test changes FakeAuth's user and emits the event; the coordinator reacts to the event at once
 * but takes the lease in its queue, so checks on the lease's outcome come after settle(). A
 * competing instance is played by a flock child process. The interceptor tests send real requests
 * to a loopback server.
 */
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/auth/uid_lease.h"
#include "services/supabase/auth_admission_http_client.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/temp_app_root.h"

#include "utils/async/timeout.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtNetwork/QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;
using S = DesktopAdmissionStatus;
using E = AdmissionClient::AuthEvent;

namespace {

// signOut(), which the coordinator calls, clears the user and counts, but emits no event; the
// tests emit those themselves. user can also be set directly to show a session the coordinator has
// not been told of.
class FakeAuth : public AdmissionClient {
public:
    std::optional<QString> user;
    int signOuts = 0;
    std::optional<QString> currentUserId() const override { return user; }
    Task<void> signOut() override
    {
        ++signOuts;
        user.reset();
        co_return;
    }
    void signIn(const QString& id)
    {
        // Set before the event, as the coordinator's slot reads currentUserId() during the emit.
        user = id;
        Q_EMIT authStateChanged(E::signedIn, false);
    }
    void signOutByUser()
    {
        user.reset();
        Q_EMIT authStateChanged(E::signedOut, true);
    }
};

// A child process (the flock tool) holding an account's lease, as another instance would.
class LeaseHolder {
public:
    explicit LeaseHolder(const QString& userId)
    {
        const QString path = UidLease::leasePath(userId);
        // flock creates the lock file when needed, but not its folder.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // With -n flock gives up at once on a busy lock and does not run the command, so "held" on
        // its output proves the lock is taken; the sleep then keeps it taken.
        process_.start("flock", {"-n", path, "-c", "echo held; sleep 60"});
        process_.waitForStarted(5000);
        process_.waitForReadyRead(5000);
        held_ = process_.readAll().contains("held");
    }
    ~LeaseHolder()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    bool held() const { return held_; }

private:
    QProcess process_;
    bool held_ = false;
};

// Waits for the queued admission attempts. The coordinator's sign-outs run outside that queue, so
// the tests poll signOuts for those.
void settle(DesktopSessionAdmissionCoordinator& c)
{
    runTask([](SharedFuture<void> f) -> Task<void> { co_await f; }(c.idle()));
}

} // namespace

TEST(DesktopSessionAdmission, DisabledAndUnstartedStates)
{
    DesktopSessionAdmissionCoordinator off;
    off.start(nullptr, false);
    // Disabled admission lets through any account with a non-empty id, with no lease taken.
    EXPECT_TRUE(off.isAdmitted(QString("u1")));
    EXPECT_FALSE(off.isAdmitted(QString("")));
    EXPECT_FALSE(off.isAdmitted(std::nullopt));
    EXPECT_FALSE(off.shouldBlockDataRequests(nullptr));
    off.failCleanup("disk gone");
    EXPECT_FALSE(off.requiresExit());

    DesktopSessionAdmissionCoordinator prepared;
    prepared.prepare(true);
    EXPECT_FALSE(prepared.isAdmitted(QString("u1")));
    EXPECT_TRUE(prepared.shouldBlockDataRequests(nullptr));
    FakeAuth auth;
    EXPECT_FALSE(prepared.shouldBlockDataRequests(&auth)); // no session
}

TEST(DesktopSessionAdmission, AdmitsThenConflictsWithAnotherHolder)
{
    test::TempAppRoot root;
    FakeAuth auth;
    DesktopSessionAdmissionCoordinator c;
    c.start(&auth, true);
    EXPECT_EQ(c.snapshot().status, S::signedOut);
    c.prepare(false); // too late: admission stays in force
    // Had the late prepare(false) taken effect, this would be true, as disabled admission accepts
    // any non-empty id.
    EXPECT_FALSE(c.isAdmitted(QString("u1")));

    auth.user = "u1";
    EXPECT_TRUE(c.shouldBlockDataRequests(&auth)); // a session that is not admitted yet
    auth.signIn("u1");
    settle(c);
    EXPECT_EQ(c.snapshot(), (DesktopAdmissionSnapshot{S::admitted, QString("u1"), std::nullopt}));
    EXPECT_FALSE(c.shouldBlockDataRequests(&auth));

    // An expired session keeps the lease; a user sign-out followed by another account waits
    // for the cleanup to release the old lease.
    Q_EMIT auth.authStateChanged(E::signedOut, false);
    EXPECT_EQ(c.snapshot().status, S::admitted);
    auth.signOutByUser();
    auth.signIn("u2");
    // The sign-out opened the cleanup gate, so u2's attempt must still be waiting after 50 ms,
    // with u1's lease held.
    runTask(sleepFor(50));
    EXPECT_EQ(c.snapshot().status, S::acquiring);
    runTask(c.releaseAfterAccountCleanup());
    settle(c);
    EXPECT_EQ(c.snapshot().status, S::admitted);
    EXPECT_EQ(c.snapshot().userId, QString("u2"));

    // The next account is held by another process: conflict, signed out, and terminal.
    LeaseHolder other("u3");
    ASSERT_TRUE(other.held());
    auth.signOutByUser();
    // The cleanup is done before u3 signs in, so the attempt does not wait at the gate and goes
    // straight to the lease.
    runTask(c.releaseAfterAccountCleanup());
    auth.signIn("u3");
    settle(c);
    EXPECT_EQ(c.snapshot(), (DesktopAdmissionSnapshot{S::conflict, QString("u3"), DesktopSessionAdmissionCoordinator::conflictMessage}));
    EXPECT_TRUE(c.requiresExit());
    EXPECT_TRUE(waitUntil([&] { return auth.signOuts == 1; }));
    // u4 gets no attempt at all: in a terminal state onAuthState() signs the account out again,
    // taking signOuts from 1 to 2.
    auth.signIn("u4");
    EXPECT_EQ(c.snapshot().status, S::conflict);
    EXPECT_TRUE(waitUntil([&] { return auth.signOuts == 2; }));
}

TEST(DesktopSessionAdmission, LeftoverLeaseFailsTheNextAccount)
{
    test::TempAppRoot root;
    FakeAuth auth;
    DesktopSessionAdmissionCoordinator c;
    c.start(&auth, true);
    auth.signIn("u1");
    settle(c);
    // Switch without a user sign-out, so no cleanup gate releases u1's lease.
    auth.signIn("u2");
    settle(c);
    EXPECT_EQ(c.snapshot().status, S::failed);
    // contains(), as the message starts with failedMessage and has the exception's text on its
    // second line.
    EXPECT_TRUE(c.snapshot().message->contains("Previous account cleanup did not release its lease."));
}

TEST(UidLease, ExclusiveAndReleasedOnce)
{
    test::TempAppRoot root;
    const QString hex = QString::fromLatin1(QCryptographicHash::hash("u1", QCryptographicHash::Sha256).toHex());
    EXPECT_TRUE(UidLease::leasePath("u1").endsWith("account_leases/" + hex + ".lock"));
    auto lease = UidLease::tryAcquire("u1");
    ASSERT_TRUE(lease);
    EXPECT_EQ(UidLease::tryAcquire("u1"), nullptr);
    lease->release();
    lease->release();
    EXPECT_NE(UidLease::tryAcquire("u1"), nullptr);
}

TEST(AuthAdmissionHttpClient, DataRequestsWaitForAdmission)
{
    test::LoopbackHttpServer server;
    server.route("GET", "/rest/v1/projects", test::HttpReply::json(200, "[]"));
    server.route("POST", "/auth/v1/token", test::HttpReply::json(200, "{}"));
    server.route("POST", "/rest/v1/rpc/check_invite_code", test::HttpReply::json(200, "true"));
    server.route("POST", "/functions/v1/login-challenge", test::HttpReply::json(200, "{}"));

    QNetworkAccessManager net;
    BackendHttp http(&net);
    // Captured by reference and asked at each request, so clearing it below opens the same
    // interceptor.
    bool block = true;
    http.addInterceptor(AuthAdmissionHttpClient::interceptor([&block] { return block; }));

    struct Case {
        const char* method;
        const char* path;
        bool passes;
    };
    // Allowed paths match as a whole: another rpc name or a further segment is blocked, while the
    // token request's query does not get in the way.
    const std::vector<Case> cases = {
        {"GET", "/rest/v1/projects", false},
        {"POST", "/auth/v1/token?grant_type=refresh_token", true},
        {"POST", "/rest/v1/rpc/check_invite_code", true},
        {"POST", "/rest/v1/rpc/delete_everything", false},
        {"POST", "/functions/v1/login-challenge", true},
        {"POST", "/functions/v1/login-challenge/extra", false},
    };
    for (const Case& c : cases) {
        BackendHttpRequest r{c.method, server.url(c.path), {}, {}, false};
        try {
            const BackendHttpResponse resp = runTask(http.send(r));
            EXPECT_TRUE(c.passes) << c.path;
            EXPECT_NE(resp.status, 0) << c.path;
        } catch (const DataRequestBlockedError& e) {
            EXPECT_FALSE(c.passes) << c.path;
            EXPECT_STREQ(e.what(), "Account data requests are blocked until this session is admitted.");
        }
    }
    block = false;
    EXPECT_EQ(runTask(http.send({"GET", server.url("/rest/v1/projects"), {}, {}, false})).status, 200);
}

TEST(RefreshTimeoutHttpClient, OnlyRefreshPostsAreLimited)
{
    auto req = [](const char* method, const char* url) { return BackendHttpRequest{method, QUrl(url), {}, {}, false}; };
    EXPECT_TRUE(RefreshTimeoutHttpClient::isRefreshRequest(req("POST", "http://h/auth/v1/token?grant_type=refresh_token")));
    EXPECT_FALSE(RefreshTimeoutHttpClient::isRefreshRequest(req("GET", "http://h/auth/v1/token?grant_type=refresh_token")));
    EXPECT_FALSE(RefreshTimeoutHttpClient::isRefreshRequest(req("POST", "http://h/auth/v1/token?grant_type=password")));

    test::LoopbackHttpServer server;
    test::HttpReply slow = test::HttpReply::json(200, "{}");
    // Holds the reply back until release("never") at the end, so the 300 ms limit is what ends the
    // request.
    slow.headerGate = "never";
    server.route("POST", "/auth/v1/token", slow);
    QNetworkAccessManager net;
    BackendHttp http(&net);
    // Innermost: sees when the request on the wire has ended.
    bool wireEnded = false;
    http.addInterceptor([&wireEnded](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        // The destructor fires on a reply, an exception or the destruction of the suspended
        // coroutine, so an abandoned request is seen as well.
        struct Mark {
            bool& flag;
            ~Mark() { flag = true; }
        } mark{wireEnded};
        auto sent = next(std::move(r));
        co_return co_await std::move(sent);
    });
    http.addInterceptor(RefreshTimeoutHttpClient::interceptor(300));
    EXPECT_THROW(runTask(http.send(req("POST", server.url("/auth/v1/token?grant_type=refresh_token").toString().toUtf8().constData()))),
                 TimeoutError);
    // The error may reach the caller before the inner request has unwound, so this polls for up to
    // 3 s.
    EXPECT_TRUE(test::waitUntil([&] { return wireEnded; }, 3000)) << "the timed-out refresh is abandoned, not left running";
    server.release("never");
}
