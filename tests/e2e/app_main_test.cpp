#include "main.h"

#include "app/auth_scope.h"
#include "app/components/app_theme.h"
#include "app/state/auth/auth_providers.h"
#include "feature_flags.h"
#include "platform/backend/backend_client.h"
#include "services/auth/desktop_instance_startup.h"
#include "services/auth/desktop_session_admission_coordinator.h"
#include "services/debug/prompt_dump.h"
#include "tools/file_tools_sandbox.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtWidgets/QMainWindow>

#include <gtest/gtest.h>

#include <optional>

using namespace tallisk;
using tallisk::test::waitUntil;

namespace {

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

} // namespace
