/*
 * Checks the file lock against a second lock object in the same process and against other
 * processes, for which it runs the flock and bash commands. Each test locks a file in its own
 * temporary folder.
 */
#include "utils/file_lock.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Exit code of util-linux flock(1) trying the lock without waiting: 0 when it got it.
int otherProcessTries(const QString& path)
{
    QProcess p;
    // The conflict code 75 tells a held lock from flock's other failures.
    p.start("flock", {"--nonblock", "--conflict-exit-code", "75", path, "true"});
    EXPECT_TRUE(p.waitForFinished(10000));
    return p.exitCode();
}

} // namespace

TEST(FileLock, ExclusiveWithinTheProcessAndReleasedOnDestruction)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("instance.lock");
    {
        FileLock first(path);
        ASSERT_EQ(first.tryLock(), FileLockResult::acquired);
        EXPECT_TRUE(first.isLocked());
        // Trying again on the object that already holds the lock succeeds.
        EXPECT_EQ(first.tryLock(), FileLockResult::acquired);

        FileLock second(path);
        EXPECT_EQ(second.tryLock(), FileLockResult::busy);
        EXPECT_FALSE(second.isLocked());
        EXPECT_EQ(otherProcessTries(path), 75);

        first.unlock();
        // The second object now holds the lock, so the end of this block tests release by the
        // destructor, not by unlock.
        EXPECT_EQ(second.tryLock(), FileLockResult::acquired);
    }
    EXPECT_EQ(otherProcessTries(path), 0);
}

TEST(FileLock, BusyWhileAnotherProcessHoldsIt)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("instance.lock");
    QProcess holder;
    holder.start("flock", {path, "bash", "-c", "echo held; read"});
    // The holder prints only once flock has the lock, so waiting for its line rules out a race.
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), "held");

    FileLock lock(path);
    EXPECT_EQ(lock.tryLock(), FileLockResult::busy);
    // Busy is a normal result and leaves no error text.
    EXPECT_TRUE(lock.errorText().isEmpty());

    holder.closeWriteChannel(); // ends `read`, so the holder exits and drops the lock
    ASSERT_TRUE(holder.waitForFinished(10000));
    EXPECT_EQ(lock.tryLock(), FileLockResult::acquired);
}

TEST(FileLock, ErrorWhenTheFileCannotBeOpened)
{
    QTemporaryDir dir;
    FileLock lock(dir.filePath("missing/folder/instance.lock"));
    EXPECT_EQ(lock.tryLock(), FileLockResult::error);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_TRUE(lock.errorText().contains("instance.lock"));
}
