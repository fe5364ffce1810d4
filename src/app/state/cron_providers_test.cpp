#include "app/state/cron_providers.h"

#include "app/state/auth/auth_providers.h"
#include "services/cron_scheduler.h"
#include "services/cron_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

TEST(CronProviders, TheSchedulerRunsForTheSignedInUserOnlyAndWritesToTheirFile)
{
    test::TempAppRoot root;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    StateContainer c;
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });

    std::shared_ptr<CronScheduler> signedOut = c.read(cronSchedulerProvider);
    EXPECT_FALSE(signedOut->isRunning()) << "nobody is signed in";

    c.read(currentUserIdProvider).set(QStringLiteral("u1"));
    std::shared_ptr<CronScheduler> scheduler = c.read(cronSchedulerProvider);
    EXPECT_NE(scheduler, signedOut) << "a change of user builds a new scheduler";
    EXPECT_FALSE(signedOut->isRunning());
    EXPECT_TRUE(scheduler->isRunning());

    CronTask task;
    task.cron = QStringLiteral("*/5 * * * *");
    task.prompt = QStringLiteral("check the 温室 sensors");
    task.createdAt = 1700000000000;
    task.recurring = true;
    task.durable = true;
    runTask(c.read(cronStoreProvider)->add(task));
    const QString file = QDir(FileToolsSandbox::cronPath(QStringLiteral("u1"))).filePath(QStringLiteral("scheduled_tasks.json"));
    EXPECT_TRUE(QFile::exists(file));

    c.read(currentUserIdProvider).set(std::nullopt);
    EXPECT_FALSE(scheduler->isRunning()) << "signing out stops the user's scheduler";
    EXPECT_TRUE(c.read(cronStoreProvider)->list().isEmpty());
    c.dispose();
    FileToolsSandbox::resetForTests();
}

TEST(CronProviders, FiredPromptsWaitForAConversationAndThenGoToIt)
{
    ScheduledPromptTarget target;
    runTask(target.deliver(QStringLiteral("first"), QStringLiteral("conv-a")));
    runTask(target.deliver(QStringLiteral("second"), std::nullopt));
    QList<ScheduledPrompt> sent;
    target.setSender([&](QString text, std::optional<QString> sessionId) -> Task<void> {
        sent.append(ScheduledPrompt{text, sessionId});
        co_return;
    });
    runTask(target.deliver(QStringLiteral("third"), QStringLiteral("conv-b")));
    EXPECT_EQ(sent, (QList<ScheduledPrompt>{{QStringLiteral("third"), QStringLiteral("conv-b")}}));
    EXPECT_EQ(target.takePending(), (QList<ScheduledPrompt>{{QStringLiteral("first"), QStringLiteral("conv-a")},
                                                            {QStringLiteral("second"), std::nullopt}}));
    EXPECT_TRUE(target.takePending().isEmpty());
}

} // namespace
} // namespace tallisk
