#pragma once

// An account on a local backend started for the test, and its sign-in through an AuthScope, so
// that the scope's container holds the signed-in user's database, sync and settings.
// Header-only: the test programs that include it link the local backend.

#include "app/auth_scope.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/state/state_container.h"

#include <gtest/gtest.h>

namespace tallisk::test {

class SignedInScopeFixture : public ::testing::Test {
protected:
    TempAppRoot root;
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;
    QString email = QStringLiteral("scope@example.test");

    void SetUp() override
    {
        ASSERT_TRUE(runTask(client.auth().signUp(email, QStringLiteral("password-1"))));
        runTask(client.auth().signOut());
        admission.start(&admissionClient, true);
    }

    AuthScope::Options scopeOptions() { return {.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000}; }

    // Signs in and waits for the user and the loaded settings document.
    StateContainer& signIn(AuthScope& scope)
    {
        const BackendSession s = runTask(client.auth().signInWithPassword(email, QStringLiteral("password-1")));
        EXPECT_TRUE(waitUntil([&] { return scope.container().read(currentUserIdProvider).value() == s.userId(); }, 5000));
        StateContainer& c = scope.container();
        EXPECT_TRUE(waitUntil([&] { return c.read(userSettingsProvider).value().has_value(); }, 5000));
        return c;
    }
};

} // namespace tallisk::test
