/*
 * Runs the whole application in one window against a local backend and follows one account through
 * sign-in, panel shortcuts, sign-out, a second sign-in, routing commands and quit. The account is
 * created and the backend's address put in the environment before AppMain is built. Signing out
 * replaces the container and the chrome, so the helpers look both up through the application or
 * window at each call instead of keeping them. State that settles on the event loop is polled with
 * a time limit.
 */
#include "main.h"

#include "app/app_layout_manager.h"
#include "app/app_layout_model.h"
#include "app/app_quit.h"
#include "app/auth_scope.h"
#include "app/main_page/main_page.h"
#include "app/menu/app_menu_model.h"
#include "app/menu/app_window_menu_bar.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/app_language.h"
#include "app/state/settings_providers.h"
#include "keybindings/app_command.h"
#include "keybindings/app_keybinding_providers.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "tests/e2e/main_window_support.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/state/state_container.h"

#include <QtCore/QPointer>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

const QString kEmail = QStringLiteral("chrome@example.test");
const QString kPassword = QStringLiteral("password-1");

// Reads only the first fittedCount() nodes and relies on each of them having a submenu. A count of
// 0 gives an empty list.
QStringList topLabels(AppWindowMenuBar* bar)
{
    QStringList out;
    for (int i = 0; i < bar->fittedCount(); ++i)
        out << bar->nodes()[i].submenu()->label;
    return out;
}

AppWindowMenuBar* menuBarShowingMenus(QMainWindow& window)
{
    AppWindowMenuBar* bar = nullptr;
    waitUntil([&] {
        // Searched afresh on every pass, since the chrome may be rebuilt while this waits. The
        // null check comes first because topLabels dereferences the bar.
        bar = window.findChild<AppWindowMenuBar*>();
        return bar && topLabels(bar).contains(QStringLiteral("File")) && topLabels(bar).contains(QStringLiteral("View"));
    }, 5000, 0);
    return bar;
}

// Keys go to the window as a user types them, so the account's shortcut scope decides.
void press(QMainWindow& window, Qt::Key key, Qt::KeyboardModifiers mods)
{
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    // Activation can arrive late from the window system, and a key sent before it could miss the
    // window's shortcuts.
    waitUntil([&] { return window.isActiveWindow(); }, 2000, 0);
    // windowHandle() is null until the window has a native window, so the window must have been
    // shown before a press.
    QTest::keyClick(window.windowHandle(), key, mods);
}

const AppLayoutSnapshot& layoutOf(AppMain& app)
{
    // Goes through authScope() each time, so after a sign-out it reads the new container. Callers
    // take one field at once and should not hold the reference across a sign-out.
    return app.authScope()->container().read(appLayoutSnapshotProvider).value();
}

} // namespace

// The signed-in window draws its own title and menu bar; the workspace shortcuts move the real
// panels, and a sign-out and a new sign-in rebuild the chrome over the next account.
TEST(AppChrome, TheMenusAndPanelShortcutsWorkAcrossASignOut)
{
    // Declared first and so destroyed last: the temporary root outlives the backend and the
    // application.
    test::TempAppRoot root;
    localbackend::TestBackend server;
    {
        // A separate client creates the account and is gone before the application starts, which
        // then signs in to an account that already exists.
        BackendClient signup(BackendConfig{server.backend->url(), server.backend->anonKey()});
        test::runTask(signup.auth().signUp(kEmail, kPassword));
        test::runTask(signup.auth().signOut());
    }
    qputenv("TALLISK_BACKEND_URL", server.backend->url().toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", server.backend->anonKey().toUtf8());
    {
        // Declared before app, which is given a reference to it, so the window is destroyed after
        // the application.
        QMainWindow window;
        AppMain app({QStringLiteral("tallisk")}, window);
        MainPage* page = test::reachMainPage(app, kEmail, kPassword);
        ASSERT_NE(page, nullptr);
        // The account's settings bring their own language once loaded; English is chosen after,
        // as on the settings page, which also drops the account's language still on its way.
        ASSERT_TRUE(waitUntil([&] { return app.authScope()->container().read(userSettingsProvider).value().has_value(); }, 10000, 0));
        test::runTask(app.authScope()->container().read(appLanguageProvider).update(QStringLiteral("en_US")));
        ASSERT_NE(app.rootView()->chrome(), nullptr);
        EXPECT_TRUE(window.windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(window.isVisible());
        AppWindowMenuBar* bar = menuBarShowingMenus(window);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(topLabels(bar).first(), QStringLiteral("File"));
        EXPECT_TRUE(app.authScope()->container().read(appContextKeysProvider).value().isSignedIn);

        // The explorer shortcut needs the workspace open: first it does nothing.
        press(window, Qt::Key_B, Qt::ControlModifier);
        // A press that should do nothing gives no change to wait for, so a fixed 100 ms leaves a
        // wrong reaction time to show.
        QTest::qWait(100);
        EXPECT_FALSE(layoutOf(app).explorerHidden);
        press(window, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
        ASSERT_TRUE(waitUntil([&] { return layoutOf(app).panelOpen; }, 10000, 0));
        EXPECT_TRUE(waitUntil([&] { return page->codingPanelBuilt(); }, 10000, 0));
        // The layout, the built panel and this context key are waited for one by one. The explorer
        // shortcut is pressed again only after the key reports the workspace open.
        EXPECT_TRUE(waitUntil([&] { return app.authScope()->container().read(appContextKeysProvider).value().codingWorkspaceOpen; }, 10000, 0));
        press(window, Qt::Key_B, Qt::ControlModifier);
        EXPECT_TRUE(waitUntil([&] { return layoutOf(app).explorerHidden; }, 10000, 0));
        // Read without a wait: the context key has to agree as soon as the layout reports the
        // explorer hidden.
        EXPECT_FALSE(app.authScope()->container().read(appContextKeysProvider).value().explorerVisible);
        // The same chord now closes what it opened. The press after the second sign-in expects to
        // open the panel, so it needs to start from closed.
        press(window, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_TRUE(waitUntil([&] { return !layoutOf(app).panelOpen; }, 10000, 0));

        // Sign-out: a new container, a new chrome, the same shown main window.
        QPointer<QWidget> firstChrome = app.rootView()->chrome();
        // Must be set before the sign-out: a null pointer here would let the wait for its deletion
        // pass at once.
        ASSERT_TRUE(firstChrome);
        test::runTask(app.backend()->auth().signOut());
        // A QPointer turns null only when its object is destroyed, so this waits for the old
        // chrome to be deleted, not merely hidden.
        ASSERT_TRUE(waitUntil([&] { return !firstChrome; }, 10000, 0));
        ASSERT_TRUE(waitUntil([&] { return app.rootView()->router()->location() == QLatin1String("/login"); }, 10000, 0));
        EXPECT_TRUE(window.isVisible());
        ASSERT_NE(app.rootView()->chrome(), nullptr);
        ASSERT_NE(menuBarShowingMenus(window), nullptr);
        EXPECT_FALSE(app.authScope()->container().read(appContextKeysProvider).value().isSignedIn);

        // The page is fetched again, as the earlier pointer belongs to the first sign-in's window
        // content.
        page = test::signInToMainPage(app, kEmail, kPassword);
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(waitUntil([&] { return app.authScope()->container().read(appContextKeysProvider).value().isSignedIn; }, 10000, 0));
        ASSERT_NE(menuBarShowingMenus(window), nullptr);
        press(window, Qt::Key_B, Qt::ControlModifier | Qt::ShiftModifier);
        EXPECT_TRUE(waitUntil([&] { return layoutOf(app).panelOpen; }, 10000, 0));

        // Conversation ids from outside open their conversation and never another route.
        AppRouter* router = app.rootView()->router();
        // Placed after "/c/" unchecked, these ids would give "/c/../settings", which climbs to
        // another route, and "/c/x?tab=1", which adds a query. Both have to leave the location at
        // "/".
        AppCommandRunner::run(QStringLiteral("app.openConversation"), Json("../settings"));
        AppCommandRunner::run(QStringLiteral("app.openConversation"), Json("x?tab=1"));
        QTest::qWait(100);
        EXPECT_EQ(router->location(), QStringLiteral("/"));
        AppCommandRunner::run(QStringLiteral("app.openConversation"), Json("conv-1"));
        EXPECT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/c/conv-1"); }, 10000, 0)) << router->location().toStdString();
        AppCommandRunner::run(QStringLiteral("app.newChat"));
        EXPECT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 10000, 0)) << router->location().toStdString();

        // EXPECT rather than ASSERT, so a failed quit still reaches forgetAppRun after the block
        // has destroyed the application and window.
        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    test::forgetAppRun();
}
