/*
 * Runs several signed-in users in one process against one local backend, so that a test can act as
 * both sides of a friendship. account() signs a user up, signs out, builds the admission pieces
 * and the AuthScope, and only then signs in, so the scope is there when the sign-in happens.
 * befriend() sends a request from one account and accepts it from the other, waiting in between
 * for the change to reach the other side's list. The waits have time limits, so a change that
 * never arrives fails the test and does not hang it.
 */
#pragma once

// Signed-in accounts on one local backend for the friend screens' tests.

#include "app/auth_scope.h"
#include "app/components/app_toast.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/router/app_router.h"
#include "app/router/app_routes.h"
#include "app/state/auth/auth_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/local_notifications.h"
#include "platform/sound_player.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/sync/data_sync_engine.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "test_paths.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtTest/QTest>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

namespace tallisk::test {

// Handed to the scope through friendNotifications in account(), so a sound asked for there stays
// silent.
struct SilentSounds final : SoundPlayer {
    void play(const QString&) override {}
};

// The scope is given raw pointers to the client, admission, notifications, sounds and clock beside
// it, so these must outlive it. Accounts are held by unique_ptr, which keeps those addresses
// fixed.
struct FriendAccount {
    ~FriendAccount();
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<BackendAdmissionClient> admissionClient;
    std::unique_ptr<DesktopSessionAdmissionCoordinator> admission;
    InMemoryLocalNotifications notifications;
    SilentSounds sounds;
    ManualClock clock;
    std::unique_ptr<AuthScope> scope;
    QString id;
    QString email;
    QString username;

    // Valid only once account() has made the scope.
    StateContainer& c() { return scope->container(); }
    // The pages of this account navigate with its router.
    AppRouter& router()
    {
        // Each call makes this account's router the root navigator again, so a test with two
        // accounts calls router() on the one whose pages it drives next.
        AppRouter* r = c().read(appRouterProvider).get();
        setRootNavigator(r);
        return *r;
    }
};

// As in the application, the backend client outlives every account: a sync run started before
// a sign-out holds its services and finishes after the account is gone.
inline FriendAccount::~FriendAccount()
{
    // The scope goes first, while everything it points to still exists; the client then becomes a
    // child of the application object, which deletes it.
    scope.reset();
    if (client)
        client.release()->setParent(QCoreApplication::instance());
}

// googletest builds a new fixture for each test, so no account or row carries over from one test
// to the next.
class FriendAccountsTest : public ::testing::Test {
protected:
    // Declared before the server, so it is created first and destroyed last.
    TempAppRoot root;
    localbackend::TestBackend server;

    void SetUp() override { FileToolsSandbox::warmAppDataRoot(); }

    std::unique_ptr<FriendAccount> account(const QString& name, const char* displayName)
    {
        auto a = std::make_unique<FriendAccount>();
        a->email = name + QStringLiteral("@example.test");
        a->username = name;
        a->client = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
        // EXPECT, because googletest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(runTask(a->client->auth().signUp(a->email, QStringLiteral("password-1"))));
        a->id = a->client->auth().session()->userId();
        // Written under the session that the sign-up left, so it has to come before the sign-out.
        BackendQuery profile = a->client->from(QStringLiteral("profiles"));
        profile.update(Json{{"display_name", displayName}, {"username", name.toStdString()}}).eq(QStringLiteral("id"), a->id.toStdString());
        runTask(profile.execute());
        runTask(a->client->auth().signOut());
        a->admissionClient = std::make_unique<BackendAdmissionClient>(&a->client->auth());
        a->admission = std::make_unique<DesktopSessionAdmissionCoordinator>();
        a->admission->start(a->admissionClient.get(), true);
        AuthScope::Options options{.client = a->client.get(), .admission = a->admission.get(), .databaseCloseWaitMs = 3000};
        options.friendNotifications = {&a->notifications, &a->sounds, &a->clock, false};
        a->scope = std::make_unique<AuthScope>(options);
        runTask(a->client->auth().signInWithPassword(a->email, QStringLiteral("password-1")));
        // The user id reaches the container through the scope, so the test waits for it and does
        // not rely on the sign-in call having returned.
        EXPECT_TRUE(waitUntil([&] { return a->c().read(currentUserIdProvider).value() == a->id; }, 5000));
        a->c().read(friendshipsControllerProvider);
        // Returning before the three watches are joined would let another account write while this
        // one is not yet listening.
        EXPECT_TRUE(waitUntil([&] { return a->c().read(dataSyncEngineProvider)->joinedCount(FriendshipsController::kWatchKey) == 3; }, 10000));
        return a;
    }

    // The first row for that friend decides; with no row the answer is false, so it can be polled
    // before the friendship arrives.
    static bool hasStatus(FriendAccount& a, const QString& other, const QString& status)
    {
        for (const LocalFriendship& f : a.c().read(friendshipsControllerProvider).value())
            if (f.friendId == other)
                return f.status == status;
        return false;
    }

    // A failed ASSERT leaves only this function, so the calling test goes on unless it checks for
    // the failure itself.
    void befriend(FriendAccount& from, FriendAccount& to)
    {
        EXPECT_EQ(runTask(from.c().read(friendshipsControllerProvider).sendFriendRequest(from.id == to.id ? QString() : to.id)),
                  FriendChatPushResult::uploaded);
        ASSERT_TRUE(waitUntil([&] { return hasStatus(to, from.id, QStringLiteral("pending_received")); }, 10000));
        EXPECT_EQ(runTask(to.c().read(friendshipsControllerProvider).acceptFriendRequest(from.id)), FriendChatPushResult::uploaded);
        ASSERT_TRUE(waitUntil([&] { return hasStatus(from, to.id, QStringLiteral("accepted")) && hasStatus(to, from.id, QStringLiteral("accepted")); },
                              10000));
    }

    static void screenshot(QWidget* w, const QString& name);

    // A toast slides out over the window it was shown on: done before that window goes.
    static void finishToasts()
    {
        AppToast::dismiss();
        // qWait keeps the event loop running, which the slide-out needs to get to its end; the
        // extra 100 ms are slack.
        QTest::qWait(AppToast::slideOutMs + 100);
    }
};

// Under build/screenshots/friend_chat/<platform>/.
inline void friendScreenshot(QWidget* w, const QString& name)
{
    // One folder for each Qt platform, so an offscreen run does not overwrite the pictures of
    // another one.
    const QString dir = binaryDir() + QStringLiteral("/screenshots/friend_chat/") + QGuiApplication::platformName();
    QDir().mkpath(dir);
    // Layout changes wait as posted events; delivering them now lets grab() draw the settled
    // layout.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    w->grab().save(dir + QLatin1Char('/') + name);
}

inline void FriendAccountsTest::screenshot(QWidget* w, const QString& name)
{
    friendScreenshot(w, name);
}

} // namespace tallisk::test
