/*
 * Runs the sync providers against a local test backend, with a real client and an AuthScope that
 * supplies the container. One test compares the signed-out state with the signed-in one and then
 * enables a feature; the other stops and restarts the backend. Both queue a row through the
 * generic service, trigger the drain by changing a notifier, and query the backend directly to see
 * the row arrive. Since the drains run detached, their effects are polled for with a time limit.
 */
#include "app/state/sync/sync_providers.h"

#include "app/auth_scope.h"
#include "app/network/network_status.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/settings_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/timeout.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class SyncProvidersTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    localbackend::TestBackend server;
    // Takes its address from the server, so the server has to be declared above it. Members are
    // destroyed in reverse order, which also ends the client first.
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;

    void SetUp() override
    {
        ASSERT_TRUE(runTask(client.auth().signUp(QStringLiteral("sync@example.test"), QStringLiteral("password-1"))));
        // Leaves an existing account with nobody signed in, which is where each test begins.
        runTask(client.auth().signOut());
        admission.start(&admissionClient, true);
    }
};

TEST_F(SyncProvidersTest, SignedOutEverythingIsSkippedAndSignedInTheControllerFollowsTheUser)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    StateContainer& c = scope.container();
    EXPECT_EQ(c.read(genericSyncServiceProvider), nullptr);
    EXPECT_EQ(c.read(dictionarySyncServiceProvider), nullptr);
    SyncDomainAdapters adapters = buildSyncDomainAdapters(c);
    // Five runner adapters plus the generic and the dictionary one; a new domain has to raise this
    // number.
    ASSERT_EQ(adapters.size(), 7u);
    for (auto& [domain, adapter] : adapters) {
        // Catches an adapter filed under a key other than its own domain.
        EXPECT_EQ(adapter->domain(), domain);
        EXPECT_EQ(runTask(adapter->run()), DomainSyncResult::skippedResult()) << toString(domain).toStdString();
    }

    const BackendSession s = runTask(client.auth().signInWithPassword(QStringLiteral("sync@example.test"), QStringLiteral("password-1")));
    // Asks the scope for its container at each poll instead of using c, so the wait still holds if
    // signing in brings another container.
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value() == s.userId(); }, 5000));
    StateContainer& signedIn = scope.container();
    std::shared_ptr<GlobalSyncController> controller = signedIn.read(globalSyncControllerProvider);
    // The provider starts the sign-in as a detached task, so the controller may not know the user
    // yet when it is first read.
    ASSERT_TRUE(waitUntil([&] { return controller->value().userId == s.userId(); }, 5000));
    std::shared_ptr<GenericSyncService> generic = signedIn.read(genericSyncServiceProvider);
    ASSERT_NE(generic, nullptr);

    // A change queued for a feature that is off goes out once the feature is turned on; the
    // loaded settings would set the features back, so they are loaded first.
    ASSERT_TRUE(waitUntil([&] { return signedIn.read(userSettingsProvider).value().has_value(); }, 10000));
    // The queued result shows that the row was held back, so its later arrival can be credited to
    // the feature change.
    EXPECT_EQ(runTask(generic->pushUpsert(Json{{"id", "r1"}, {"title", "Soup"}}, QStringLiteral("cooking_recipes"))), GenericPushResult::queued);
    // Adds an id that was not enabled before, which is what makes the controller's listener start
    // a drain.
    signedIn.read(userSettingsEnabledFeatureIdsProvider).set({QStringLiteral("cooking_recipes")});
    BackendQuery q = client.from(QStringLiteral("cooking_recipes"));
    q.select();
    ASSERT_TRUE(waitUntil([&] { return runTask(q.execute()).size() == 1; }, 5000));

    const DomainSyncResult run = runTask(controller->requestDomainPull(SyncDomain::generic, QStringLiteral("test")), 15000);
    EXPECT_TRUE(run.ok) << run.toString().toStdString();
    EXPECT_TRUE(controller->value().statusOf(SyncDomain::generic).syncedOnce);
}

// The controller sends what waited in the outbox once the network status says the backend is
// reachable again.
TEST_F(SyncProvidersTest, TheOutboxDrainsWhenTheBackendIsReachableAgain)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    const BackendSession s = runTask(client.auth().signInWithPassword(QStringLiteral("sync@example.test"), QStringLiteral("password-1")));
    ASSERT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value() == s.userId(); }, 5000));
    StateContainer& signedIn = scope.container();
    std::shared_ptr<GlobalSyncController> controller = signedIn.read(globalSyncControllerProvider);
    std::shared_ptr<GenericSyncService> generic = signedIn.read(genericSyncServiceProvider);
    ASSERT_NE(generic, nullptr);
    // The sign-in's own drain has found nothing yet: let it end first.
    runTask(sleepFor(200));

    // The client keeps the address it was built with, so the server must come back on the same
    // port.
    const quint16 port = server.backend->port();
    server.stop();
    EXPECT_EQ(runTask(generic->pushUpsert(Json{{"id", "p-back"}, {"name", "Terrace"}}, QStringLiteral("projects")), 15000), GenericPushResult::queued);
    NetworkStatusNotifier& network = signedIn.read(networkStatusProvider);
    // Uses the notifier's own threshold, so the test follows if that number changes.
    for (int i = 0; i < NetworkStatusNotifier::kOfflineFailures; ++i)
        network.markFailure();
    // Without a real step to offline, the success below would be no return to online and nothing
    // would drain.
    ASSERT_EQ(network.state(), NetworkStatus::offline);
    // Started before the success is reported, so that the drain this sets off finds a backend to
    // talk to.
    server.start(port);
    network.markSuccess();
    BackendQuery q = client.from(QStringLiteral("projects"));
    q.select().eq(QStringLiteral("id"), QStringLiteral("p-back"));
    EXPECT_TRUE(waitUntil([&] { return runTask(q.execute()).size() == 1; }, 10000));
    // A separate wait, because the row can be visible on the server before its entry has left the
    // local outbox.
    EXPECT_TRUE(waitUntil([&] { return runTask(signedIn.read(localDatabaseProvider)->pendingOps().readPendingKindPrefix(s.userId())).empty(); }, 5000));
}

} // namespace
