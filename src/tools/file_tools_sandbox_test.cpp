/*
 * Checks FileToolsSandbox on a real disk below a temporary app-data root. The fixture warms the
 * root, the tests ask for paths, and some put files in place first to see how a call treats them.
 * The warmed root is state of the whole process, so the fixture resets it after each test.
 * workspaceStateDbPath changes the disk as well as returning a path, and the last two tests rest
 * on that.
 */
#include "tools/file_tools_sandbox.h"
#include "platform/sqlite/sql_connection.h"

#include "services/sync/local_db/local_database.h"

#include "tests/support/temp_app_root.h"

#include <QtCore/QDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

using namespace tallisk;

namespace {

// appRoot is built before the constructor body warms the root, and it is destroyed only after the
// destructor body has reset the sandbox, so the cached root never outlives the folder it names.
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
    // All three functions must refuse each of these, so that neither side accepts an id the other
    // rejects.
    for (const char* id : {"", "..", "../other", "a\\b"}) {
        EXPECT_THROW(FileToolsSandbox::userRootPath(id), std::invalid_argument) << id;
        EXPECT_THROW(FileToolsSandbox::promptLogsPath(id), std::invalid_argument) << id;
        EXPECT_THROW(LocalDatabase::pathForUser(id), std::invalid_argument) << id;
    }
}

TEST_F(SandboxTest, OtherUsersTreesAreRecognised)
{
    // Parent steps are taken before comparing: user_a/../user_b/x lands in user_b, which is
    // foreign to a. An empty id, or ../user_a, which merely resolves to the folder, owns no tree,
    // so user_a is foreign to both.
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

// The id ".." gives std::invalid_argument once the root is warmed. Here the missing root must win,
// so the warm check has to come before the id check.
TEST_F(SandboxTest, UnwarmedRootIsReportedFirst)
{
    FileToolsSandbox::resetForTests();
    EXPECT_THROW(FileToolsSandbox::userRootPath(".."), SandboxNotWarmedError);
}

} // namespace

namespace {

TEST_F(SandboxTest, LayoutPathsAndHelpers)
{
    const QString r = QDir::fromNativeSeparators(root);
    EXPECT_EQ(QDir::fromNativeSeparators(FileToolsSandbox::projectSessionsPath("abc", "p1")), r + "/user_abc/projects/p1/sessions");
    // Compared without normalising: the relative form uses forward slashes on every platform and
    // leaves the root out.
    EXPECT_EQ(FileToolsSandbox::scratchRootRelative("abc", "p1"), "user_abc/projects/p1/scratchpad");
    EXPECT_TRUE(FileToolsSandbox::projectDirPathSync("abc", "").isEmpty());
    EXPECT_THROW(FileToolsSandbox::projectMemoryPath("abc", ""), std::invalid_argument);
    // Case does not matter, and a name with several dots still counts as binary.
    for (const char* name : {"photo.PNG", "a.tar.gz", "x.sqlite3"})
        EXPECT_TRUE(FileToolsSandbox::hasBinaryExtension(name)) << name;
    // A leading dot starts a hidden name, not an extension, and a dot in a folder name says
    // nothing about the file.
    for (const char* name : {"Makefile", "notes.md", ".png", "dir.png/readme"})
        EXPECT_FALSE(FileToolsSandbox::hasBinaryExtension(name)) << name;
}

TEST_F(SandboxTest, ScratchpadIsPreparedOnceAndRetriedAfterAFailure)
{
    const QString project = FileToolsSandbox::projectDirPathSync("abc", "p1");
    // A file where the project folder belongs makes the first attempt fail.
    QDir().mkpath(QFileInfo(project).absolutePath());
    QFile blocker(project);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The failure stays inside the call: an exception here would fail the test, so the missing
    // folder is the only sign of it.
    FileToolsSandbox::ensureProjectScratchpad("abc", "p1");
    EXPECT_FALSE(QFileInfo::exists(FileToolsSandbox::projectPlansPath("abc", "p1")));
    ASSERT_TRUE(QFile::remove(project));
    // A failed attempt must not be remembered as done, or the project would have no folders until
    // the process restarts.
    FileToolsSandbox::ensureProjectScratchpad("abc", "p1");
    EXPECT_TRUE(QFileInfo(FileToolsSandbox::projectPlansPath("abc", "p1")).isDir());
    // Prepared once: a removed folder is not made again within the process.
    QDir(FileToolsSandbox::projectScratchpadPath("abc", "p1")).removeRecursively();
    FileToolsSandbox::ensureProjectScratchpad("abc", "p1");
    EXPECT_FALSE(QFileInfo::exists(FileToolsSandbox::projectScratchpadPath("abc", "p1")));
}

TEST_F(SandboxTest, WorkspaceStateTakesOverTheOlderFileOnlyWhenAlone)
{
    const QString dir = FileToolsSandbox::workspaceStateDirPath(QStringLiteral("abc"), "p1", "ws");
    QDir().mkpath(dir);
    // ASSERT_TRUE needs a function returning void, and its failure leaves only this lambda, not
    // the test. The file is closed when f goes out of scope.
    const auto touch = [](const QString& p, const QByteArray& bytes) {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    // These bytes are no SQLite database, so the file must be taken over even when SQLite could
    // not read it.
    touch(QDir(dir).filePath("state.db"), "old");
    const QString db = FileToolsSandbox::workspaceStateDbPath(QStringLiteral("abc"), "p1", "ws");
    EXPECT_TRUE(QFileInfo::exists(db));
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath("state.db")));
    // With both files present the newer one wins and state.db is left alone. Taking it over again
    // would replace the current state with older data.
    touch(QDir(dir).filePath("state.db"), "older");
    FileToolsSandbox::workspaceStateDbPath(QStringLiteral("abc"), "p1", "ws");
    EXPECT_TRUE(QFileInfo::exists(QDir(dir).filePath("state.db")));
    EXPECT_EQ(QDir::fromNativeSeparators(FileToolsSandbox::workspaceStateDirPath(std::nullopt, "p1", "ws")),
              QDir::fromNativeSeparators(root) + "/projects/p1/ws");
}

// A build killed before its last close leaves its newest rows in the log beside state.db;
// taking the file over must keep them.
TEST_F(SandboxTest, WorkspaceStateTakesOverTheOlderFileWithWhatItsLogHolds)
{
    const QString dir = FileToolsSandbox::workspaceStateDirPath(QStringLiteral("abc"), "p2", "ws");
    QDir().mkpath(dir);
    const QString older = QDir(dir).filePath("state.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(older.toUtf8().constData(), &db), SQLITE_OK);
    // SQLite normally copies the log into the database and deletes it when the last connection
    // closes. Switching that off leaves the files as a killed process would.
    ASSERT_EQ(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // Without automatic checkpoints both the table and its row stay in the log, so moving state.db
    // alone would lose them.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(v TEXT);"
                               "INSERT INTO t VALUES('typed before the kill');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Guards the setup: without a log here the test would pass and prove nothing.
    ASSERT_TRUE(QFileInfo::exists(older + "-wal"));

    const QString target = FileToolsSandbox::workspaceStateDbPath(QStringLiteral("abc"), "p2", "ws");
    EXPECT_FALSE(QFileInfo::exists(older + "-wal"));
    EXPECT_FALSE(QFileInfo::exists(older + "-shm"));
    const std::unique_ptr<SqlConnection> c = SqlConnection::open(target);
    const std::optional<SqlRow> row = c->queryOne(QStringLiteral("SELECT v FROM t"));
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(std::get<QString>(row->value(u"v")), QStringLiteral("typed before the kill"));
}

} // namespace
