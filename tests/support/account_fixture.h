#pragma once

// One account's state over a local backend started for the test: the backend client, the
// admission that this instance holds the account, and a state container wired to both.
// Header-only: the test programs that include it link the local backend.
#include "app/state/auth/auth_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/state/state_container.h"

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace tallisk::test {

class AccountFixture : public ::testing::Test {
protected:
    TempAppRoot root;
    localbackend::TestBackend server;
    BackendConfig config{server.backend->url(), server.backend->anonKey()};
    BackendClient client{config};
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;
    std::unique_ptr<StateContainer> container = std::make_unique<StateContainer>();

    void SetUp() override
    {
        admission.start(&admissionClient, true);
        BackendClient* c = &client;
        DesktopSessionAdmissionCoordinator* a = &admission;
        container->overrideWith(supabaseClientProvider, [c](StateContainer&) { return c; });
        container->overrideWith(desktopAdmissionCoordinatorProvider, [a](StateContainer&) { return a; });
    }

    void TearDown() override
    {
        if (container)
            container->dispose();
    }

    // An account on the backend, signed out again.
    void createAccount(const QString& email, const QString& password)
    {
        BackendClient other(config);
        ASSERT_TRUE(runTask(other.auth().signUp(email, password)));
        runTask(other.auth().signOut());
    }

    bool signedInAndAdmitted() { return isSignedInAndAdmitted(&client, &admission); }
};

} // namespace tallisk::test
