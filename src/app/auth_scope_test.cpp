/*
 * Runs an AuthScope against a backend of the test's own and checks what becomes of an account's
 * state as sessions begin, expire, end or change hands. The fixture makes two accounts and starts
 * admission; a test then builds a scope, signs in, waits until the container reports the account,
 * ends the session and looks at what is left. A sign-out puts a new container in place, so tests
 * note the old address first, wait for it to change and then for idle(). An expiry keeps the
 * container, so there they wait on signedInAccount instead. The tracked close of local databases
 * is tested apart, without the fixture.
 */
#include "app/admission_failure_listener.h"
#include "utils/async/shared_task.h"
#include "app/auth_scope.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "services/diagnostics/diagnostic_archive_map.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "app/components/app_action_button.h"
#include "app/components/account_overlays.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/app_dialogs.h"
#include "app/components/app_popup_menu.h"
#include "app/components/photo_cache.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "services/settings_sync/user_settings_controller.h"
#include "setup.h"
#include "tests/support/loopback_http_server.h"
#include "app/dodedov_chat/remote_session_sheet.h"
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/delay_timer.h"
#include "app/components/app_text_field.h"
#include "app/coding/browser/cc_browser_bookmark_editor.h"
#include "app/coding/explorer/cc_project_switcher.h"
#include "app/components/mcp_elicitation_dialog.h"
#include "app/settings/mcp/add_mcp_server_dialog.h"
#include "app/settings/model_editor_dialog.h"
#include "app/settings/permissions/permission_widgets.h"
#include "app/settings/plugins/plugin_marketplace_page.h"
#include "app/settings/plugins/plugin_options_dialog.h"
#include "app/state/model_providers.h"
#include "plugins/cooking/presentation/cooking_recipe_detail_page.h"
#include "plugins/orchard/plant_library/presentation/cultivar_picker_sheet.h"
#include "plugins/orchard/plant_library/presentation/tree_basic_info_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/grafting_editor_sheet.h"
#include "plugins/orchard/plant_library/presentation/rating_submit_sheet.h"
#include "plugins/orchard/plant_library/presentation/profile_field_editor_sheet.h"
#include "plugins/orchard/plant_library/application/species_profile_resolver.h"
#include "plugins/orchard/plant_library/types/recipe_meta.h"
#include "plugins/orchard/pest_control/presentation/pest_report_sheet.h"
#include "plugins/orchard/plant_care/presentation/manual_task_editor_sheet.h"
#include "app/settings/settings_text_editor_dialog.h"
#include "app/network/network_status.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/settings_providers.h"
#include "keybindings/app_keybinding_providers.h"
#include "plugin_system/installed_plugins_manager.h"
#include "platform/app_preferences.h"
#include "platform/backend/backend_query.h"
#include "platform/preference_store.h"
#include "services/settings_sync/user_settings_migrator.h"
#include "utils/json.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_channel.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_error.h"
#include "platform/backend/backend_realtime.h"
#include "services/auth/backend_admission_client.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/auth/uid_lease.h"
#include "app/command_bar/command_bar_providers.h"
#include "tools/file_tools_sandbox.h"
#include "services/sync/local_db/local_database.h"
#include "app/state/auth/local_database_provider.h"
#include "tests/support/async_test.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_operations.h"
#include "tests/support/temp_app_root.h"
#include "utils/state/state_container.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QWidget>
#include <QtTest/QSignalSpy>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// The order of the members matters: the client reads its address and key from the running server,
// and the admission client points into the client. They are torn down in reverse, so the server
// and the temporary root outlast what uses them. A scope built in a test goes before any of them.
class AuthScopeTest : public ::testing::Test {
protected:
    // Stands first so that it is set up before the members below and removed after them.
    test::TempAppRoot root;
    localbackend::TestBackend server;
    BackendClient client{BackendConfig{server.backend->url(), server.backend->anonKey()}};
    // Holds a pointer to the client's auth object, so it has to be declared after the client.
    BackendAdmissionClient admissionClient{&client.auth()};
    DesktopSessionAdmissionCoordinator admission;
    QStringList ids;

    // Signs both accounts up and leaves nobody signed in. Admission starts only after that, so
    // these first sessions are not put through it and a test's own sign-in is the first one it
    // handles.
    void SetUp() override
    {
        // As start-up does before any account.
        FileToolsSandbox::warmAppDataRoot();
        // The order fixes ids: ids[0] is a's and ids[1] is b's, and tests use ids[0] before anyone
        // has signed in. A sign-up leaves its session open, hence the sign-out before the next
        // pass.
        for (const char* email : {"a@example.test", "b@example.test"}) {
            const auto session = runTask(client.auth().signUp(QString::fromLatin1(email), QStringLiteral("password-1")));
            ASSERT_TRUE(session);
            ids << session->userId();
            runTask(client.auth().signOut());
        }
        admission.start(&admissionClient, true);
    }

    // A's session expires: signed out everywhere from another device, this one's refresh is refused.
    void expireA()
    {
        // A second client with a session of its own. Its global sign-out ends A's sessions at the
        // backend, but the fixture's client finds out only when it tries to refresh. A must be
        // signed in on the fixture's client when this is called.
        BackendClient elsewhere{BackendConfig{server.backend->url(), server.backend->anonKey()}};
        runTask(elsewhere.auth().signInWithPassword(QStringLiteral("a@example.test"), QStringLiteral("password-1")));
        runTask(elsewhere.auth().signOut(SignOutReason::UserInitiated, QStringLiteral("global")));
        EXPECT_THROW(runTask(client.auth().refreshSession()), BackendError);
    }

    // Returns as soon as the backend has given a session. Admission and the account's state follow
    // later, so callers wait for the container to report the returned id before they rely on it.
    QString signIn(const char* email)
    {
        const BackendSession s = runTask(client.auth().signInWithPassword(QString::fromLatin1(email), QStringLiteral("password-1")));
        return s.userId();
    }
};

TEST_F(AuthScopeTest, AccountLifecycleFollowsAdmissionAndReplacesTheContainerOnSignOut)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    // Asks the scope for its container at each call. A container reference kept from earlier would
    // not follow the replacement at sign-out.
    auto currentId = [&] { return scope.container().read(currentUserIdProvider).value(); };
    EXPECT_EQ(currentId(), std::nullopt);
    EXPECT_EQ(scope.container().read(localDatabaseProvider), nullptr);

    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return currentId() == a; }, 5000)) << "admitted once the lease is held";
    EXPECT_EQ(admission.snapshot().status, DesktopAdmissionStatus::admitted);
    std::shared_ptr<LocalDatabase> dbA = scope.container().read(localDatabaseProvider);
    ASSERT_NE(dbA, nullptr);
    EXPECT_EQ(dbA->path(), LocalDatabase::pathForUser(a));
    // This row is used twice later: reading it must throw once A's database is closed, and B's
    // database must not have it.
    runTask(dbA->keyValues().writeKv(a, QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_EQ(scope.container().read(currentUserProvider).value()->value("email", ""), "a@example.test");
    // Diagnostics sees the account without reading through the container.
    auto observer = DiagnosticConfigurationObserver::instance();
    EXPECT_EQ(observer->lastUserId(scope.container()), a);
    EXPECT_EQ(observer->lookup(scope.container(), currentUserIdProvider)->value, Json(a));

    // A refresh keeps the account and its state.
    StateContainer* before = &scope.container();
    // The refresh brings a new session for the same account. The same database pointer and the
    // same container address show that it was not taken for an account change.
    runTask(client.auth().refreshSession());
    EXPECT_EQ(currentId(), a);
    EXPECT_EQ(scope.container().read(localDatabaseProvider), dbA) << "no dependent is rebuilt by a refresh";
    EXPECT_EQ(&scope.container(), before);

    // Network reports reach the current container's notifier.
    reportNetworkFailure();
    EXPECT_EQ(scope.container().read(networkStatusProvider).state(), NetworkStatus::reconnecting);

    // The menu's keys follow the account.
    EXPECT_TRUE(scope.container().read(appContextKeysProvider).inputs().isSignedIn);
    // A's plugin registry as loaded, then changed on disk behind its back.
    EXPECT_TRUE(InstalledPluginsManager::getInMemoryInstalledPlugins(a).plugins.isEmpty());
    // The registry in memory was read as empty just above, and the entry now goes to the file.
    // After the sign-out the same getter must find tools@mkt, which it can only do if the snapshot
    // was dropped and the file read again.
    InstalledPluginsFileV2 onDisk;
    PluginInstallationEntry entry;
    entry.installPath = root.path() + QStringLiteral("/tools");
    onDisk.put(QStringLiteral("tools@mkt"), {entry});
    InstalledPluginsManager::saveInstalledPlugins(a, onDisk);

    // The user's own sign-out: channels go, the database closes, the lease is let go.
    client.realtime().channel(QStringLiteral("room"));
    runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
    // A changed address shows only that a new container stands. idle() resolves when the
    // replacements started so far are done, and the checks on the database and the lease wait for
    // that.
    runTask(awaitShared(scope.idle()));
    EXPECT_FALSE(scope.container().read(appContextKeysProvider).inputs().isSignedIn);
    EXPECT_TRUE(InstalledPluginsManager::getInMemoryInstalledPlugins(a).find(QStringLiteral("tools@mkt")))
        << "the ended account's snapshot is dropped";
    EXPECT_EQ(client.realtime().channelCount(), 0);
    EXPECT_EQ(currentId(), std::nullopt);
    // The test still holds dbA, so the object has outlived its container. The error shows that the
    // database was really closed and not merely let go of by its owner.
    EXPECT_THROW(runTask(dbA->keyValues().readKv(a, QStringLiteral("k"))), LocalDatabaseClosedError);
    // tryAcquire gives null while someone holds the lease. The lease taken here is a temporary
    // that ends with the statement, so it is not in the way of a later sign-in.
    EXPECT_NE(UidLease::tryAcquire(a), nullptr) << "the lease of the signed-out account is free";

    // The next account is admitted after the cleanup and gets a database of its own.
    const QString b = signIn("b@example.test");
    ASSERT_TRUE(waitUntil([&] { return currentId() == b; }, 5000));
    EXPECT_EQ(observer->lastUserId(scope.container()), b) << "the rebuilt container is observed too";
    std::shared_ptr<LocalDatabase> dbB = scope.container().read(localDatabaseProvider);
    ASSERT_NE(dbB, nullptr);
    EXPECT_EQ(dbB->path(), LocalDatabase::pathForUser(b));
    // The new container starts online and takes the reports from now on.
    NetworkStatusNotifier& network = scope.container().read(networkStatusProvider);
    // The failure reported earlier put the old notifier into reconnecting. Online here shows that
    // the state was not carried over, and the next report shows that this notifier is now the one
    // that hears them.
    EXPECT_EQ(network.state(), NetworkStatus::online);
    reportNetworkFailure();
    EXPECT_EQ(network.state(), NetworkStatus::reconnecting);
    // A's database had "v" under this key, so an empty result shows that B reads a store of its
    // own.
    EXPECT_EQ(runTask(dbB->keyValues().readKv(b, QStringLiteral("k"))), std::nullopt);
    EXPECT_EQ(UidLease::tryAcquire(b), nullptr) << "this instance holds b's lease";

    // Once this has been awaited the open database is closed, which the read on the next line
    // shows through the pointer the test kept.
    runTask(scope.cleanupBeforeExit());
    EXPECT_THROW(runTask(dbB->keyValues().readKv(b, QStringLiteral("k"))), LocalDatabaseClosedError);
}

// After an expiry (the refresh refused, the sign-in page showing) the account's state waits for its
// return, but nobody is signed in: the menus offer nothing of the account until it signs in again.
// Its container still runs, so the journal's lines meanwhile are the account's and no one else's.
TEST_F(AuthScopeTest, AnExpiredSessionLeavesNobodySignedInWhileTheAccountsStateWaits)
{
    // Comes before the scope and the first recorded line, so that the journal is ready to take
    // them.
    runTask(Diagnostics::initialize());
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    auto keys = [&] { return scope.container().read(appContextKeysProvider).inputs(); };
    // Which exports carry a line: the account's, and nobody's (the one signed out).
    auto line = [](const char* name) {
        // The random part makes the marker unique to this call, so finding it in an export can
        // only mean this very line. The name in front is for whoever reads the log.
        const QByteArray marker = name + QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        Diagnostics::record(QStringLiteral("test.journal_stamp"), Json{{"marker", marker.toStdString()}});
        return marker;
    };
    // Takes a journal snapshot for one account, or for nobody when given nullopt, and searches its
    // log files joined together, so it does not matter which of them holds the line.
    auto exportedIn = [](const std::optional<QString>& account, const QByteArray& marker) {
        const DiagnosticArchiveMap archive = runTask(Diagnostics::journal().snapshot(false, account));
        QByteArray logs;
        for (const auto& [name, bytes] : archive.entries())
            if (name.startsWith(QLatin1String("logs/")))
                logs += bytes;
        return logs.contains(marker);
    };
    const QString a = signIn("a@example.test");
    // signedInAccount and currentUserIdProvider agree while the session holds and part at an
    // expiry: the first becomes empty, the second keeps A's id. The test turns on that difference.
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    EXPECT_TRUE(keys().isSignedIn);
    const QByteArray whileSignedIn = line("signed-in-");
    StateContainer* before = &scope.container();

    expireA();
    // There is no new container to wait for after an expiry, so the wait is on the signed-in
    // account becoming empty.
    ASSERT_TRUE(waitUntil([&] { return !signedInAccount(scope.container()); }, 5000));
    EXPECT_FALSE(keys().isSignedIn) << "Downloads, Clear Browsing Data and the workspace commands are off";
    EXPECT_FALSE(keys().hasActiveSession);
    EXPECT_EQ(scope.container().read(currentUserIdProvider).value(), a) << "the account's state is kept for its return";
    EXPECT_EQ(&scope.container(), before);
    const QByteArray onTheSignInPage = line("sign-in-page-");

    // The same account comes back, so its container is taken up again. The address must be the one
    // noted before the expiry.
    signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    EXPECT_TRUE(keys().isSignedIn);
    EXPECT_EQ(&scope.container(), before);
    const QByteArray back = line("back-");
    // Both exports are checked for each of the three markers: A's must have the line and nobody's
    // must not. The middle marker is the telling one, as it was recorded while nobody was signed
    // in.
    EXPECT_TRUE(exportedIn(a, whileSignedIn));
    EXPECT_FALSE(exportedIn(std::nullopt, whileSignedIn));
    EXPECT_TRUE(exportedIn(a, onTheSignInPage));
    EXPECT_FALSE(exportedIn(std::nullopt, onTheSignInPage)) << "stamped with the account whose container runs, not with nobody";
    EXPECT_TRUE(exportedIn(a, back));
    EXPECT_FALSE(exportedIn(std::nullopt, back));
    runTask(scope.cleanupBeforeExit());
}

// Whatever the window shows over its pages for an account goes when that account's session ends,
// by any route, and a dialog waiting on an answer hears "dismissed"; only what is the device's
// stays. The overlays come from the account's registry and the window's own children, so one
// the registry misses still shows here.
TEST_F(AuthScopeTest, WhatTheWindowShowsOfAnAccountGoesWhenItsSessionEnds)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    auto currentId = [&] { return scope.container().read(currentUserIdProvider).value(); };
    // Declared after the scope, so the window and the overlays it owns are destroyed before the
    // container they were opened for.
    QWidget window;
    window.resize(900, 700);
    window.show();
    // Lists what is visible over the window: its direct children, and other top-level widgets,
    // since a menu or a file dialog can be a window of its own. The test compares only the number
    // of entries; the class and object names are there for the failure message.
    auto shownOver = [&] {
        QStringList names;
        for (QWidget* w : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (w->isVisible())
                names << QString::fromLatin1(w->metaObject()->className()) + u'/' + w->objectName();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w != &window && w->isVisible())
                names << QString::fromLatin1(w->metaObject()->className()) + u'/' + w->objectName();
        names.sort();
        return names;
    };

    // One way for A's session to end. The name goes into the trace of a failure, so that it shows
    // which round it came from.
    struct Route {
        const char* name;
        std::function<void()> end;
    };
    // The routes differ in what they leave behind: the first a new container and no session, the
    // second A's container with no session, the third a session of B's.
    const Route routes[] = {
        {"the user signs out", [&] { runTask(client.auth().signOut()); }},
        {"the session expires",
         [&] {
             expireA();
             EXPECT_EQ(client.auth().session(), std::nullopt);
         }},
        {"another account signs in", [&] { signIn("b@example.test"); }},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.name);
        // A route can leave someone signed in, as the third does with B. That session is ended and
        // its container replaced before A comes back, so a round does not depend on which route
        // ran before it.
        if (client.auth().session()) {
            StateContainer* before = &scope.container();
            runTask(client.auth().signOut());
            ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
        }
        // A replacement begun by the round before may still be running. It has to be over before A
        // signs in and the baseline is taken.
        runTask(awaitShared(scope.idle()));
        const QString a = signIn("a@example.test");
        ASSERT_TRUE(waitUntil([&] { return currentId() == a; }, 5000));
        // The baseline, taken before this round opens anything. The five overlays below must bring
        // the count to at least bare + 5, and the end of the session must bring it to exactly bare
        // + 1, the device's own dialog.
        const QStringList bare = shownOver();

        showRemoteSessionSheet(&window, nullptr, QStringLiteral("a-conversation"), QStringLiteral("this-desktop"),
                                                           QStringLiteral("a-desktop"));
        // Tells three states apart: an empty outer optional means no answer yet, a filled outer
        // with an empty inner means dismissed, and both filled means the user chose. It is shared
        // because the detached task writes to it on its own time.
        auto answer = std::make_shared<std::optional<std::optional<ConfirmResult>>>();
        // The window and the result are passed as parameters, not captured. A coroutine keeps its
        // parameters in its frame, while captures would go with this temporary lambda before the
        // dialog is answered.
        spawnDetached([](QWidget* w, auto out) -> Task<void> {
            *out = co_await AppConfirmDialog::show(w, QStringLiteral("Delete"), QStringLiteral("Delete A's project?"));
        }(&window, answer), "confirm");
        QFileDialog* chooser = newFileDialog(&window, QStringLiteral("A's files"));
        // open() returns at once, where exec() would hold the test here until the chooser closed.
        chooser->open();
        auto* menu = new AppPopupMenu(&window, {AppPopupMenu::Row{.body = {.label = QStringLiteral("A's row")}}}, 200);
        menu->show();
        AppDialogRoute* device = AppConfirmDialog::open(&window, QStringLiteral("Install"), QStringLiteral("An update"));
        // The one overlay that is marked to stay, and so the 1 in the count after the session's
        // end.
        keepAcrossAccounts(device);
        ASSERT_TRUE(waitUntil([&] { return shownOver().size() >= bare.size() + 5; }));
        EXPECT_GE(accountOverlays().size(), 3);

        route.end();
        ASSERT_TRUE(waitUntil([&] { return shownOver().size() == bare.size() + 1; }, 5000)) << shownOver().join(u' ').toStdString();
        EXPECT_TRUE(accountOverlays().isEmpty());
        // The dialog disappearing and the waiting task resuming are two events, so the answer is
        // waited for separately.
        ASSERT_TRUE(waitUntil([&] { return answer->has_value(); }));
        // The first star goes through the shared pointer, the second through the outer optional
        // that the line above waited for. What is left is the inner optional, empty for a
        // dismissal.
        EXPECT_EQ(**answer, std::nullopt) << "the question is dismissed, not answered";
        ASSERT_TRUE(device);
        EXPECT_TRUE(device->isVisible()) << "the device's own dialog stays";
        // Being kept across accounts, it would otherwise still be showing when the next round
        // takes its baseline.
        device->close();
        runTask(awaitShared(scope.idle()));
    }
    runTask(scope.cleanupBeforeExit());
}

// What the process keeps for the account signed in, the file watches of its hooks and the photos
// it loaded, is not handed to the next account.
TEST_F(AuthScopeTest, AnAccountsWatchesAndPhotosEndWithItsSession)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    auto currentId = [&] { return scope.container().read(currentUserIdProvider).value(); };
    test::LoopbackHttpServer photos;
    test::HttpReply png;
    // A small PNG made in memory and served as the photo, so that the cache has a real image to
    // decode. QBuffer writes into bytes, which become the whole body of the reply.
    png.headers = {{"Content-Type", "image/png"}};
    {
        QImage img(4, 4, QImage::Format_ARGB32);
        img.fill(Qt::red);
        QByteArray bytes;
        QBuffer buf(&bytes);
        buf.open(QIODevice::WriteOnly);
        img.save(&buf, "PNG");
        png.pieces = {bytes};
    }
    photos.route(QStringLiteral("GET"), QStringLiteral("/a.png"), png);
    const QString photo = photos.url(QStringLiteral("/a.png")).toString();
    FileChangedWatcher& watcher = FileChangedWatcher::instance();
    // The callback does nothing, as this test looks only at which folders are watched and not at
    // changes in them.
    watcher.initialize([](const QString&, const QString&) {});

    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return currentId() == a; }, 5000));
    // Registers the folder with the watcher directly, without hooks or a conversation, so the
    // sign-out has to clear a watch whatever asked for it.
    watcher.registerPaths({root.path()});
    ASSERT_EQ(watcher.watchRoots(), QStringList{root.path()});
    // Loads the photo over HTTP, then makes sure the cache holds it. Without this, finding nothing
    // after the sign-out would prove nothing.
    ASSERT_FALSE(runTask(PhotoCache::instance().load(photo)).isNull());
    ASSERT_TRUE(PhotoCache::instance().cached(photo));

    StateContainer* before = &scope.container();
    runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
    runTask(awaitShared(scope.idle()));
    const QString b = signIn("b@example.test");
    ASSERT_TRUE(waitUntil([&] { return currentId() == b; }, 5000));
    // Looked at once B is signed in, the moment at which anything left of A's would have reached
    // another account.
    EXPECT_TRUE(watcher.watchRoots().isEmpty());
    EXPECT_EQ(PhotoCache::instance().cached(photo), std::nullopt);
    runTask(scope.cleanupBeforeExit());
}

// The plugin auto-update of an account stops when it signs out: a marketplace whose catalog
// host answers and then never finishes the body is let go of at once, not at a time limit.
TEST_F(AuthScopeTest, AnAccountsPluginAutoUpdateEndsWithItsSession)
{
    test::LoopbackHttpServer catalogs;
    // Counts requests across two different callers: at 0, for adding the marketplace, the whole
    // catalog is sent; from 1 on, for the auto-update, the reply hangs.
    int served = 0;
    catalogs.route(QStringLiteral("GET"), QStringLiteral("/shop.json"), [&served](const test::RecordedRequest&) {
        const QByteArray catalog = R"({"name":"shop","owner":"o","plugins":[]})";
        if (served++ == 0)
            return test::HttpReply::json(200, catalog);
        test::HttpReply hanging = test::HttpReply::json(200, {});
        // The header promises 1000 bytes, but the body on offer is only the first 10 of the
        // catalog. The client cannot take the reply as complete, so the connection stays open
        // until one side gives it up.
        hanging.headers = {{"Content-Type", "application/json"}, {"Content-Length", "1000"}};
        hanging.pieces = {test::BodyPiece(catalog.left(10), 0, QStringLiteral("never"))};
        return hanging;
    });
    // Done for A's id before there is a scope, so that the marketplace is already known and set to
    // update itself when A signs in. Adding it uses up the one complete reply.
    runTask(MarketplaceOperations::addMarketplace(ids[0], catalogs.url(QStringLiteral("/shop.json")).toString()));
    KnownMarketplacesFile::setMarketplaceAutoUpdate(ids[0], QStringLiteral("shop"), true);

    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    signIn("a@example.test");
    // Two requests in all: the first came from adding the marketplace, so the second is the
    // auto-update that the sign-in started.
    ASSERT_TRUE(waitUntil([&] { return catalogs.requests().size() == 2; }, 20000));
    const int refresh = catalogs.requests().last().connection;
    // The download must still be hanging at this point. Only then can the closed connection after
    // the sign-out be put down to the sign-out.
    ASSERT_TRUE(catalogs.connectionOpen(refresh));
    runTask(client.auth().signOut());
    EXPECT_TRUE(waitUntil([&] { return !catalogs.connectionOpen(refresh); }, 10000));
    runTask(scope.cleanupBeforeExit());
}

// A conversation set up before its account's settings had loaded takes up their hooks once they
// are there, and the watches of its FileChanged hooks follow each later change of them.
TEST_F(AuthScopeTest, HookWatchesFollowTheAccountsSettingsWhenTheyArriveAfterTheSetUp)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    FileChangedWatcher& watcher = FileChangedWatcher::instance();
    // Three of the services are the real functions, so setting up the conversation marks its
    // snapshot and registers watches as in the application. Only the dispatch is replaced, by one
    // that notes the changed file and runs no hook command.
    SessionSetupServices services;
    services.markHooksSnapshotPending = [](const QString& id) { markHooksSnapshotPending(id); };
    services.registerHookWatchPaths = [](const QString& account, const QString& sessionId, const QStringList& paths) {
        registerHookWatchPaths(account, sessionId, paths);
    };
    services.initializeFileChangedWatcher = [](FileChangedWatcher::Callback onChange) { initializeFileChangedWatcher(std::move(onChange)); };
    // Each FileChanged hook the watcher raises, by the changed file.
    auto fired = std::make_shared<QStringList>();
    // Other kinds of hook input may pass through here, and the cast lets only file changes into
    // the list. fired is captured as a shared pointer because the services keep this function
    // until they are reset at the end.
    services.dispatchOutsideLoop = [fired](HookInputPtr input, const QString&) {
        if (const auto* change = dynamic_cast<const FileChangedInput*>(input.get()))
            *fired << change->filePath;
    };
    setSessionSetupServices(services);
    const QString first = root.path() + QStringLiteral("/watched-first");
    const QString second = root.path() + QStringLiteral("/watched-second");
    QDir().mkpath(first);
    QDir().mkpath(second);
    // Builds hook settings with a single FileChanged hook whose matcher is the folder's path. That
    // matcher is what should turn up among the watch roots.
    auto watching = [](const QString& folder) {
        return hooksSettingsFromJson(Json{{"FileChanged", Json::array({Json{{"matcher", folder.toStdString()},
                                                                             {"hooks", Json::array({Json{{"type", "command"}, {"command", "true"}}})}}})}});
    };

    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    // As the conversation's set-up runs when the account's settings have not loaded.
    SessionSetupRequest request;
    // A new id, so that no snapshot left by another conversation can answer for this one.
    request.sessionId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    request.userId = a;
    request.source = QStringLiteral("resume");
    runTask(setup(request));

    // document() is null until the account's settings have loaded. The wait makes sure that the
    // changes below have a document to start from.
    std::shared_ptr<UserSettingsController> controller = scope.container().read(userSettingsControllerProvider);
    ASSERT_TRUE(waitUntil([&] { return controller->document() != nullptr; }, 5000));
    // Copies the current settings and replaces only their hooks, so the rest of the document stays
    // as it was loaded.
    auto useHooks = [&](const HooksConfig& hooks) {
        controller->update([hooks](const UserSettings& doc) -> std::optional<UserSettings> {
            UserSettings next = doc;
            next.hooks = hooks;
            return next;
        });
    };
    useHooks(watching(first));
    ASSERT_TRUE(waitUntil([&] { return watcher.watchRoots().contains(first); }, 5000)) << watcher.watchRoots().join(u' ').toStdString();
    // The set-up left this conversation's snapshot waiting for settings. Now it must be settled
    // and hold the hooks just stored, without a second set-up.
    EXPECT_FALSE(isHooksSnapshotPending(request.sessionId));
    ASSERT_TRUE(hooksConfigSnapshot(request.sessionId));
    EXPECT_EQ(hooksSettingsToJson(*hooksConfigSnapshot(request.sessionId)), hooksSettingsToJson(watching(first)));

    // The spy is in place before the hooks change, so the signal for the second folder cannot slip
    // by unseen.
    QSignalSpy treeWatched(&watcher, &FileChangedWatcher::treeWatched);
    useHooks(watching(second));
    ASSERT_TRUE(waitUntil([&] { return watcher.watchRoots().contains(second); }, 5000)) << watcher.watchRoots().join(u' ').toStdString();
    EXPECT_EQ(hooksSettingsToJson(*hooksConfigSnapshot(request.sessionId)), hooksSettingsToJson(watching(second)));
    EXPECT_EQ(watcher.watchRoots(), QStringList{second}) << "the folder taken out of the hooks is no longer watched";
    // A folder being listed as a root is not taken to mean that its tree is watched yet. The edits
    // wait for the signal, as one made too early could go unnoticed.
    ASSERT_TRUE(waitUntil([&] { return treeWatched.contains(QVariantList{second}); }, 5000));
    // A change in the folder taken out comes first; only the one in the folder still named fires.
    for (const QString& folder : {first, second}) {
        // The file closes at the end of each pass, which writes it out before the next folder is
        // touched.
        QFile f(folder + QStringLiteral("/edited.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // Waits for the change that must arrive and only then checks that the other did not. The first
    // folder was edited earlier, so a report from it has had its chance to come in.
    ASSERT_TRUE(waitUntil([&] { return fired->contains(second + QStringLiteral("/edited.txt")); }, 5000)) << fired->join(u' ').toStdString();
    EXPECT_FALSE(fired->contains(first + QStringLiteral("/edited.txt"))) << fired->join(u' ').toStdString();

    // Expired: nothing of A's is watched over the sign-in page; back, its hooks are watched again.
    expireA();
    ASSERT_TRUE(waitUntil([&] { return !signedInAccount(scope.container()); }, 5000));
    // Checked without waiting: by the time the scope reports nobody signed in, the watches must be
    // gone already.
    EXPECT_TRUE(watcher.watchRoots().isEmpty()) << watcher.watchRoots().join(u' ').toStdString();
    signIn("a@example.test");
    // The set-up is not run again here. The watch comes back from the hooks the account already
    // has, in the container it kept.
    ASSERT_TRUE(waitUntil([&] { return watcher.watchRoots() == QStringList{second}; }, 5000)) << watcher.watchRoots().join(u' ').toStdString();

    // Nothing of it is watched for the next account.
    StateContainer* before = &scope.container();
    runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
    runTask(awaitShared(scope.idle()));
    EXPECT_TRUE(watcher.watchRoots().isEmpty());
    // The snapshot and the services were set through free functions and not through the scope, so
    // its clean-up is not relied on to take them back. Left in place, they could reach into later
    // tests.
    evictHooksConfigSnapshot(request.sessionId);
    setSessionSetupServices({});
    runTask(scope.cleanupBeforeExit());
}

// Text typed into a dialog that the end of the session dismissed is the account's: it comes back
// when the account opens the dialog again, and the next account is never shown it. Every kind of
// dialog the code registers is opened here; one without a way to open it fails the test.
TEST_F(AuthScopeTest, TextTypedIntoADialogTheSessionEndDismissedComesBackToItsAccountOnly)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    // Declared after the scope, so that the dialogs it owns, some of them given the container by
    // reference, are destroyed first.
    QWidget window;
    window.resize(900, 700);
    window.show();
    using Open = std::function<void(QWidget* window, StateContainer& container)>;
    // Turns a function that returns a task into an opener. The task is started and not awaited,
    // because it ends only when its dialog does and the test has to go on while the dialog is
    // open.
    auto detached = [](auto makeTask) {
        return [makeTask](QWidget* w, StateContainer& c) { spawnDetached(makeTask(w, c), "dialog under test"); };
    };
    SpeciesEntity species;
    species.id = QStringLiteral("species-1");
    species.displayNameZh = QStringLiteral("蓝莓");
    TreeEntity tree;
    tree.id = QStringLiteral("tree-1");
    // One opener for each kind of dialog, under the name it is registered by. A newly registered
    // kind needs an entry here, or openAll reports it as a failure.
    const std::map<QString, Open> openers = {
        {QStringLiteral("remote-sheet"),
         [](QWidget* w, StateContainer&) {
             showRemoteSessionSheet(w, nullptr, QStringLiteral("a-conversation"), QStringLiteral("this-desktop"), QStringLiteral("a-desktop"));
         }},
        {QStringLiteral("settings-text"),
         [](QWidget* w, StateContainer&) {
             SettingsTextEditorDialog::open(w, QStringLiteral("Project name"), QStringLiteral("Garden"), [](QString) -> Task<void> { co_return; });
         }},
        {QStringLiteral("model-editor"),
         [](QWidget* w, StateContainer& c) { ModelEditorDialog::open(w, c.read(customModelRepositoryProvider), std::nullopt, {}); }},
        {QStringLiteral("text-input"), [](QWidget* w, StateContainer&) { AppTextInputDialog::open(w, QStringLiteral("Name it"), QStringLiteral("Rename"))->show(); }},
        {QStringLiteral("bookmark-editor"),
         [](QWidget* w, StateContainer& c) { openBrowserBookmarkEditor(w, c, BrowserBookmarkEditArgs{.title = QStringLiteral("Docs"), .url = QStringLiteral("https://example.test/")})->show(); }},
        {QStringLiteral("mcp-elicitation"),
         [](QWidget* w, StateContainer&) {
             auto pending = std::make_shared<McpPendingElicitation>();
             pending->serverName = QStringLiteral("files");
             pending->message = QStringLiteral("Which folder?");
             pending->fields = {McpElicitationField{.key = QStringLiteral("folder"), .title = QStringLiteral("Folder")}};
             McpElicitationDialog::open(w, pending, nullptr)->show();
         }},
        {QStringLiteral("add-mcp-server"), [](QWidget* w, StateContainer& c) { AddMcpServerDialog::open(w, c, ConfigScope::user)->show(); }},
        {QStringLiteral("permission-rule"),
         [](QWidget* w, StateContainer&) {
             PermissionRuleEditorDialog::open(w, PermissionRuleEditorOptions{.scope = QStringLiteral("user"),
                                                                             .onSubmit = [](PermissionRule, QString) -> Task<void> { co_return; }});
         }},
        {QStringLiteral("plugin-marketplace-source"), [](QWidget* w, StateContainer&) { PluginMarketplacePage::openAddDialog(w)->show(); }},
        {QStringLiteral("plugin-options"),
         [](QWidget* w, StateContainer& c) {
             // With one plain and one sensitive option, the dialog covers both what may be kept
             // and what must not be written down.
             PluginUserConfigOption region;
             region.title = QStringLiteral("Region");
             PluginUserConfigOption token;
             token.title = QStringLiteral("Token");
             token.sensitive = true;
             PluginOptionsDialog::open(w, c, QStringLiteral("Tools"), QStringLiteral("tools@mkt"),
                                       {{QStringLiteral("region"), region}, {QStringLiteral("token"), token}}, std::nullopt, std::nullopt)
                 ->show();
         }},
        {QStringLiteral("recipe-fields"), detached([](QWidget* w, StateContainer&) {
             // The inner lambda captures nothing and is called at once: its arguments and the list
             // of fields live in the coroutine's frame for as long as the dialog is awaited.
             return [](QWidget* w, QString title, QString initial) -> Task<void> {
                 QList<QWidget*> children;
                 children << cookingDialogField(title, initial, 1);
                 (void)co_await cookingFieldsDialog(w, title, children, [] { return QVariant(); }, 560);
             }(w, QStringLiteral("Edit title"), QStringLiteral("Soup"));
         })},
        {QStringLiteral("cultivar-private-name"), [species](QWidget* w, StateContainer& c) {
             // The sheet is only the way to its name dialog, and it belongs to the window passed
             // as its parent. The species is captured by value, so the opener can be used again
             // and again.
             auto* sheet = new CultivarPickerSheet(c, std::nullopt, species, [](CultivarPickResult) {}, w);
             sheet->openPrivateDialog();
         }},
        {QStringLiteral("cultivar-new"), [species](QWidget* w, StateContainer& c) {
             auto* sheet = new CultivarPickerSheet(c, std::nullopt, species, [](CultivarPickResult) {}, w);
             sheet->openAddDialog();
         }},
        {QStringLiteral("tree-basic-info"), detached([tree](QWidget* w, StateContainer& c) {
             return TreeBasicInfoEditorSheet::show(w, c, TreeBasicField::description, tree);
         })},
        {QStringLiteral("create-project"), detached([](QWidget* w, StateContainer& c) { return showCreateProjectDialog(w, c); })},
        {QStringLiteral("grafting-editor"), detached([tree](QWidget* w, StateContainer& c) { return GraftingEditorSheet::show(w, c, tree); })},
        {QStringLiteral("rating-submit"), detached([](QWidget* w, StateContainer& c) {
             // Awaits the sheet and drops its result, so that a task with a value fits the plain
             // Task<void> that is started detached.
             return [](QWidget* w, StateContainer& c, QString recipe, QString tree) -> Task<void> {
                 (void)co_await RatingSubmitSheet::show(w, c, RecipeKind::soil, std::move(recipe), std::move(tree));
             }(w, c, QStringLiteral("recipe-1"), QStringLiteral("tree-1"));
         })},
        {QStringLiteral("profile-field"), detached([tree](QWidget* w, StateContainer& c) {
             return ProfileFieldEditorSheet::show(w, c, ProfileFieldKey::careTips, ResolvedSpeciesProfile{}, tree);
         })},
        {QStringLiteral("pest-report"), detached([tree](QWidget* w, StateContainer& c) {
             return [](QWidget* w, StateContainer& c, TreeEntity t) -> Task<void> { (void)co_await PestReportSheet::show(w, c, std::move(t)); }(w, c, tree);
         })},
        {QStringLiteral("manual-task"), [](QWidget* w, StateContainer& c) { ManualTaskEditorSheet::show(w, c); }},
    };
    // Every overlay opened, to see that the session's end took each one, not only its record.
    QList<QPointer<QWidget>> opened;
    // Gives each field a text of its own: field 0 of text-input gets "text-input field 0, typed by
    // A". Text that came back into the wrong dialog or the wrong field would not match.
    auto typed = [](const QString& kind, qsizetype i) -> QString { return kind + QStringLiteral(" field %1, typed by A").arg(i); };
    // Opens every registered kind; what each one's kept fields hold, by kind.
    auto openAll = [&] {
        std::map<QString, QStringList> shown;
        for (const QString& kind : typedTextKinds()) {
            SCOPED_TRACE(kind.toStdString());
            const auto opener = openers.find(kind);
            if (opener == openers.end()) {
                // Records the failure and goes on, so a single run names each kind that has no
                // opener.
                ADD_FAILURE() << "no way to open " << kind.toStdString() << " here";
                continue;
            }
            opener->second(&window, scope.container());
            // Some openers only start a task, so their dialog may not be there when the call
            // returns.
            EXPECT_TRUE(waitUntil([&] { return typedTextOverlay(kind) != nullptr; }, 5000));
            opened << typedTextOverlay(kind);
            QStringList texts;
            // The texts are kept in the order of keptTextFields. The test types into the fields by
            // the same index, so the position is what ties a text to its field.
            for (QWidget* field : keptTextFields(typedTextOverlay(kind)))
                texts << (qobject_cast<QLineEdit*>(field) ? qobject_cast<QLineEdit*>(field)->text()
                                                           : qobject_cast<QPlainTextEdit*>(field)->toPlainText());
            EXPECT_FALSE(texts.isEmpty()) << "a registered dialog keeps at least one field";
            shown[kind] = texts;
        }
        return shown;
    };
    // Looks at two things: that no kind has an overlay on record, and that no widget opened so far
    // is still visible. A dialog merely taken off the record would be caught by the second loop.
    auto nothingOpen = [&] {
        for (const QString& kind : typedTextKinds())
            if (typedTextOverlay(kind))
                return false;
        for (const QPointer<QWidget>& overlay : std::as_const(opened))
            if (overlay && overlay->isVisible())
                return false;
        return true;
    };
    // Notes the container before ending the session. A sign-out replaces it and that work is
    // waited for, while an expiry leaves it in place with nothing to wait for.
    auto endSession = [&](const std::function<void()>& end) {
        StateContainer* before = &scope.container();
        end();
        ASSERT_TRUE(waitUntil([&] { return nothingOpen(); }, 5000)) << "every dialog went with the session";
        if (&scope.container() != before)
            runTask(awaitShared(scope.idle()));
    };

    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    // What the dialogs hold when nobody has typed in them, such as an initial text passed by an
    // opener. It is later the exact expectation for B.
    const std::map<QString, QStringList> untouched = openAll();
    for (const QString& kind : typedTextKinds()) {
        QWidget* overlay = typedTextOverlay(kind);
        const QList<QWidget*> fields = keptTextFields(overlay);
        for (qsizetype i = 0; i < fields.size(); ++i) {
            if (auto* line = qobject_cast<QLineEdit*>(fields[i]))
                line->setText(typed(kind, i));
            else if (auto* plain = qobject_cast<QPlainTextEdit*>(fields[i]))
                plain->setPlainText(typed(kind, i));
        }
        // Fills the fields that do not show their text as well, so the test can tell later that
        // these were left out of what is kept.
        for (QLineEdit* secret : overlay->findChildren<QLineEdit*>())
            if (secret->echoMode() != QLineEdit::Normal)
                secret->setText(QStringLiteral("a-secret-of-A"));
    }
    endSession([&] { expireA(); });

    signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    // Opens fresh dialogs for A after its return. Their fields must already hold what was typed
    // before the expiry, as nothing has been typed since.
    const std::map<QString, QStringList> back = openAll();
    for (const auto& [kind, texts] : back) {
        SCOPED_TRACE(kind.toStdString());
        for (qsizetype i = 0; i < texts.size(); ++i)
            EXPECT_EQ(texts[i], typed(kind, i));
    }
    // Has to run while the dialogs from openAll are still open, since it looks for the hidden
    // fields inside them.
    for (const QString& kind : typedTextKinds())
        for (QLineEdit* secret : typedTextOverlay(kind)->findChildren<QLineEdit*>())
            EXPECT_NE(secret->text(), QStringLiteral("a-secret-of-A")) << kind.toStdString() << ": a hidden field is never written down";
    // Dismissed again with A's text in them, this time by a sign-out; then B signs in.
    endSession([&] { runTask(client.auth().signOut()); });

    const QString b = signIn("b@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == b; }, 5000));
    // Compares whole maps, so a kind too many, a kind too few or a single differing field fails.
    // It also runs in the harder case, after A's texts were on screen a second time.
    EXPECT_EQ(openAll(), untouched) << "B is shown nothing A typed";
    endSession([&] { runTask(client.auth().signOut()); });
    runTask(scope.cleanupBeforeExit());
}

// An account's clean-up of its old chat images is its session's: one armed for A never runs once B
// is signed in, and B's runs for B.
TEST_F(AuthScopeTest, AnAccountsImageCleanUpRunsOnlyForItWhileItIsSignedIn)
{
    // Puts time in the test's hands. It is made before the scope, so that the clean-up timer armed
    // at sign-in is under its control and the ten-minute delay need not pass for real.
    ManualTimers time;
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    // Makes a chat image last modified 40 days ago, old enough for the clean-up to remove.
    auto oldImage = [](const QString& user) {
        const QString path = chatImagesRoot(user) + QStringLiteral("/c1/old.png");
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("png");
        // The bytes must be on disk before the time is set, because writing them out afterwards
        // would make the file new again. The file stays open, as setFileTime needs it to be.
        f.flush();
        f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-40), QFileDevice::FileModificationTime);
        return path;
    };
    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == a; }, 5000));
    // A's clean-up has been armed by its sign-in, but the clock does not move before the sign-out,
    // so it has not run.
    const QString aImage = oldImage(a);
    StateContainer* before = &scope.container();
    runTask(client.auth().signOut());
    ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
    runTask(awaitShared(scope.idle()));

    const QString b = signIn("b@example.test");
    ASSERT_TRUE(waitUntil([&] { return signedInAccount(scope.container()) == b; }, 5000));
    const QString bImage = oldImage(b);
    // The whole delay passes in one step, 600,000 ms. No time passed between the two sign-ins, so
    // a clean-up still armed for A would fall due in this same step.
    time.advanceMs(AuthScope::kChatImageCleanupDelayMs);
    // B's image going proves that the timer fired and the clean-up did its work. Only after that
    // does A's image still being there mean anything.
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(bImage); }, 5000)) << "B's own clean-up ran";
    EXPECT_TRUE(QFileInfo::exists(aImage)) << "nothing of A's is touched while B is signed in";
    runTask(scope.cleanupBeforeExit());
}

// What an account typed and left unsent is its own: back after signing out and in again, and
// never shown to the account signed in between.
TEST_F(AuthScopeTest, AnAccountsDraftsComeBackAtItsNextSignInAndNowhereElse)
{
    AuthScope scope({.client = &client, .admission = &admission, .databaseCloseWaitMs = 3000});
    auto currentId = [&] { return scope.container().read(currentUserIdProvider).value(); };
    // Both accounts look under the same conversation id, c1, so a difference in what they see
    // comes from the account alone.
    auto draft = [&] { return scope.container().read(composerDraftProvider(QStringLiteral("c1")))->value(); };
    // Signs out, waits for the new container and the end of the replacement, then signs the next
    // account in and waits until it is the current one. A draft read after this comes from that
    // account's state.
    const auto switchTo = [&](const char* email) {
        StateContainer* before = &scope.container();
        runTask(client.auth().signOut());
        ASSERT_TRUE(waitUntil([&] { return &scope.container() != before; }, 5000));
        runTask(awaitShared(scope.idle()));
        const QString id = signIn(email);
        ASSERT_TRUE(waitUntil([&] { return currentId() == id; }, 5000));
    };
    const QString a = signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return currentId() == a; }, 5000));
    // The sign-out follows at once, with no pause for a delayed save, so ending the session must
    // itself keep the draft.
    scope.container().read(composerDraftProvider(QStringLiteral("c1")))->set(QStringLiteral("half typed"));
    switchTo("b@example.test");
    // An empty and a null QString compare equal, so this holds whichever of the two an untouched
    // draft gives.
    EXPECT_EQ(draft(), QString());
    switchTo("a@example.test");
    EXPECT_EQ(draft(), QStringLiteral("half typed"));
    runTask(scope.cleanupBeforeExit());
}

TEST_F(AuthScopeTest, AnAccountHeldElsewhereIsNeverGivenOut)
{
    // Taken from the fixture's list, because the lease has to be held before the account signs in.
    const QString a = ids[0];
    // Another instance of this machine holds the account.
    std::unique_ptr<UidLease> elsewhere = UidLease::tryAcquire(a);
    // The lease refuses a second holder even within one process, so holding it here is enough to
    // play the other instance. It is kept to the end of the test.
    ASSERT_NE(elsewhere, nullptr);

    QWidget window;
    window.resize(800, 600);
    window.show();
    bool quit = false;
    // Made before the sign-in, so that it is listening when admission reports the conflict. Its
    // quit function only sets a flag, which lets the test see the request without ending the
    // process.
    AdmissionFailureListener listener(&admission, &window, [&] { quit = true; });
    AuthScope scope({.client = &client, .admission = &admission});

    signIn("a@example.test");
    ASSERT_TRUE(waitUntil([&] { return listener.dialog() != nullptr; }, 5000));
    EXPECT_EQ(admission.snapshot().status, DesktopAdmissionStatus::conflict);
    // The backend accepted the password and there was a session, yet the scope must not have taken
    // the account up: no current user and no database.
    EXPECT_EQ(scope.container().read(currentUserIdProvider).value(), std::nullopt);
    EXPECT_EQ(scope.container().read(localDatabaseProvider), nullptr);
    // The dialog and the sign-out are separate results of the conflict, so this one has a wait of
    // its own.
    EXPECT_TRUE(waitUntil([&] { return !client.auth().session(); }, 5000)) << "the session is signed out";

    QStringList texts;
    for (auto* label : listener.dialog()->findChildren<QLabel*>())
        texts << label->text();
    EXPECT_TRUE(texts.contains(QStringLiteral("Sign-in failed"))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(DesktopSessionAdmissionCoordinator::conflictMessage)) << texts.join('|').toStdString();
    // The dialog offers exactly one way on, and clicking it asks for the quit straight away.
    auto buttons = listener.dialog()->findChildren<AppActionButton*>();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Confirm and sign out"));
    buttons[0]->click();
    EXPECT_TRUE(quit);
}

// Needs no account or backend, and so runs outside the fixture with a temporary root of its own.
TEST(LocalDatabaseTrackedClose, WaitsForEveryCloseAndNeverFails)
{
    test::TempAppRoot root;
    auto first = std::shared_ptr<LocalDatabase>(LocalDatabase::forUser(QStringLiteral("u1")));
    auto second = std::shared_ptr<LocalDatabase>(LocalDatabase::forUser(QStringLiteral("u2")));
    // The writes make sure that both databases are really open, so that their closes have
    // something to do.
    runTask(first->keyValues().writeKv(QStringLiteral("u1"), QStringLiteral("k"), QStringLiteral("v")));
    runTask(second->keyValues().writeKv(QStringLiteral("u2"), QStringLiteral("k"), QStringLiteral("v")));
    // Weak pointers watch the databases without keeping them alive. The strong references are
    // moved into the closes below, so expired() shows that the closes have finished with them and
    // let them go.
    std::weak_ptr<LocalDatabase> firstAlive = first, secondAlive = second;

    closeLocalDatabaseTracked(std::move(first));
    closeLocalDatabaseTracked(std::move(second));
    // The future is asked for after both closes were handed over, so it covers the two of them.
    runTask(awaitShared(pendingLocalDatabaseClose()));
    EXPECT_TRUE(firstAlive.expired());
    EXPECT_TRUE(secondAlive.expired()) << "the chain waited for both closes";

    // A database whose file cannot be opened fails its close quietly.
    const QString blocked = root.path() + QStringLiteral("/not-a-folder");
    // An ordinary file now stands where the database path needs a folder, so local.db cannot be
    // created beneath it.
    QFile f(blocked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    auto broken = std::make_shared<LocalDatabase>(blocked + QStringLiteral("/local.db"));
    // Shows that this database cannot open, so that the close below is truly one of a broken
    // database.
    EXPECT_ANY_THROW(runTask(broken->ensureOpen()));
    closeLocalDatabaseTracked(std::move(broken));
    // The failure stays inside the close: whoever waits on the shared future, such as a later
    // sign-out, is not handed an exception for it.
    EXPECT_NO_THROW(runTask(awaitShared(pendingLocalDatabaseClose())));
}

} // namespace

namespace {

// A cap that an older version kept on the device moves into the user's settings at sign-in,
// and leaves the device only once the settings hold it.
TEST_F(AuthScopeTest, SigningInMovesTheDevicesOldPreferencesIntoTheUsersSettings)
{
    const QString key = QString::fromLatin1(UserSettingsMigrator::kImageCacheEntryCapKey);
    // Written before there is a scope, as it would be found on a device used before. The 350 is
    // then followed from here into the loaded settings and on to the backend's row.
    appPreferences().setInt(key, 350);
    AuthScope scope({.client = &client, .admission = &admission});
    signIn("a@example.test");
    // The preference is removed only after the settings hold its value, so its absence is the sign
    // that the move is complete. The settings can then be read without another wait.
    ASSERT_TRUE(waitUntil([&] { return !appPreferences().contains(key); }, 10000)) << "the preference went";
    const auto& settings = scope.container().read(userSettingsProvider).value();
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->ui.imageCacheMaxEntries, 350);

    // Stored with the user, not only in this device's memory.
    BackendClient other(BackendConfig{server.backend->url(), server.backend->anonKey()});
    // A separate client shares no settings in memory with the scope, so what it reads can only
    // have come from the backend.
    runTask(other.auth().signInWithPassword(QStringLiteral("a@example.test"), QStringLiteral("password-1")));
    BackendQuery query = other.from(QStringLiteral("profiles"));
    query.select(QStringLiteral("user_settings"));
    const Json rows = runTask(query.execute());
    // indexOf gives -1 when the text is not found, so anything else means the stored row contains
    // 350.
    EXPECT_NE(toJsonText(rows).indexOf(QStringLiteral("350")), -1) << toJsonText(rows).toStdString();
}

} // namespace
