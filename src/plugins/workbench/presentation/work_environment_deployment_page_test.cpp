/*
 * Tests the deployment page against real managers working in temporary folders. The catalogue is
 * altered to make an installer present or absent, and a deployment is either failed on purpose or
 * simulated through the manager's test hooks. Expectations compare shown texts in Chinese and
 * English, so the tests also cover the rebuild after a language switch. Because each rebuild
 * replaces the widgets, labels and buttons are fetched anew for every check.
 */
#include "plugins/workbench/presentation/work_environment_deployment_page.h"

#include "app/components/test_shown_texts.h"
#include "app/components/app_action_button.h"
#include "services/work_environment/work_environment_manager.h"
#include "tests/support/async_test.h"
#include "utils/files/atomic_file.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>
#include <QtWidgets/QLabel>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace work_env_page_test {

TEST(WorkEnvironmentPage, ReadyTextCountsTheReadyComponents)
{
    EXPECT_EQ(workEnvironmentReadyText(15, 17), QStringLiteral("15 / 17 components available"));
    // From here on the same call is expected to answer in Chinese; the equal counts below drop the
    // ready number.
    const auto chinese = test::chineseUntilDone();
    EXPECT_EQ(workEnvironmentReadyText(15, 17), QString::fromUtf8("15 / 17 个组件可用"));
    EXPECT_EQ(workEnvironmentReadyText(17, 17), QString::fromUtf8("17 个组件可用"));
}

// An installer for this system, whatever the build pins for the one the tests run on.
void withInstaller(WorkEnvironmentManager& manager)
{
    WorkEnvironmentCatalogue c = manager.catalogue();
    // An empty hash makes canDeploy() false, as the next test asserts, so the page needs a filled
    // one and a source to offer its button. No test here starts a download with these values,
    // since none deploys after this call.
    c.micromamba.sha256 = QString(64, QLatin1Char('0'));
    c.micromamba.sources = {WorkEnvironmentSource{}};
    manager.setCatalogue(c);
}

// Without an installer for the system the page offers neither Install nor Retry: either would fail.
TEST(WorkEnvironmentPage, WithoutAnInstallerForTheSystemNothingIsOffered)
{
    const auto chinese = test::chineseUntilDone();
    QTemporaryDir dir;
    WorkEnvironmentManager manager(dir.path());
    WorkEnvironmentCatalogue c = manager.catalogue();
    c.micromamba.sha256.clear();
    manager.setCatalogue(c);
    ASSERT_FALSE(manager.canDeploy());
    WorkEnvironmentDeploymentPage page(manager);
    page.resize(480, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Unavailability is no stage of its own: the stage stays notInstalled and only the title, text
    // and button differ.
    EXPECT_EQ(page.stage(), WorkEnvironmentStage::notInstalled);
    EXPECT_EQ(page.titleLabel()->text(), QString::fromUtf8("此系统上无法使用工作环境"));
    EXPECT_EQ(page.findChild<AppActionButton*>(QStringLiteral("primary")), nullptr);
}

// A failure reads in the interface language of the moment it is shown: after a switch, and on a
// new manager and page over the same folder (a restart); a reason an older version stored
// already worded reads as it was stored.
TEST(WorkEnvironmentPage, AFailureReadsInTheCurrentLanguageAfterASwitchAndARestart)
{
    const auto chinese = test::chineseUntilDone();
    QTemporaryDir dir;
    // The lambda ends the life of the first manager and page before the folder is opened again,
    // which makes the later part a true restart. It hands out the platform name that the expected
    // reasons contain.
    const QString platform = [&] {
        WorkEnvironmentManager manager(dir.path());
        WorkEnvironmentCatalogue c = manager.catalogue();
        c.micromamba.sha256.clear();
        manager.setCatalogue(c);
        // With the hash cleared the deployment ends in a failure whose reason stays on the
        // manager.
        runTask(manager.deploy(), 10000);
        EXPECT_EQ(manager.status(), QString::fromUtf8("部署失败"));
        EXPECT_EQ(manager.error(), QString::fromUtf8("没有适合 %1 的环境安装器").arg(c.platform));
        // An installer again, so the page offers a retry beside the reason.
        withInstaller(manager);
        WorkEnvironmentDeploymentPage page(manager);
        page.resize(480, 720);
        page.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&page));
        EXPECT_EQ(page.textLabel()->text(), QString::fromUtf8("没有适合 %1 的环境安装器").arg(c.platform));
        // Nothing is deployed or loaded again, so the new wording can only come from the stored
        // reason being put into words afresh.
        I18n::setLocale(QString::fromLatin1(I18n::english));
        EXPECT_TRUE(waitUntil([&] { return page.textLabel()->text() == QStringLiteral("No environment installer fits ") + c.platform; }, 5000))
            << page.textLabel()->text().toStdString();
        EXPECT_EQ(page.titleLabel()->text(), QStringLiteral("Deployment failed"));
        return c.platform;
    }();
    for (const char* locale : {I18n::english, I18n::chinese}) {
        I18n::setLocale(QString::fromLatin1(locale));
        WorkEnvironmentManager again(dir.path());
        withInstaller(again);
        // Loads the state that the failed deployment left in the folder.
        runTask(awaitShared(again.initialize()), 10000);
        WorkEnvironmentDeploymentPage page(again);
        page.resize(480, 720);
        page.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
        const QString reason = locale == I18n::english ? QStringLiteral("No environment installer fits ") + platform : QString::fromUtf8("没有适合 %1 的环境安装器").arg(platform);
        EXPECT_EQ(again.error(), reason) << locale;
        EXPECT_TRUE(waitUntil([&] { return page.textLabel()->text() == reason; }, 5000)) << locale << " " << page.textLabel()->text().toStdString();
    }

    // An older state kept the sentence already worded, under "error" alone.
    ASSERT_TRUE(writeFileAtomically(dir.filePath(QStringLiteral("state.json")), QByteArray(R"({"prompted":true,"enabled":false,"revision":1,"error":"没有适合 x 的环境安装器"})")).ok);
    // English is set while the stored sentence is Chinese, so an unchanged text shows that it was
    // not worded anew.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    WorkEnvironmentManager older(dir.path());
    runTask(awaitShared(older.initialize()), 10000);
    EXPECT_EQ(older.error(), QString::fromUtf8("没有适合 x 的环境安装器"));
}

TEST(WorkEnvironmentPage, DecliningTheFirstPromptAsksOnceAndInstallingShowsDetails)
{
    const auto chinese = test::chineseUntilDone();
    QTemporaryDir dir;
    WorkEnvironmentManager manager(dir.path());
    withInstaller(manager);
    WorkEnvironmentDeploymentPage page(manager);
    int asked = 0;
    // Stands in for the dialog and declines. It counts through a reference, so asked has to
    // outlive the calls.
    page.prompt = [&](QWidget*) -> Task<bool> {
        ++asked;
        co_return false;
    };
    page.resize(480, 720);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.stage(), WorkEnvironmentStage::notInstalled);
    EXPECT_EQ(page.titleLabel()->text(), QString::fromUtf8("未部署"));
    // The refusal returns before deploy(), yet the manager is already marked as prompted.
    runTask(page.install(), 10000);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(manager.prompted());
    EXPECT_EQ(page.stage(), WorkEnvironmentStage::notInstalled);

    // While a deployment runs: the status as title, details open, "准备中" without progress.
    manager.beginDeploymentForTests();
    manager.log(QStringLiteral("starting"));
    // stage() reads the manager directly and changes at once, while progressLabel() exists only
    // after the page has rebuilt, so both are awaited.
    ASSERT_TRUE(waitUntil([&] { return page.stage() == WorkEnvironmentStage::installing && page.progressLabel(); }, 5000));
    // The wording applies only without a progress value; otherwise the label shows a percentage.
    if (!manager.progress())
        EXPECT_EQ(page.progressLabel()->text(), QString::fromUtf8("准备中"));
    EXPECT_TRUE(page.detailsShown());
    EXPECT_EQ(page.textLabel()->text(), QString::fromUtf8("可以离开本页，安装会在后台继续。"));
    EXPECT_EQ(page.findChild<AppActionButton*>(QStringLiteral("primary"))->text(), QString::fromUtf8("取消安装"));
    // The same page follows the interface language.
    I18n::setLocale(QString::fromLatin1(I18n::english));
    // The button is looked up again because the language switch replaced it. There is no wait, so
    // the rebuild has to happen within setLocale().
    EXPECT_EQ(page.findChild<AppActionButton*>(QStringLiteral("primary"))->text(), QStringLiteral("Cancel installation"));
    EXPECT_EQ(page.textLabel()->text(), QStringLiteral("You can leave this page; the installation goes on in the background."));
    manager.endDeploymentForTests();
}

} // namespace work_env_page_test
