/*
 * Tests the store against real files in a temporary app-data root. The fixture prepares the
 * sandbox for each test and resets it afterwards. The tests change a store, then read or write the
 * same user's file through a separate persistence object, so that memory and disk can be compared
 * independently.
 */
#include "services/cron_store.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"

#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class CronStoreTest : public ::testing::Test {
protected:
    test::TempAppRoot root;
    // The member root is constructed before this body runs, so the temporary root is in place when
    // the sandbox warms up.
    CronStoreTest() { FileToolsSandbox::warmAppDataRoot(); }
    ~CronStoreTest() override { FileToolsSandbox::resetForTests(); }

    static QString file() { return FileCronPersistence(QStringLiteral("u1")).filePath(); }
    static CronTask make(bool durable, bool recurring, const QString& prompt)
    {
        CronTask t;
        t.cron = QStringLiteral("0 9 * * *");
        t.prompt = prompt;
        t.createdAt = 1700000000000;
        t.recurring = recurring;
        t.durable = durable;
        return t;
    }
};

TEST_F(CronStoreTest, OnlyDurableTasksReachTheFile)
{
    CronStore store(std::make_unique<FileCronPersistence>(QStringLiteral("u1")));
    const CronTask memoryOnly = runTask(store.add(make(false, true, QStringLiteral("session only"))));
    EXPECT_FALSE(QFileInfo::exists(file())) << "a memory-only task leaves the file untouched";
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(memoryOnly.id).hasMatch());

    const CronTask kept = runTask(store.add(make(true, false, QStringLiteral("water at nine"))));
    // A fresh persistence reads from disk, so this checks the file and not the store's own list.
    const auto stored = runTask(FileCronPersistence(QStringLiteral("u1")).readTasks());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].prompt, QStringLiteral("water at nine"));

    // The three calls below touch a memory-only task, an unknown id and a one-shot task; comparing
    // raw bytes shows that none of them altered the file.
    const QByteArray before = *readFileBytes(file());
    EXPECT_TRUE(runTask(store.remove(memoryOnly.id)));
    EXPECT_FALSE(runTask(store.remove(QStringLiteral("00000000"))));
    runTask(store.markFired(kept.id, 1700000001000));
    EXPECT_EQ(*readFileBytes(file()), before) << "nothing durable changed";
    EXPECT_FALSE(store.get(kept.id)->lastFiredAt) << "a one-shot task does not record firings";
    EXPECT_EQ(store.length(), 1);
}

TEST_F(CronStoreTest, LoadingKeepsTheTasksAlreadyInMemory)
{
    CronStore store(std::make_unique<FileCronPersistence>(QStringLiteral("u1")));
    const CronTask mine = runTask(store.add(make(false, true, QStringLiteral("in memory"))));
    CronTask onDisk = make(true, true, QStringLiteral("on disk"));
    // Gives the file's task the id of the one in memory, which forces the clash that load() has to
    // settle; the task with id 000000ff has no rival and must be appended.
    onDisk.id = mine.id;
    CronTask other = make(true, false, QStringLiteral("other"));
    other.id = QStringLiteral("000000ff");
    runTask(FileCronPersistence(QStringLiteral("u1")).writeTasks({onDisk, other}));

    runTask(store.load());
    ASSERT_EQ(store.length(), 2);
    EXPECT_EQ(store.get(mine.id)->prompt, QStringLiteral("in memory"));
    EXPECT_TRUE(store.get(QStringLiteral("000000ff"))->durable);

    // No persistence here: the durable task is accepted but stays in memory, and load() returns
    // without adding anything.
    CronStore signedOut;
    runTask(signedOut.add(make(true, false, QStringLiteral("no user"))));
    runTask(signedOut.load());
    EXPECT_EQ(signedOut.length(), 1) << "without a user the store works in memory";
}

} // namespace
} // namespace tallisk
