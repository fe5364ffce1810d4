/*
 * Tests who the scheduler runs for and when a fired prompt counts as delivered. The first test
 * drives the providers in a container by changing the user id, with files under a temporary root.
 * The second uses a bare target and walks it through waiting, sending directly and being
 * destroyed, watching when each delivery's task ends.
 */
#include "app/state/cron_providers.h"

#include "app/state/auth/auth_providers.h"
#include "services/cron_scheduler.h"
#include "services/cron_store.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/state/state_container.h"
#include "utils/error.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>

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
    // Starts signed out, with the user id set by hand, so no real sign-in is needed.
    c.overrideWith(currentUserIdProvider, [](StateContainer&) { return CurrentUserIdCache(); });

    // Kept until the end, so its address cannot be reused and the pointer comparison below is
    // reliable.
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

// A prompt fired before a conversation can take it is delivered only once one has: the
// scheduler counts a delivery as done (and removes a one-shot task) when it ends.
TEST(CronProviders, FiredPromptsAreDeliveredOnlyWhenAConversationTookThem)
{
    QList<ScheduledPrompt> sent;
    bool firstDone = false;
    bool secondDone = false;
    // Declared outside the block so that they outlive the target, whose destruction has to end the
    // last delivery.
    Task<void> first;
    Task<void> second;
    {
        ScheduledPromptTarget target;
        // The lambda captures nothing and takes references as parameters: the coroutine frame
        // keeps parameters, while captures would vanish with the temporary lambda at the end of
        // the statement.
        first = [](ScheduledPromptTarget& t, bool& done) -> Task<void> {
            co_await t.deliver(QStringLiteral("first"), QStringLiteral("conv-a"));
            done = true;
        }(target, firstDone);
        second = [](ScheduledPromptTarget& t, bool& done) -> Task<void> {
            co_await t.deliver(QStringLiteral("second"), std::nullopt);
            done = true;
        }(target, secondDone);
        // Gives the event loop a turn, so a delivery that ended too early would show.
        QTest::qWait(0);
        EXPECT_FALSE(firstDone || secondDone) << "nobody took them yet";
        EXPECT_EQ(target.waiting(), (QList<ScheduledPrompt>{{QStringLiteral("first"), QStringLiteral("conv-a")}, {QStringLiteral("second"), std::nullopt}}));

        target.setSender([&](QString text, std::optional<QString> sessionId) -> Task<void> {
            sent.append(ScheduledPrompt{text, sessionId});
            co_return;
        });
        ASSERT_TRUE(test::waitUntil([&] { return firstDone && secondDone; }));
        EXPECT_EQ(sent, (QList<ScheduledPrompt>{{QStringLiteral("first"), QStringLiteral("conv-a")}, {QStringLiteral("second"), std::nullopt}}));
        EXPECT_TRUE(target.waiting().isEmpty());
        runTask(target.deliver(QStringLiteral("third"), QStringLiteral("conv-b")));
        EXPECT_EQ(sent.size(), 3);

        // Still waiting when the account's state goes: the delivery ends as not done.
        target.setSender({});
        // The flag works in reverse here: only a CancelledError clears it, while a delivery
        // wrongly ended as taken leaves it true and makes the wait after the block time out.
        second = [](ScheduledPromptTarget& t, bool& done) -> Task<void> {
            try {
                co_await t.deliver(QStringLiteral("late"), std::nullopt);
            } catch (const CancelledError&) {
                done = false;
                co_return;
            }
            done = true;
        }(target, secondDone);
        // Set before the block closes, because the target's destructor is what ends the delivery.
        secondDone = true;
    }
    ASSERT_TRUE(test::waitUntil([&] { return !secondDone; }));
    // The prompt held at the end never reached the sender that had been removed.
    EXPECT_EQ(sent.size(), 3);
}

} // namespace
} // namespace tallisk
