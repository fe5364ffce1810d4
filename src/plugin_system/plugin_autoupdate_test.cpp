/*
 * Checks how updated plugin ids are handed over and that a run with nothing to update stays quiet.
 * The callback state lasts for the whole process, so each test uninstalls what it installed. The
 * second test swaps Qt's message handler during its runs and inspects the lines collected in
 * captured.
 */
#include "plugin_system/plugin_autoupdate.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QtGlobal>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {
QStringList captured;
void captureMessages(QtMsgType, const QMessageLogContext& context, const QString& message)
{
    // Only the auto-update category is kept, so log lines from elsewhere cannot disturb the
    // checks.
    if (QByteArray(context.category) == "tallisk.plugins.autoupdate")
        captured << message;
}
} // namespace

TEST(PluginAutoUpdate, UpdatesWaitForACallbackAndGoOnlyToTheInstalledOne)
{
    std::vector<QStringList> first;
    std::vector<QStringList> second;
    // Finished before anyone listens: kept, then delivered once at registration.
    reportPluginsAutoUpdated({QStringLiteral("表格@official")});
    // An empty report must leave the kept ids alone; otherwise the registration below would have
    // nothing to deliver.
    reportPluginsAutoUpdated({});
    auto stopFirst = onPluginsAutoUpdated([&](const QStringList& ids) { first.push_back(ids); });
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], QStringList{QStringLiteral("表格@official")});

    auto stopSecond = onPluginsAutoUpdated([&](const QStringList& ids) { second.push_back(ids); });
    reportPluginsAutoUpdated({QStringLiteral("a@m"), QStringLiteral("b@m")});
    EXPECT_EQ(first.size(), 1u) << "a replaced callback hears nothing more";
    ASSERT_EQ(second.size(), 1u);

    // The old registration's handle does not remove the newer callback.
    stopFirst();
    reportPluginsAutoUpdated({QStringLiteral("c@m")});
    EXPECT_EQ(second.size(), 2u);
    stopSecond();
    // Shows that stopSecond took effect: second stays at 2 and the id waits for the next callback.
    reportPluginsAutoUpdated({QStringLiteral("d@m")});
    EXPECT_EQ(second.size(), 2u);
    // What arrived while nobody listened goes to the next callback.
    std::vector<QStringList> third;
    auto stopThird = onPluginsAutoUpdated([&](const QStringList& ids) { third.push_back(ids); });
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0], QStringList{QStringLiteral("d@m")});
    // The kept list is now empty and no callback is installed, so a later test in this process
    // starts with nothing waiting.
    stopThird();
}

TEST(PluginAutoUpdate, TheRunUpdatesNothingWithoutAutoUpdatingMarketplaces)
{
    tallisk::test::TempAppRoot root;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    std::vector<QStringList> delivered;
    auto stop = onPluginsAutoUpdated([&](const QStringList& ids) { delivered.push_back(ids); });
    const QtMessageHandler previous = qInstallMessageHandler(captureMessages);
    captured.clear();
    runTask(autoUpdateMarketplacesAndPluginsInBackground(QStringLiteral("u1"), false, std::nullopt));
    EXPECT_TRUE(captured.isEmpty());
    // No known marketplace updates itself: nothing is refreshed, delivered or logged.
    runTask(autoUpdateMarketplacesAndPluginsInBackground(QStringLiteral("u1"), true, QStringLiteral("/tmp/项目")));
    // Put back before the checks, so messages logged from here on go to the earlier handler.
    qInstallMessageHandler(previous);
    // Any line that was logged must not contain the user's id.
    for (const QString& line : captured)
        EXPECT_FALSE(line.contains(QLatin1String("u1"))) << line.toStdString();
    EXPECT_TRUE(delivered.empty());
    stop();
}
