/*
 * Checks that stored texts survive a reopening, that two stores can share one new file, and that a
 * file under the older name is taken over. The fixture gives each test its own application root;
 * workspace paths such as /work/a serve only to form the database's location. Tasks are driven to
 * their end by runTask, and each store is disposed before it goes out of scope.
 */
#include "services/workspace_state/workspace_state_store.h"

#include "platform/sqlite/sql_connection.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

class WorkspaceStateTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the temporary root is in place when the sandbox
    // warms up.
    WorkspaceStateTest() { FileToolsSandbox::warmAppDataRoot(); }
    // Runs before root is destroyed, so the reset happens while the temporary root still exists.
    ~WorkspaceStateTest() override { FileToolsSandbox::resetForTests(); }
    test::TempAppRoot root;
};

TEST_F(WorkspaceStateTest, ReadsBackWhatItWroteAfterARestart)
{
    // Mixes a non-ASCII character with 100000 filler characters, so both encoding and length must
    // survive.
    const QString value = QStringLiteral("{\"tabs\":[\"src/主.cpp\"]}") + QString(100000, QLatin1Char('x'));
    {
        WorkspaceStateStore store(QStringLiteral("u1"), QStringLiteral("p1"), QStringLiteral("/work/a"));
        EXPECT_EQ(test::runTask(store.getString(QStringLiteral("tabs"))), std::nullopt);
        // Two first calls at once open the database once.
        auto first = store.setString(QStringLiteral("tabs"), QStringLiteral("old"));
        // Created before the first write is awaited; the later value must be the one that stays.
        auto second = store.setString(QStringLiteral("tabs"), value);
        test::runTask(std::move(first));
        test::runTask(std::move(second));
        test::runTask(store.dispose());
    }
    WorkspaceStateStore reopened(QStringLiteral("u1"), QStringLiteral("p1"), QStringLiteral("/work/a"));
    EXPECT_EQ(test::runTask(reopened.getString(QStringLiteral("tabs"))), value);
    test::runTask(reopened.dispose());

    // /work/a and /work/A differ only in case, yet the hash covers the bytes as given, so they get
    // separate files.
    WorkspaceStateStore otherFolder(QStringLiteral("u1"), QStringLiteral("p1"), QStringLiteral("/work/A"));
    EXPECT_NE(otherFolder.databasePath(), reopened.databasePath());
    EXPECT_EQ(test::runTask(otherFolder.getString(QStringLiteral("tabs"))), std::nullopt);
    test::runTask(otherFolder.dispose());
    // This is the MD5 of no bytes: an empty path still gives a full 32-digit name.
    EXPECT_EQ(WorkspaceStateStore::workspaceHash(QString()), QStringLiteral("d41d8cd98f00b204e9800998ecf8427e"));
}

// The explorer and the open tabs each keep a store of the same workspace, and a second window
// another: their first reads of a new file race to create it.
TEST_F(WorkspaceStateTest, StoresOfOneWorkspaceOpenItTogether)
{
    // A new folder each round makes the file's creation race again.
    for (int round = 0; round < 40; ++round) {
        const QString folder = QStringLiteral("/work/race-") + QString::number(round);
        WorkspaceStateStore explorer(QStringLiteral("u1"), QStringLiteral("p1"), folder);
        WorkspaceStateStore tabs(QStringLiteral("u1"), QStringLiteral("p1"), folder);
        auto read = explorer.getString(QStringLiteral("explorer"));
        auto write = tabs.setString(QStringLiteral("tabs"), QStringLiteral("open"));
        auto reread = tabs.getString(QStringLiteral("tabs"));
        EXPECT_NO_THROW(test::runTask(std::move(read))) << round;
        EXPECT_NO_THROW(test::runTask(std::move(write))) << round;
        EXPECT_EQ(test::runTask(std::move(reread)), QStringLiteral("open")) << round;
        test::runTask(explorer.dispose());
        test::runTask(tabs.dispose());
    }
}

TEST_F(WorkspaceStateTest, WithoutAUserAndFromALegacyFile)
{
    // Without a user the path starts directly at the project's folder.
    WorkspaceStateStore anonymous(std::nullopt, QStringLiteral("p1"), QStringLiteral("/w"));
    EXPECT_TRUE(anonymous.databasePath().startsWith(QDir(FileToolsSandbox::appDataRoot()).filePath("projects/p1/")));

    const QString dir = QFileInfo(anonymous.databasePath()).absolutePath();
    ASSERT_TRUE(QDir().mkpath(dir));
    {
        // The inner scope closes this connection before the store opens the file.
        auto legacy = SqlConnection::open(QDir(dir).filePath("state.db"), SqlOpenOptions{.wal = false});
        legacy->execute(QStringLiteral("CREATE TABLE ItemTable (key TEXT PRIMARY KEY, value TEXT)"));
        legacy->execute(QStringLiteral("INSERT INTO ItemTable VALUES ('explorer', 'open')"));
    }
    // databasePath() was called before state.db existed; the read that opens the store must still
    // find the old row.
    EXPECT_EQ(test::runTask(anonymous.getString(QStringLiteral("explorer"))), QStringLiteral("open"));
    test::runTask(anonymous.dispose());
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath("state.db")));
}

} // namespace
} // namespace tallisk
