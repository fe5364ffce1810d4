/*
 * Runs the application twice in one process against the same test backend and account, to check
 * that the window layout outlives a restart. The first run opens the coding panel, hides the chat
 * and waits until both are in the user's layout file; the second builds a new window and
 * application, which must restore that state, then closes the panel. The runs are linked by the
 * temporary root, the backend, the environment variables and the width noted before the panel
 * opened.
 */
#include "main.h"

#include "app/app_layout_manager.h"
#include "app/app_layout_model.h"
#include "app/app_quit.h"
#include "app/auth_scope.h"
#include "app/login/login_page.h"
#include "app/main_page/main_page.h"
#include "app/qv_app.h"
#include "app/state/auth/auth_providers.h"
#include "app/router/app_router.h"
#include "app/components/app_text_field.h"
#include "app/state/app_language.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/state/state_container.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "test_paths.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tests/e2e/main_window_support.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/json.h"

#include <QtCore/QDir>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

#include <optional>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// Grabbing renders the widget itself, so this works offscreen too. The result of the save is
// ignored: an unwritable picture does not fail the test.
void screenshot(QWidget* w, const QString& name)
{
    // One folder per platform: offscreen in the suite, xcb under Xvfb.
    const QString dir = (tallisk::test::binaryDir() + QStringLiteral("/screenshots/main_window/")) + QGuiApplication::platformName();
    QDir().mkpath(dir);
    w->grab().save(dir + QLatin1Char('/') + name);
}

// The coding panel fills the screen the first time it opens, and after a restart the window
// comes back as it was left.
TEST(MainWindow, TheLayoutFillsTheScreenOnceAndComesBackAfterARestart)
{
    // Declared first, so it is destroyed last, after the backend and both applications.
    test::TempAppRoot root;
    localbackend::TestBackend server;
    QString userId;
    {
        // The account is made through a separate client, gone before the application starts. The
        // id is read before signing out and later locates the layout file.
        BackendClient signup(BackendConfig{server.backend->url(), server.backend->anonKey()});
        test::runTask(signup.auth().signUp(QStringLiteral("layout@example.test"), QStringLiteral("password-1")));
        userId = signup.auth().session()->userId();
        test::runTask(signup.auth().signOut());
    }
    qputenv("TALLISK_BACKEND_URL", server.backend->url().toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", server.backend->anonKey().toUtf8());
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    QString layoutFile;
    int chatAloneWidth = 0;
    {
        QMainWindow window;
        // Declared after the window it refers to, so it is destroyed before it.
        AppMain app({QStringLiteral("tallisk")}, window);
        MainPage* page = test::reachMainPage(app, QStringLiteral("layout@example.test"), QStringLiteral("password-1"));
        ASSERT_NE(page, nullptr);
        test::runTask(AppLanguageStore::update(QStringLiteral("en_US")));
        StateContainer& container = app.authScope()->container();
        layoutFile = FileToolsSandbox::uiStatePath(userId);
        screenshot(&window, QStringLiteral("1-main-page.png"));

        // Must be read before the toggle, which widens the window to the screen.
        chatAloneWidth = window.width();
        test::runTask(AppLayoutManager::toggleCodingWorkspace(container));
        EXPECT_TRUE(waitUntil([&] { return window.size() == screen; }, 5000, 0))
            << window.width() << "x" << window.height() << " on " << screen.width() << "x" << screen.height();
        EXPECT_TRUE(waitUntil([&] { return page->codingPanelBuilt(); }, 2000, 0));
        screenshot(&window, QStringLiteral("2-coding-panel-first-open.png"));

        test::runTask(AppLayoutManager::toggleChatHidden(container));
        // A missing file counts as not yet. So does one written between the two toggles: it has
        // panelOpen true but chatHidden false. An assertion, since the second run has nothing to
        // restore without this state.
        ASSERT_TRUE(waitUntil([&] {
            const std::optional<QByteArray> bytes = readFileBytes(layoutFile);
            const auto stored = bytes ? AppLayoutSnapshot::fromJson(parseJson(*bytes)) : std::nullopt;
            return stored && stored->panelOpen && stored->chatHidden && stored->hasStored;
        }, 5000, 0));
        screenshot(&window, QStringLiteral("3-chat-hidden.png"));
        EXPECT_TRUE(test::quitByClosing(app, window));
    }

    // A restart in the same process: a new window and application, which find the file and
    // put the window back as it was left.
    {
        QMainWindow window;
        // A starting size unlike the full screen, so the size check below shows that the restore
        // resized the window.
        window.resize(700, 500);
        AppMain app({QStringLiteral("tallisk")}, window);
        MainPage* page = test::reachMainPage(app, QStringLiteral("layout@example.test"), QStringLiteral("password-1"));
        ASSERT_NE(page, nullptr);
        // Taken again from the new application; the first run's container went with its own.
        StateContainer& container = app.authScope()->container();
        EXPECT_TRUE(waitUntil([&] {
            const AppLayoutSnapshot& back = container.read(appLayoutSnapshotProvider).value();
            return back.panelOpen && back.chatHidden;
        }, 5000, 0));
        EXPECT_TRUE(waitUntil([&] { return window.size() == screen; }, 5000, 0)) << window.width() << "x" << window.height();
        EXPECT_TRUE(waitUntil([&] { return page->codingPanelBuilt(); }, 2000, 0));
        screenshot(&window, QStringLiteral("4-after-restart.png"));

        // Closing gives the window back the width it had before the workspace first opened, kept
        // over the restart (at least the window's minimum of 400).
        test::runTask(AppLayoutManager::toggleCodingWorkspace(container));
        // On a 1280-wide screen, a noted width of 1000 stays 1000, 1500 becomes 1280 and 300
        // becomes 400.
        const int before = std::max(400, std::min(chatAloneWidth, screen.width()));
        EXPECT_TRUE(waitUntil([&] { return window.width() == before; }, 5000, 0)) << window.width() << " for " << chatAloneWidth;
        EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("codingPanel"))->isVisible());
        screenshot(&window, QStringLiteral("5-panel-closed.png"));

        EXPECT_TRUE(test::quitByClosing(app, window));
    }
    // Clears the stored close behaviour and language and the backend variables, so later tests in
    // this process do not inherit them.
    test::forgetAppRun();
}

} // namespace
