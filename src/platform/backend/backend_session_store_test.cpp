/*
 * Runs the session store against a local test backend and an in-memory secure store. A restart is
 * played by building another client and store over the same secrets. The tests either let auth
 * events fill the store or write an entry by hand, then compare what is kept with the session that
 * auth holds. Because auth events start the saves and removals without waiting for them, flush()
 * has to run before the kept entry is read after such an event.
 */
#include "platform/backend/backend_session_store.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_http.h"
#include "platform/backend/backend_query.h"
#include "platform/in_memory_secure_store.h"

#include "localbackend/test_backend_fixture.h"
#include "tests/support/async_test.h"
#include "utils/async/completer.h"
#include "utils/error.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// server and secrets are members, so they outlive the clients and stores that a test body creates
// and that point at them. Each test gets a new fixture, so no entry or account carries over from
// another test.
class BackendSessionStoreTest : public ::testing::Test {
protected:
    localbackend::TestBackend server;
    InMemorySecureStore secrets;

    // A new client is given only the server's address and key, so a session it ends up with came
    // from a sign-in or from restore().
    std::unique_ptr<BackendClient> client()
    {
        return std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
    }

    // Reads the entry past the session store, so the checks see what was really written; nullopt
    // means that no entry exists.
    std::optional<Json> kept()
    {
        std::optional<QByteArray> bytes = runTask(secrets.read(BackendSessionStore::kKey));
        if (!bytes)
            return std::nullopt;
        return parseJson(*bytes);
    }
};

} // namespace

TEST_F(BackendSessionStoreTest, RestartStaysSignedInUntilSignOut)
{
    auto first = client();
    BackendSessionStore firstStore(&first->auth(), &secrets);
    runTask(first->auth().signUp(QStringLiteral("keep@example.test"), QStringLiteral("password-1")));
    // signUp() does not wait for the save it sets off; without this the read below could come
    // before the write.
    runTask(firstStore.flush());
    ASSERT_TRUE(kept());
    EXPECT_EQ(QString::fromStdString((*kept())["refresh_token"].get<std::string>()), first->auth().session()->refreshToken);

    auto second = client();
    BackendSessionStore secondStore(&second->auth(), &secrets);
    ASSERT_TRUE(runTask(secondStore.restore()));
    ASSERT_TRUE(second->auth().session());
    EXPECT_EQ(second->auth().session()->userId(), first->auth().session()->userId());
    // Equal ids alone would also hold with tokens the server rejects, so a real query is made. It
    // has no filter and relies on single() finding just one profile here.
    EXPECT_EQ(runTask(second->from(QStringLiteral("profiles")).select().single().execute())["id"].get<std::string>(),
              second->auth().session()->userId().toStdString())
        << "the restored tokens are accepted";

    const BackendSession refreshed = runTask(second->auth().refreshSession());
    runTask(secondStore.flush());
    EXPECT_EQ(QString::fromStdString((*kept())["refresh_token"].get<std::string>()), refreshed.refreshToken)
        << "a rotated refresh token replaces the kept one";

    runTask(second->auth().signOut());
    runTask(secondStore.flush());
    EXPECT_FALSE(kept());
    // A third start after the sign-out must find nothing to restore.
    auto third = client();
    BackendSessionStore thirdStore(&third->auth(), &secrets);
    EXPECT_FALSE(runTask(thirdStore.restore()));
    EXPECT_FALSE(third->auth().session());
}

TEST_F(BackendSessionStoreTest, UnusableEntriesAreDropped)
{
    // The first entry breaks off in the middle of the JSON, the second parses but is an array, and
    // the others are objects with a missing or wrongly typed field.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"not json", "{\"access_token\": \"a"},
        {"not an object", "[1, 2]"},
        {"no refresh token", R"({"access_token": "a", "expires_at": 1, "user": {"id": "u1"}})"},
        {"user not an object", R"({"access_token": "a", "refresh_token": "r", "user": "u1"})"},
        {"wrong types", R"({"access_token": 5, "refresh_token": "r", "user": {"id": "u1"}})"},
    };
    for (const auto& c : cases) {
        // Written before the session store exists, as if an earlier run had left it.
        runTask(secrets.write(BackendSessionStore::kKey, c.bytes));
        auto cl = client();
        BackendSessionStore store(&cl->auth(), &secrets);
        EXPECT_FALSE(runTask(store.restore())) << c.name;
        EXPECT_FALSE(cl->auth().session()) << c.name;
        // There is no flush() before this check: the removal has to be finished when restore()
        // returns.
        EXPECT_FALSE(kept()) << c.name;
    }
}

TEST_F(BackendSessionStoreTest, RefusedRefreshAtStartSignsOutAndForgets)
{
    // The entry is well formed, so restore() accepts it, but its expiry is long past and the
    // server does not know its refresh token, so the refresh that is due gets refused.
    const Json stale{{"access_token", "stale"}, {"refresh_token", "unknown-token"}, {"expires_at", 1}, {"user", {{"id", "u1"}}}};
    runTask(secrets.write(BackendSessionStore::kKey, toJsonBytes(stale)));
    auto cl = client();
    BackendSessionStore store(&cl->auth(), &secrets);
    std::optional<SignOutReason> reason;
    // Connected before restore(), so that a sign-out signalled while it runs is not missed.
    QObject::connect(&cl->auth(), &BackendAuth::authStateChanged, [&](AuthEvent e, SignOutReason r) {
        if (e == AuthEvent::SignedOut)
            reason = r;
    });
    // True only says that an entry was put back; the refusal shows up separately as a sign-out,
    // which is why the test waits for it.
    EXPECT_TRUE(runTask(store.restore()));
    ASSERT_TRUE(waitUntil([&] { return reason.has_value(); }, 10000));
    EXPECT_EQ(*reason, SignOutReason::SessionExpired);
    runTask(store.flush());
    EXPECT_FALSE(kept());
}

// A reply that lands after its account signed out and another signed in changes nothing: the
// session and what is kept stay the second account's.
TEST_F(BackendSessionStoreTest, RepliesOfASignedOutAccountNeverReachTheNextOne)
{
    const QString mailPath = server.dir.path() + QStringLiteral("/mail.jsonl");
    auto lastOtp = [&] {
        QFile f(mailPath);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        // The file holds one JSON object per line, the newest last. Without trimmed() a final
        // newline would make the last piece empty.
        const Json mail = parseJson(f.readAll().trimmed().split('\n').back());
        return QString::fromStdString(mail["otp"].get<std::string>());
    };
    // Made through a temporary client without a session store, so the account exists on the server
    // but nothing is kept for it.
    runTask(client()->auth().signUp(QStringLiteral("b@example.test"), QStringLiteral("password-b")));
    // path is matched as a substring of the request's address. It must not match the second
    // account's sign-in, which runs while the reply is held and would then wait for a release that
    // comes only after it. The start functions are coroutines whose captures live in this table,
    // so the table has to outlast the tasks they return.
    const struct {
        const char* name;
        const char* path;  // the held request's path (and query)
        std::function<Task<void>(BackendAuth&)> start;
    } cases[] = {
        {"refresh", "grant_type=refresh_token", [](BackendAuth& a) -> Task<void> { co_await a.refreshSession(); }},
        {"user update", "/auth/v1/user", [](BackendAuth& a) -> Task<void> {
             const Json change{{"data", {{"theme", "dark"}}}};
             co_await a.updateUser(change);
         }},
        {"verify", "/auth/v1/verify",
         [&](BackendAuth& a) -> Task<void> {
             co_await a.signInWithOtp(QStringLiteral("a@example.test"), false);
             // lastOtp() runs only after the request above has completed, so it reads the code
             // that was just sent.
             co_await a.verifyOtp(QStringLiteral("a@example.test"), lastOtp());
         }},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cl = client();
        BackendSessionStore store(&cl->auth(), &secrets);
        // The server lives through all the cases, so the first account is signed up once and signs
        // in by password afterwards.
        if (first)
            runTask(cl->auth().signUp(QStringLiteral("a@example.test"), QStringLiteral("password-a")));
        else
            runTask(cl->auth().signInWithPassword(QStringLiteral("a@example.test"), QStringLiteral("password-a")));
        first = false;
        const QString idA = cl->auth().session()->userId();
        Completer<void> release;
        bool held = false;
        cl->http().addInterceptor([&, path = QString::fromLatin1(c.path)](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
            // Decided before r is moved into next().
            const bool hold = r.url.toString().contains(path);
            // The server handles the request at once and only its reply is held back, so the reply
            // is a real one that arrives late.
            BackendHttpResponse resp = co_await next(std::move(r));
            if (hold) {
                held = true;
                co_await release.future();
            }
            co_return resp;
        });
        Task<void> late = c.start(cl->auth());
        // Signing out earlier could overtake the request, and there would be no late reply to
        // test.
        ASSERT_TRUE(waitUntil([&] { return held; }, 10000));
        runTask(cl->auth().signOut());
        const BackendSession b = runTask(cl->auth().signInWithPassword(QStringLiteral("b@example.test"), QStringLiteral("password-b")));
        // Released only when the second account is fully signed in, so the late reply meets a
        // session that is not its own.
        release.complete();
        // CancelledError is the expected end. Normal completion is reported as a failure, and
        // another exception leaves the test body and fails it too.
        try {
            runTask(std::move(late));
            ADD_FAILURE() << "the late reply was taken";
        } catch (const CancelledError&) {
        }
        runTask(store.flush());
        ASSERT_TRUE(cl->auth().session());
        EXPECT_EQ(cl->auth().session()->userId(), b.userId());
        EXPECT_NE(cl->auth().session()->userId(), idA);
        EXPECT_EQ(cl->auth().session()->refreshToken, b.refreshToken);
        ASSERT_TRUE(kept());
        EXPECT_EQ(QString::fromStdString((*kept())["refresh_token"].get<std::string>()), b.refreshToken);
        EXPECT_EQ(QString::fromStdString((*kept())["user"]["id"].get<std::string>()), b.userId());
        // Leaves no kept entry behind for the next case.
        runTask(cl->auth().signOut());
        runTask(store.flush());
    }
}
