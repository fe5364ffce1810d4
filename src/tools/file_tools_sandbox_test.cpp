#include "tools/file_tools_sandbox.h"

#include "services/sync/local_database.h"

#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

class SandboxTest : public ::testing::Test {
protected:
    SandboxTest() { root = FileToolsSandbox::warmAppDataRoot(); }
    ~SandboxTest() override { FileToolsSandbox::resetForTests(); }

    test::TempAppRoot appRoot;
    QString root;
};

// The file tools and the local database place a user in the same folder, and refuse the same ids.
TEST_F(SandboxTest, UserFoldersFollowTheAppDataLayout)
{
    const QString user = FileToolsSandbox::userRootPath("abc-123");
    EXPECT_EQ(QDir::fromNativeSeparators(user), QDir::fromNativeSeparators(root) + "/user_abc-123");
    EXPECT_EQ(QDir::fromNativeSeparators(FileToolsSandbox::localDbPath("abc-123")),
              QDir::fromNativeSeparators(LocalDatabase::pathForUser("abc-123")));
    for (const char* id : {"", "..", "../other", "a\\b"}) {
        EXPECT_THROW(FileToolsSandbox::userRootPath(id), std::invalid_argument) << id;
        EXPECT_THROW(FileToolsSandbox::promptLogsPath(id), std::invalid_argument) << id;
        EXPECT_THROW(LocalDatabase::pathForUser(id), std::invalid_argument) << id;
    }
}

TEST_F(SandboxTest, OtherUsersTreesAreRecognised)
{
    const struct {
        QString path;
        QString userId;
        bool other;
    } cases[] = {
        {root + "/user_b/projects/p", "a", true},
        {root + "/user_a/projects/p", "a", false},
        {root + "/user_a", "a", false},
        {root + "/diagnostics/x", "a", false},
        {root + "/user_a/../user_b/x", "a", true},
        {root + "/user_a", "", true},
        {root + "/user_a", "../user_a", true},
        {QDir::tempPath() + "/user_b", "a", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileToolsSandbox::isOtherUserTree(c.path, c.userId), c.other) << c.path.toStdString() << " " << c.userId.toStdString();
}

TEST_F(SandboxTest, UnwarmedRootIsReportedFirst)
{
    FileToolsSandbox::resetForTests();
    EXPECT_THROW(FileToolsSandbox::userRootPath(".."), SandboxNotWarmedError);
}

} // namespace
