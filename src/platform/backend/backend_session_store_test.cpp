#include "platform/backend/backend_session_store.h"

#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/in_memory_secure_store.h"

#include "localbackend/test_backend_fixture.h"
#include "tests/support/async_test.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class BackendSessionStoreTest : public ::testing::Test {
protected:
    localbackend::TestBackend server;
    InMemorySecureStore secrets;

    std::unique_ptr<BackendClient> client()
    {
        return std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
    }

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
    runTask(firstStore.flush());
    ASSERT_TRUE(kept());
    EXPECT_EQ(QString::fromStdString((*kept())["refresh_token"].get<std::string>()), first->auth().session()->refreshToken);

    auto second = client();
    BackendSessionStore secondStore(&second->auth(), &secrets);
    ASSERT_TRUE(runTask(secondStore.restore()));
    ASSERT_TRUE(second->auth().session());
    EXPECT_EQ(second->auth().session()->userId(), first->auth().session()->userId());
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
    auto third = client();
    BackendSessionStore thirdStore(&third->auth(), &secrets);
    EXPECT_FALSE(runTask(thirdStore.restore()));
    EXPECT_FALSE(third->auth().session());
}

TEST_F(BackendSessionStoreTest, UnusableEntriesAreDropped)
{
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
        runTask(secrets.write(BackendSessionStore::kKey, c.bytes));
        auto cl = client();
        BackendSessionStore store(&cl->auth(), &secrets);
        EXPECT_FALSE(runTask(store.restore())) << c.name;
        EXPECT_FALSE(cl->auth().session()) << c.name;
        EXPECT_FALSE(kept()) << c.name;
    }
}

TEST_F(BackendSessionStoreTest, RefusedRefreshAtStartSignsOutAndForgets)
{
    const Json stale{{"access_token", "stale"}, {"refresh_token", "unknown-token"}, {"expires_at", 1}, {"user", {{"id", "u1"}}}};
    runTask(secrets.write(BackendSessionStore::kKey, toJsonBytes(stale)));
    auto cl = client();
    BackendSessionStore store(&cl->auth(), &secrets);
    std::optional<SignOutReason> reason;
    QObject::connect(&cl->auth(), &BackendAuth::authStateChanged, [&](AuthEvent e, SignOutReason r) {
        if (e == AuthEvent::SignedOut)
            reason = r;
    });
    EXPECT_TRUE(runTask(store.restore()));
    ASSERT_TRUE(waitUntil([&] { return reason.has_value(); }, 10000));
    EXPECT_EQ(*reason, SignOutReason::SessionExpired);
    runTask(store.flush());
    EXPECT_FALSE(kept());
}
