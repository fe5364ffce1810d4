/*
 * Runs the notification bridge end to end: accounts with their own auth scopes talk through one
 * test backend, while recorded sounds, in-memory notifications and a manual clock show what the
 * bridge did. Each account is signed up, named, signed out and signed in again under its scope,
 * and two of them are made friends before messages are sent. Most steps wait for data to arrive by
 * realtime, so a check that something did not happen first waits for the row and then lets the
 * event loop run a little longer. The lifecycle state is set by hand.
 */
#include "app/friend_chat/friend_message_notification_bridge.h"

#include "app/auth_scope.h"
#include "app/chat_session/chat_session_providers.h"
#include "app/friend_chat/friend_chat_providers.h"
#include "app/main_page/main_nav_bar.h"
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
#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"
#include "tests/support/temp_app_root.h"

#include <QtGui/QTextDocument>
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/time.h"

#include <QtCore/QPointer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Keeps the asset names in the order they were played, so a test can check both which sounds came
// and how many.
struct RecordingSounds final : SoundPlayer {
    QStringList plays;
    void play(const QString& asset) override { plays << asset; }
};

// One signed-in account with its own root scope, notifications and sounds.
struct Account {
    // Members are destroyed in reverse order, so the scope goes before the clock, sounds,
    // notifications, admission and clients it was given as raw pointers. Keep it declared after
    // them.
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<BackendAdmissionClient> admissionClient;
    std::unique_ptr<DesktopSessionAdmissionCoordinator> admission;
    InMemoryLocalNotifications notifications;
    RecordingSounds sounds;
    ManualClock clock;
    std::unique_ptr<AuthScope> scope;
    QString id;
    QString email;

    StateContainer& c() { return scope->container(); }
    // Looks the bridge up on every call, because a sign-out replaces it; a reference kept across
    // one would dangle.
    FriendMessageNotificationBridge& bridge() { return *scope->friendMessageBridge(); }
    std::vector<LocalFriendMessage> messages() { return c().read(watchAllFriendMessagesProvider).messages(); }
    bool hasMessage(const QString& content)
    {
        for (const LocalFriendMessage& m : messages())
            if (m.content == content)
                return true;
        return false;
    }
    // Sends through the account's own sync service and expects the upload to have succeeded by the
    // time it returns. Arrival at the other side is separate and has to be waited for.
    void send(const QString& to, const QString& text)
    {
        std::shared_ptr<FriendChatSyncService> sync = c().read(friendChatSyncServiceProvider);
        // A failed ASSERT leaves this helper, not the test that called it.
        ASSERT_NE(sync, nullptr);
        EXPECT_EQ(runTask(sync->pushMessageInsert(text, QStringLiteral("text"), Json::object(), to)), FriendChatPushResult::uploaded);
    }
};

class FriendNotificationsTest : public ::testing::Test {
protected:
    // Declared before the server, so the temporary root is created first and removed last.
    test::TempAppRoot root;
    localbackend::TestBackend server;

    void SetUp() override { FileToolsSandbox::warmAppDataRoot(); }

    // Builds an account that is signed in and ready to receive. The profile name is written with
    // the plain client, before any scope exists, and the sign-out after it lets the scope see a
    // real sign-in.
    std::unique_ptr<Account> account(const QString& email, const char* displayName)
    {
        auto a = std::make_unique<Account>();
        a->email = email;
        a->client = std::make_unique<BackendClient>(BackendConfig{server.backend->url(), server.backend->anonKey()});
        EXPECT_TRUE(runTask(a->client->auth().signUp(email, QStringLiteral("password-1"))));
        a->id = a->client->auth().session()->userId();
        BackendQuery profile = a->client->from(QStringLiteral("profiles"));
        profile.update(Json{{"display_name", displayName}}).eq(QStringLiteral("id"), a->id.toStdString());
        runTask(profile.execute());
        runTask(a->client->auth().signOut());
        a->admissionClient = std::make_unique<BackendAdmissionClient>(&a->client->auth());
        a->admission = std::make_unique<DesktopSessionAdmissionCoordinator>();
        a->admission->start(a->admissionClient.get(), true);
        AuthScope::Options options{.client = a->client.get(), .admission = a->admission.get(), .databaseCloseWaitMs = 3000};
        // The last value turns off followApplication, so the state of the test process and its
        // windows cannot change the lifecycle state a test has set.
        options.friendNotifications = {&a->notifications, &a->sounds, &a->clock, false};
        a->scope = std::make_unique<AuthScope>(options);
        signIn(*a);
        return a;
    }

    // Waits in three stages: the user id, the first message list, and the realtime joins. Sending
    // before the last one could leave a test waiting for a change that was never delivered.
    void signIn(Account& a)
    {
        runTask(a.client->auth().signInWithPassword(a.email, QStringLiteral("password-1")));
        ASSERT_TRUE(waitUntil([&] { return a.c().read(currentUserIdProvider).value() == a.id; }, 5000));
        // The first list after sign-in primes the bridge: nothing before it is announced.
        ASSERT_TRUE(waitUntil([&] { return a.c().read(watchAllFriendMessagesProvider).value().value.has_value(); }, 5000));
        // What the others write from now on reaches this account by realtime.
        a.c().read(friendshipsControllerProvider);
        ASSERT_TRUE(waitUntil([&] { return a.c().read(dataSyncEngineProvider)->joinedCount(FriendshipsController::kWatchKey) == 3; }, 10000));
    }

    static bool isFriend(Account& a, const QString& other)
    {
        for (const LocalFriendship& f : a.c().read(acceptedFriendsProvider))
            if (f.friendId == other)
                return true;
        return false;
    }

    // Lists each friendship with its status as text for the failure message, where a bare timeout
    // would not tell which side was behind.
    static std::string dump(Account& a)
    {
        std::string out = a.email.toStdString() + ":";
        for (const LocalFriendship& f : a.c().read(friendshipsControllerProvider).value())
            out += " " + f.friendId.toStdString() + "=" + f.status.toStdString();
        return out + "\n";
    }

    // Sends a request, waits for it on the other side and accepts it. The receiving account is
    // left with one request sound recorded, which the tests either expect or clear.
    void befriend(Account& from, Account& to)
    {
        FriendshipsController& asking = from.c().read(friendshipsControllerProvider);
        EXPECT_EQ(runTask(asking.sendFriendRequest(to.id)), FriendChatPushResult::uploaded);
        ASSERT_TRUE(waitUntil([&] { return !to.c().read(pendingFriendRequestsProvider).empty(); }, 10000)) << "the request arrives by realtime";
        // The count goes from 1 to 0 over the helper: the request is unseen when it arrives and no
        // longer counted once it is accepted.
        EXPECT_EQ(to.c().read(unseenFriendRequestCountProvider), 1);
        FriendshipsController& answering = to.c().read(friendshipsControllerProvider);
        EXPECT_EQ(runTask(answering.acceptFriendRequest(from.id)), FriendChatPushResult::uploaded);
        // Both sides must know of the friendship, since the bridge drops messages from senders its
        // own account does not list as accepted.
        ASSERT_TRUE(waitUntil([&] { return isFriend(from, to.id) && isFriend(to, from.id); }, 10000)) << dump(from) << dump(to);
        EXPECT_EQ(to.c().read(unseenFriendRequestCountProvider), 0);
    }
};

TEST_F(FriendNotificationsTest, AMessageWhileAwayIsNotifiedOpensItsChatAndGoesOnceRead)
{
    auto ann = account(QStringLiteral("ann@example.test"), "Ann 安");
    auto bo = account(QStringLiteral("bo@example.test"), "Bo");
    befriend(*ann, *bo);
    EXPECT_EQ(bo->sounds.plays, QStringList{FriendMessageNotificationBridge::kRequestSound});
    // Without the profile the title would be the general phrase instead of the name, so the test
    // waits for it before sending.
    ASSERT_TRUE(waitUntil([&] { return bo->c().read(friendProfileMapProvider).value().value->contains(ann->id); }, 5000));

    bo->bridge().didChangeAppLifecycleState(AppLifecycleState::paused);
    // Two spaces, 70 characters and one space make 73 units. Trimming leaves 70, which is over the
    // limit, so the body expected below is 64 characters and the ellipsis.
    const QString text = QStringLiteral("  ") + QString(70, QChar(u'好')) + QStringLiteral(" ");
    ann->send(bo->id, text);
    const int id = FriendMessageNotificationBridge::notificationIdFor(ann->id);
    ASSERT_TRUE(waitUntil([&] { return bo->notifications.active().contains(id); }, 10000));
    const LocalNotification n = bo->notifications.active().value(id);
    EXPECT_EQ(n.title.unshownText(), QStringLiteral("Ann 安"));
    EXPECT_EQ(n.body.unshownText(), QString(64, QChar(u'好')) + QStringLiteral("…"));
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(bo->notifications.presentedCount(), 1);
    // The one recorded play is the request sound from befriend.
    EXPECT_TRUE(bo->sounds.plays.size() == 1) << "away, a message is not played";

    EXPECT_EQ(bo->c().read(friendUnreadPeerSetProvider), QSet<QString>{ann->id});
    EXPECT_EQ(bo->c().read(unreadFriendConversationCountProvider), 1);
    const FriendLatestMessageMap latest = bo->c().read(friendLatestMessageMapProvider);
    ASSERT_EQ(latest.count(ann->id), 1u);
    // Trimming and cutting apply to the notification alone; the latest message still holds the
    // text with its spaces.
    EXPECT_EQ(latest.at(ann->id).content, text);

    // The user clicks the notification: the friends tab shows Ann's chat.
    bo->notifications.activate(id);
    // Checked without a wait: a user is signed in, so the activation opens the chat directly, even
    // though the bridge is still in the paused state.
    EXPECT_EQ(bo->c().read(activeFriendChatIdProvider).value(), ann->id);
    EXPECT_EQ(bo->c().read(chatSidebarTabProvider)->value(), ChatSidebarTab::friends);
    EXPECT_EQ(bo->c().read(appRouterProvider)->location(), QStringLiteral("/"));

    // Reading the conversation withdraws its notification.
    bo->clock.advanceMs(1000);
    bo->c().read(friendLastReadAtProvider).markRead(ann->id);
    // Marking the chat as read empties the unread set, and the queued tray sync then cancels the
    // notification. That happens on a later turn of the event loop, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return bo->notifications.active().isEmpty(); }, 5000));
    EXPECT_TRUE(bo->c().read(friendUnreadPeerSetProvider).isEmpty());
}

// A friend's name and message reach the desktop notification as typed: the body the tray is
// given reads back as the message wherever the notification server takes it for markup.
TEST_F(FriendNotificationsTest, AFriendsNameAndMessageReachTheNotificationAsTyped)
{
    // Supplies the message texts and reports whether its fifo was touched, which is checked after
    // the last round.
    test::HostileTexts hostile;
    ASSERT_TRUE(hostile.ready());
    const QString name = QStringLiteral("<b>Mal</b><img src=w.fifo>");
    auto mal = account(QStringLiteral("mal@example.test"), name.toUtf8().constData());
    auto bo = account(QStringLiteral("bo@example.test"), "Bo");
    befriend(*mal, *bo);
    ASSERT_TRUE(waitUntil([&] { return bo->c().read(friendProfileMapProvider).value().value->contains(mal->id); }, 5000));
    bo->bridge().didChangeAppLifecycleState(AppLifecycleState::paused);
    const int id = FriendMessageNotificationBridge::notificationIdFor(mal->id);
    for (const QString& text : hostile.texts()) {
        SCOPED_TRACE(text.toStdString());
        bo->clock.advanceMs(1000);
        mal->send(bo->id, text);
        // Repeats the cut at 64 units but not the trimming or the surrogate step, so it matches
        // the bridge for texts without outer spaces and without a pair across the limit.
        const QString shown = text.size() > 64 ? text.left(64) + QStringLiteral("…") : text;
        // Every round uses the same sender and so the same id. Waiting for the id alone would pass
        // at once on the previous round's notification, so the body is compared.
        ASSERT_TRUE(waitUntil([&] { return bo->notifications.active().value(id).body.unshownText() == shown; }, 10000))
            << bo->notifications.active().value(id).body.unshownText().toStdString();
        const LocalNotification n = bo->notifications.active().value(id);
        EXPECT_EQ(n.title.unshownText(), name);
        EXPECT_EQ(trayMessageTitle(n), name);
        QTextDocument read;
        // Parses the tray body as HTML and takes the plain text back, which must equal the
        // message. The copy has a count of 1, whereas the real count grows from round to round
        // because nothing is marked read.
        read.setHtml(trayMessageBody(LocalNotification{n.id, n.title, n.body, n.channel, n.payload, 1}));
        EXPECT_EQ(read.toPlainText(), shown);
    }
    EXPECT_FALSE(hostile.fifoTouched());
}

TEST_F(FriendNotificationsTest, StrangersAreNotShownAndTheBridgeStopsWithItsAccount)
{
    auto ann = account(QStringLiteral("ann@example.test"), "Ann");
    auto bo = account(QStringLiteral("bo@example.test"), "Bo");
    befriend(*ann, *bo);
    // Removes the request sound left by befriend, so the sizes below count message sounds.
    bo->sounds.plays.clear();

    // In the foreground a message plays its sound; two within 600 ms play once.
    ann->send(bo->id, QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return bo->sounds.plays.size() == 1; }, 10000));
    ann->send(bo->id, QStringLiteral("two"));
    // The row is waited for first; otherwise an unchanged play count could just mean that the
    // second message had not arrived.
    ASSERT_TRUE(waitUntil([&] { return bo->hasMessage(QStringLiteral("two")); }, 10000));
    // The condition is never true, so this simply runs for 200 ms and gives the bridge's queued
    // handler time to act.
    test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(bo->sounds.plays.size(), 1);
    // The manual clock has not moved since the first sound, so "two" fell at a gap of 0. Now the
    // gap is 700 ms, above the 600 needed.
    bo->clock.advanceMs(700);
    ann->send(bo->id, QStringLiteral("three"));
    ASSERT_TRUE(waitUntil([&] { return bo->sounds.plays.size() == 2; }, 10000));
    EXPECT_EQ(bo->sounds.plays, QStringList(2, FriendMessageNotificationBridge::kMessageSound));
    EXPECT_EQ(bo->notifications.presentedCount(), 0);

    // A message from someone who is no friend reaches Bo (the backend takes none from a
    // stranger; this one it holds from before): the row arrives, nothing shows it.
    auto cy = account(QStringLiteral("cy@example.test"), "Cy");
    // In the paused state a message from a friend would give a notification, so the count of 0
    // below comes from the sender not being a friend.
    bo->bridge().didChangeAppLifecycleState(AppLifecycleState::paused);
    bo->clock.advanceMs(1000);
    BackendClient service{BackendConfig{server.backend->url(), server.backend->serviceKey()}};
    // Inserted with the service key straight into the table, past the sync service that send uses.
    runTask(service.from(QStringLiteral("fc_chat_messages"))
                .insert(Json{{"sender_id", cy->id.toStdString()}, {"receiver_id", bo->id.toStdString()}, {"msg_type", "text"}, {"content", "buy now"}})
                .execute());
    ASSERT_TRUE(waitUntil([&] { return bo->hasMessage(QStringLiteral("buy now")); }, 10000));
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(bo->notifications.presentedCount(), 0);
    // Still the two message sounds from before: the stranger's message was neither shown nor
    // played.
    EXPECT_EQ(bo->sounds.plays.size(), 2);
    // The unread set and the latest-message map leave the stranger out as well, although the row
    // itself is stored.
    EXPECT_FALSE(bo->c().read(friendUnreadPeerSetProvider).contains(cy->id));
    EXPECT_EQ(bo->c().read(friendLatestMessageMapProvider).count(cy->id), 0u);

    // Disposed, the bridge announces nothing more.
    bo->bridge().dispose();
    ann->send(bo->id, QStringLiteral("after dispose"));
    // The message still arrives after dispose, because syncing belongs to the account's container
    // and not to the bridge.
    ASSERT_TRUE(waitUntil([&] { return bo->hasMessage(QStringLiteral("after dispose")); }, 10000));
    test::waitUntil([] { return false; }, 300);
    EXPECT_EQ(bo->notifications.presentedCount(), 0);
    EXPECT_TRUE(bo->bridge().isDisposed());

    // Bo's own sign-out replaces the account's container and its bridge.
    QPointer<FriendMessageNotificationBridge> before = &bo->bridge();
    runTask(bo->client->auth().signOut());
    // The guarded pointer becomes null when the old bridge is destroyed. Both parts are needed, as
    // there can be a moment with the old bridge gone and no new one made yet.
    ASSERT_TRUE(waitUntil([&] { return !before && bo->scope->friendMessageBridge(); }, 10000));
    // The replacement is a fresh object that the scope has already started, so the earlier dispose
    // has no effect on it.
    EXPECT_TRUE(bo->bridge().isStarted());
    EXPECT_FALSE(bo->bridge().isDisposed());
}

} // namespace
