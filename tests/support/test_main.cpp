#include "platform/app_preferences.h"
#include "utils/settings/settings_layers.h"
#include "webview/webview_plugin.h"
#include "tests/support/temp_app_root.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

int main(int argc, char** argv)
{
    // Widget tests run headless; a test may still set its own platform before this.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    tallisk::scrubEngineStartup(argc, argv);
    QApplication app(argc, argv);
    // Qt loads its font database and the CJK fonts on the first text it lays out, once per
    // process; do it before any test, so the event-loop check measures the code under test.
    {
        QLabel warm(QStringLiteral("Tallisk 登录失败"));
        warm.grab();
    }
    // Nothing a test writes reaches the user's real folders or outlives the process: the
    // process-wide preference file is pinned inside this root before any test opens it.
    tallisk::test::TempAppRoot processRoot;
    tallisk::appPreferences();
    // Tests move the managed settings folder through the environment; the application cannot.
    tallisk::setManagedSettingsDirOverride([] { return qEnvironmentVariable("QV_MANAGED_SETTINGS_PATH"); });
    // Login shells read the profile of HOME; the developer's own (a version manager that rehashes
    // under a lock, say) made every shell test wait on the others and differs between machines.
    const QString home = QDir(processRoot.path()).filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    // CTest runs a suite per process: it counts as skipped only when every test in it skipped.
    const auto* unit = ::testing::UnitTest::GetInstance();
    if (failed == 0 && unit->skipped_test_count() > 0 && unit->successful_test_count() == 0)
        return 77;
    return failed;
}
