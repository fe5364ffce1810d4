/*
 * Runs a task store against a temporary application root and checks what it leaves on disk. Each
 * test drives the store's coroutines to completion through test::runTask, which passes their
 * exceptions on, then looks at the list's folder directly with Qt's file classes. The cases cover
 * the round trip, foreign files beside the task files, links and FIFOs, a lock held by someone
 * else, and files that do not parse.
 */
#include "services/todo_persistence.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/atomic_file.h"
#include "utils/error.h"
#include "utils/files/file_lock.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tallisk {
namespace {

// Members are built before the constructor's body runs, so warmAppDataRoot sees the temporary root
// already in place. The destructor's body runs before root is destroyed, so the sandbox is reset
// while that root still exists.
class TodoTest : public ::testing::Test {
protected:
    TodoTest() { FileToolsSandbox::warmAppDataRoot(); }
    ~TodoTest() override { FileToolsSandbox::resetForTests(); }

    // The description has non-ASCII text and trailing blanks, and the two times differ by 500, so
    // trimming, a wrong encoding or swapped times would break the equality check of the round
    // trip.
    static TodoEntry entry(const QString& id, const QString& subject)
    {
        TodoEntry e;
        e.id = id;
        e.subject = subject;
        e.description = QStringLiteral("描述 with blanks  ");
        e.status = TodoStatus::inProgress;
        e.blockedBy = {QStringLiteral("o00000001")};
        e.createdAt = 1700000000000;
        e.updatedAt = 1700000000500;
        return e;
    }

    test::TempAppRoot root;
    FileTodoPersistence store{QStringLiteral("u1"), QStringLiteral("conv/1:a")};
};

TEST_F(TodoTest, TasksRoundTripAndTheListFolderIsOneSanitisedName)
{
    // Nothing has been written yet: reading gives an empty list and deleting must finish without
    // throwing.
    EXPECT_TRUE(test::runTask(store.readAll()).isEmpty());
    test::runTask(store.deleteAll());
    // Both the slash and the colon become "-", so a conversation id cannot turn into nested
    // folders.
    EXPECT_EQ(QFileInfo(store.dir()).fileName(), QStringLiteral("conv-1-a"));
    // The emoji is two UTF-16 code units and so gives two dashes: dot, space and the pair turn
    // "a.b c" plus emoji into "a-b-c--".
    EXPECT_EQ(sanitizeTaskPathComponent(QStringLiteral("a.b c\U0001F600")), QStringLiteral("a-b-c--"));

    const TodoEntry a = entry(QStringLiteral("oabc12345"), QStringLiteral("first"));
    test::runTask(store.writeTask(a));
    // The same id again: the second write replaces the first, so one entry remains, with the
    // completed status.
    TodoEntry changed = a;
    changed.status = TodoStatus::completed;
    test::runTask(store.writeTask(changed));
    const auto all = test::runTask(store.readAll());
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0], changed);
    EXPECT_TRUE(readFileBytes(store.taskPath(a.id))->startsWith("{\n  \"id\""));
}

TEST_F(TodoTest, OnlyTaskFilesReadAndDeleteAllLeavesOtherFiles)
{
    test::runTask(store.writeTask(entry(QStringLiteral("o1"), QStringLiteral("one"))));
    const QDir dir(store.dir());
    ASSERT_TRUE(writeFileAtomically(dir.filePath("notes.txt"), "x"));
    // A folder whose name ends in .json: the suffix alone must not make it a task.
    ASSERT_TRUE(dir.mkdir(QStringLiteral("sub.json")));
    // Nobody holds this lock file, so deleteAll takes it together with its task.
    ASSERT_TRUE(writeFileAtomically(dir.filePath("o1.json.lock"), ""));
    EXPECT_EQ(test::runTask(store.readAll()).size(), 1);
    test::runTask(store.deleteAll());
    EXPECT_FALSE(dir.exists("o1.json"));
    EXPECT_FALSE(dir.exists("o1.json.lock"));
    EXPECT_TRUE(dir.exists("notes.txt"));
    EXPECT_TRUE(dir.exists("sub.json"));
    // Deleting a task that has no file is not an error.
    test::runTask(store.deleteTaskFile(QStringLiteral("never")));
}

// A task list holds our own files: a link at a task's name (to another list's file or a device)
// and a FIFO are neither read nor waited on, and are left where they stand.
TEST_F(TodoTest, LinksAndFifosAmongTheTaskFilesAreNeitherReadNorWaitedOn)
{
    test::runTask(store.writeTask(entry(QStringLiteral("o1"), QStringLiteral("own"))));
    FileTodoPersistence other{QStringLiteral("u1"), QStringLiteral("other-list")};
    test::runTask(other.writeTask(entry(QStringLiteral("x9"), QStringLiteral("outside"))));
    const QDir dir(store.dir());
    // The linked file is a valid entry, so following the link would show up as a second result.
    ASSERT_TRUE(QFile::link(other.taskPath(QStringLiteral("x9")), dir.filePath("linked.json")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), dir.filePath("zero.json")));
    // Opening a FIFO for reading normally blocks until a writer comes, and this one never gets a
    // writer.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("fifo.json")).constData(), 0600), 0);
    const auto all = test::runTask(store.readAll(), 5000);
    ASSERT_EQ(all.size(), 1);
    EXPECT_EQ(all[0].subject, QStringLiteral("own"));
    for (const char* name : {"linked.json", "zero.json", "fifo.json"})
        EXPECT_TRUE(QFileInfo(dir.filePath(name)).isSymLink() || QFileInfo::exists(dir.filePath(name))) << name;
}

TEST_F(TodoTest, AHeldLockRefusesTheWriteAndItsFileIsNotDeleted)
{
    test::runTask(store.writeTask(entry(QStringLiteral("o2"), QStringLiteral("two"))));
    const QString lockPath = store.taskPath(QStringLiteral("o2")) + QStringLiteral(".lock");
    EXPECT_TRUE(QFileInfo::exists(lockPath)); // kept between writes
    FileLock other(lockPath);
    ASSERT_EQ(other.tryLock(), FileLockResult::acquired);
    // The write throws instead of waiting for the holder.
    EXPECT_THROW(test::runTask(store.writeTask(entry(QStringLiteral("o2"), QStringLiteral("again")))), Error);
    // Deletion does not need the lock: the task file goes, while the held lock file stays.
    test::runTask(store.deleteTaskFile(QStringLiteral("o2")));
    EXPECT_FALSE(QFileInfo::exists(store.taskPath(QStringLiteral("o2"))));
    EXPECT_TRUE(QFileInfo::exists(lockPath)); // its holder still excludes through it
    other.unlock();
    // With the lock released, a second delete removes the lock file even though the task file is
    // already gone.
    test::runTask(store.deleteTaskFile(QStringLiteral("o2")));
    EXPECT_FALSE(QFileInfo::exists(lockPath));
}

TEST_F(TodoTest, UnreadableTaskFilesAreSetAsideNotOverwritten)
{
    test::runTask(store.writeTask(entry(QStringLiteral("o3"), QStringLiteral("three"))));
    const QDir dir(store.dir());
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    // Four ways to be unreadable: cut off, not an object, lacking a status, and holding a byte
    // that is not UTF-8.
    const Case cases[] = {
        {"torn.json", R"({"id":"torn","subject":"s","descr)"},
        {"array.json", "[1,2]"},
        {"nostatus.json", R"({"id":"x","subject":"s","description":"d"})"},
        {"latin1.json", "{\"id\":\"\xff\"}"},
    };
    for (const Case& c : cases)
        ASSERT_TRUE(writeFileAtomically(dir.filePath(c.name), c.bytes));
    const auto all = test::runTask(store.readAll());
    ASSERT_EQ(all.size(), 1);
    for (const Case& c : cases) {
        EXPECT_FALSE(dir.exists(c.name)) << c.name;
        EXPECT_EQ(readFileBytes(dir.filePath(QString::fromLatin1(c.name) + ".corrupt")), c.bytes) << c.name;
    }
    // A write over a torn task file keeps the torn one beside the new one.
    ASSERT_TRUE(writeFileAtomically(store.taskPath("o4"), "{\"id\":"));
    test::runTask(store.writeTask(entry(QStringLiteral("o4"), QStringLiteral("four"))));
    EXPECT_EQ(readFileBytes(store.taskPath("o4") + ".corrupt"), QByteArray("{\"id\":"));
    // The two are o3 and the new o4; files ending in .corrupt do not count as tasks.
    EXPECT_EQ(test::runTask(store.readAll()).size(), 2);
}

} // namespace
} // namespace tallisk
