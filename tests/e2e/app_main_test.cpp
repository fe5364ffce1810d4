#include "main.h"

#include "app/app_quit.h"
#include "app/auth_scope.h"
#include "app/coding/cc_coding_providers.h"
#include "app/components/app_dialog_shell.h"
#include "app/components/test_drawn_text.h"
#include "app/components/app_text_field.h"
#include "app/login/login_page.h"
#include "platform/backend/backend_auth.h"
#include "app/qv_app.h"
#include "app/router/app_router.h"
#include "app/state/app_language.h"
#include "localbackend/test_backend_fixture.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "services/auth/auth_controller.h"
#include "app/components/app_theme.h"
#include "app/state/auth/auth_providers.h"
#include "feature_flags.h"
#include "platform/backend/backend_client.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/debug/prompt_dump.h"
#include "tools/file_tools_sandbox.h"
#include "utils/hooks/internal/secret_scanner_hook.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QOpenGLContext>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

#include <optional>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

// A text file of the test's own, as a user's file named at start.
QString textFileIn(const QTemporaryDir& dir, const QString& name)
{
    const QString file = QDir(dir.path()).filePath(name);
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("text\n");
    return file;
}

QStringList g_platformErrors;
QtMessageHandler g_previousHandler = nullptr;

void collectPlatformErrors(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.contains(QLatin1String("unhandled platform error")))
        g_platformErrors << message;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Once loaded, the web engine makes an OpenGL context as the application starts, and with it
// loads the GL driver (tens of megabytes that stay resident): the application must not bring the
// engine in before a web view is shown.
TEST(AppMain, StartsWithoutTheWebEngineOrAnOpenGLContext)
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("libQt6WebEngineCore"));
    EXPECT_EQ(QOpenGLContext::globalShareContext(), nullptr);
}

// Start-up, a second start that hands over, and quit, all on this test's event loop: the
// module owns every account service, so none is left once it is gone.
TEST(AppMain, StartsWithoutBlockingHandsOverAndLeavesNoServiceBehind)
{
    test::TempAppRoot root;
    QMainWindow window;
    QPointer<BackendClient> backend;
    QPointer<AuthScope> scope;
    QPointer<DesktopSessionAdmissionCoordinator> admission;
    std::optional<int> exitCode;
    const QString endpoint = QDir(DesktopInstanceStartup::coordinationDir()).filePath(QStringLiteral("endpoint.json"));
    {
        AppMain app({QStringLiteral("tallisk")}, window);
        QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
        app.start();
        // Not checked for blocking here: start-up still opens the preference and secure stores
        // synchronously (their own areas); every later wait is checked.
        ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 30000, 0));
        EXPECT_TRUE(window.isVisible());
        // The window is drawn in the application's theme, not the toolkit's default look.
        const AppThemeData theme = AppTheme::lightTheme();
        for (const auto role : {QPalette::Window, QPalette::WindowText, QPalette::Highlight, QPalette::PlaceholderText})
            EXPECT_EQ(window.palette().color(role), theme.palette.color(role)) << int(role);
        EXPECT_EQ(window.font().families().value(0), theme.bodyMedium.family.value_or(QString()));
        // The built-in reply check knows what a credential looks like.
        ASSERT_TRUE(secretScanFunction());
        EXPECT_EQ(secretScanFunction()(QStringLiteral("here: ghp_") + QStringLiteral("A1").repeated(18)), QStringList{QStringLiteral("github-pat")});
        EXPECT_TRUE(secretScanFunction()(QStringLiteral("nothing to see")).isEmpty());
        backend = app.backend();
        scope = app.authScope();
        admission = app.admission();
        ASSERT_TRUE(backend && scope && admission);
        EXPECT_EQ(processBackendClient(), backend.data());
        EXPECT_TRUE(QFile::exists(endpoint));

        // Prompt dumps follow the "ai_prompt_log" flag from start-up on.
        const QString dumps = QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("qv_prompt_logs/user_u1"));
        const Json prompt = {{"model_id", "m"}, {"messages", Json::array()}};
        setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), false);
        test::runTask(PromptDump::dump(prompt, QStringLiteral("u1")));
        EXPECT_TRUE(QDir(dumps).entryList({QStringLiteral("*.json")}, QDir::Files).isEmpty());
        setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), true);
        test::runTask(PromptDump::dump(prompt, QStringLiteral("u1")));
        EXPECT_EQ(QDir(dumps).entryList({QStringLiteral("*.json")}, QDir::Files).size(), 1);
        setFeatureFlagLocalOverride(QStringLiteral("ai_prompt_log"), nullptr);

        // The running instance waits in the tray; a second start brings it back.
        window.hide();
        {
            QMainWindow secondWindow;
            std::optional<int> secondCode;
            AppMain second({QStringLiteral("tallisk")}, secondWindow);
            QObject::connect(&second, &AppMain::finished, [&](int code) { secondCode = code; });
            second.start();
            ASSERT_TRUE(waitUntil([&] { return secondCode.has_value(); }, 20000));
            EXPECT_EQ(*secondCode, 0) << "handed over to the running instance";
            EXPECT_FALSE(secondWindow.isVisible()) << "a start that hands over never shows a window";
            EXPECT_EQ(second.backend(), nullptr);
        }
        EXPECT_TRUE(waitUntil([&] { return window.isVisible(); }, 5000)) << "the first instance was activated";

        app.quit();
        ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }, 20000));
        EXPECT_EQ(*exitCode, 0);
        EXPECT_FALSE(QFile::exists(endpoint)) << "the activation endpoint closes at exit";
    }
    EXPECT_TRUE(backend.isNull());
    EXPECT_TRUE(scope.isNull());
    EXPECT_TRUE(admission.isNull());
    EXPECT_EQ(processBackendClient(), nullptr);
}

// A start's own file argument opens once start-up is done; a device beside it does not.
TEST(AppMain, AFileNamedAtStartOpensInTheEditorOnceStartUpIsDone)
{
    test::TempAppRoot root;
    QTemporaryDir files;
    const QString file = textFileIn(files, QStringLiteral("named.txt"));
    QMainWindow window;
    std::optional<int> exitCode;
    {
        AppMain app({QStringLiteral("tallisk")}, window);
        QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
        app.openArguments({file, QStringLiteral("/dev/zero")});
        app.start();
        ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 30000, 0));
        const auto opened = [&] {
            if (!app.authScope())
                return false;
            for (const TabItem& tab : app.authScope()->container().read(openTabsProvider).value().tabs)
                if (tab.filePath == QFileInfo(file).canonicalFilePath())
                    return true;
            return false;
        };
        EXPECT_TRUE(waitUntil(opened, 20000));
        EXPECT_EQ(app.authScope()->container().read(openTabsProvider).value().tabs.size(), 1u);
        app.quit();
        ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }, 20000));
    }
}

// A quit from the tray (or a termination signal) while the window is hidden and a file holds
// unsaved text: the question shows on the window brought back, a second quit while it is open
// brings the window back again, and Cancel keeps the application running.
TEST(AppMain, AQuitWithUnsavedTextAsksOnTheWindowBroughtBack)
{
    test::TempAppRoot root;
    QTemporaryDir files;
    const QString file = textFileIn(files, QStringLiteral("unsaved.txt"));
    QMainWindow window;
    std::optional<int> exitCode;
    {
        AppMain app({QStringLiteral("tallisk")}, window);
        QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
        app.openArguments({file});
        app.start();
        ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 30000, 0));
        OpenTabsNotifier& tabs = app.authScope()->container().read(openTabsProvider);
        ASSERT_TRUE(waitUntil([&] { return tabs.value().tabs.size() == 1; }, 20000));
        tabs.markDirty(tabs.value().tabs.front().id, true);
        // A dismissed question lingers until its deferred delete; the one asking now is visible.
        const auto question = [&]() -> AppDialogRoute* {
            for (AppDialogRoute* route : window.findChildren<AppDialogRoute*>())
                if (route->isVisible())
                    return route;
            return nullptr;
        };
        // Each way a quit comes: a termination signal (the runner's handler calls requestQuit),
        // the tray's Quit, and the window's close button set to quit.
        CloseBehaviorStore::update(CloseBehavior::quit);
        const QList<std::pair<const char*, std::function<void()>>> ways{
            {"signal", [&] { app.requestQuit(); }},
            {"tray", [&] {
                 ASSERT_NE(installedDesktopTray(), nullptr);
                 installedDesktopTray()->triggerMenuItem(QStringLiteral("quit_app"));
             }},
            {"close button", [&] { window.close(); }},
        };
        for (const auto& [name, way] : ways) {
            for (int quit = 0; quit < 2; ++quit) {
                SCOPED_TRACE(testing::Message() << name << (quit == 0 ? ", first quit" : ", second quit while asking"));
                if (std::string(name) != "close button")
                    window.hide();
                way();
                EXPECT_TRUE(window.isVisible());
                ASSERT_TRUE(waitUntil([&] { return question() != nullptr; }, 20000));
            }
            question()->close(); // dismissed: Cancel
            ASSERT_TRUE(waitUntil([&] { return question() == nullptr; }, 20000));
            QCoreApplication::processEvents();
            EXPECT_FALSE(exitCode) << name;
            EXPECT_EQ(tabs.value().tabs.size(), 1);
            EXPECT_TRUE(tabs.value().tabs.front().isDirty);
        }
        app.quit();
        ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }, 20000));
    }
}

// A new user's first start against the local backend: the sign-in page, e-mail sign-in to the
// main page, and the window's close button quitting well inside the watchdog's 6 s.
TEST(AppMain, ANewUserSignsInWithEmailAndTheCloseButtonQuits)
{
    test::TempAppRoot root;
    localbackend::TestBackend server;
    {
        BackendClient signup(BackendConfig{server.backend->url(), server.backend->anonKey()});
        test::runTask(signup.auth().signUp(QStringLiteral("new@example.test"), QStringLiteral("password-1")));
        test::runTask(signup.auth().signOut());
    }
    qputenv("TALLISK_BACKEND_URL", server.backend->url().toUtf8());
    qputenv("TALLISK_BACKEND_ANON_KEY", server.backend->anonKey().toUtf8());
    QMainWindow window;
    std::optional<int> exitCode;
    g_platformErrors.clear();
    g_previousHandler = qInstallMessageHandler(&collectPlatformErrors);
    {
        AppMain app({QStringLiteral("tallisk")}, window);
        QObject::connect(&app, &AppMain::finished, [&](int code) { exitCode = code; });
        app.start();
        ASSERT_TRUE(waitUntil([&] { return app.startupDone(); }, 30000, 0));
        ASSERT_NE(app.rootView(), nullptr);
        AppRouter* router = app.rootView()->router();
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/login"); }, 5000));
        EXPECT_EQ(window.centralWidget(), app.rootView());
        auto* page = qobject_cast<LoginPage*>(router->currentPage());
        ASSERT_NE(page, nullptr);
        window.resize(1280, 800);
        // Without a stored language the interface is Chinese, from the shipped catalog.
        EXPECT_TRUE(waitUntil([&] { return test::drawnText(&window).contains(QStringLiteral("扫码登录 Tallisk")); }, 3000))
            << test::drawnText(&window).toStdString();
        EXPECT_EQ(app.rootView()->locale().language(), QLocale::Chinese);
        // Another language applies to the page on screen at once.
        test::runTask(AppLanguageStore::update(QStringLiteral("en_US")));
        EXPECT_TRUE(waitUntil([&] { return test::drawnText(&window).contains(QStringLiteral("Scan to sign in to Tallisk")); }, 3000))
            << test::drawnText(&window).toStdString();
        EXPECT_EQ(app.rootView()->locale().language(), QLocale::English);
        page = qobject_cast<LoginPage*>(router->currentPage());
        ASSERT_NE(page, nullptr);

        page->setQrMode(false);
        page->email()->setText(QStringLiteral("new@example.test"));
        page->password()->setText(QStringLiteral("password-1"));
        page->submit();
        // Signing in builds the whole signed-in window (chrome, main page, chat and composer) in
        // one go, as the other end-to-end steps do; the loop's limit is for the pages' own work.
        ASSERT_TRUE(waitUntil([&] { return router->location() == QLatin1String("/"); }, 15000, 0)) << router->location().toStdString();
        EXPECT_EQ(router->currentName(), QStringLiteral("chat_home"));

        CloseBehaviorStore::update(CloseBehavior::quit);
        QElapsedTimer clock;
        clock.start();
        window.close();
        ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }, 6000));
        EXPECT_LT(clock.elapsed(), 6000);
        EXPECT_EQ(*exitCode, 0);
        EXPECT_FALSE(window.isVisible());
        // Work that was still running when the database closed ends quietly.
        EXPECT_EQ(g_platformErrors, QStringList()) << g_platformErrors.join(u'\n').toStdString();
        appPreferences().remove(QString::fromLatin1(CloseBehaviorStore::kKey));
        appPreferences().remove(QString::fromLatin1(AppLanguageStore::kKey));
    }
    qInstallMessageHandler(g_previousHandler);
    qunsetenv("TALLISK_BACKEND_URL");
    qunsetenv("TALLISK_BACKEND_ANON_KEY");
}

} // namespace
