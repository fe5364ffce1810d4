#include "utils/files/file_lock.h"

#include "tests/support/other_local_user.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tallisk;

namespace {

// Exit code of util-linux flock(1) trying the lock without waiting: 0 when it got it.
int otherProcessTries(const QString& path)
{
    QProcess p;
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
        EXPECT_EQ(first.tryLock(), FileLockResult::acquired);

        FileLock second(path);
        EXPECT_EQ(second.tryLock(), FileLockResult::busy);
        EXPECT_FALSE(second.isLocked());
        EXPECT_EQ(otherProcessTries(path), 75);

        first.unlock();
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
    ASSERT_TRUE(holder.waitForReadyRead(10000));
    ASSERT_EQ(holder.readLine().trimmed(), "held");

    FileLock lock(path);
    EXPECT_EQ(lock.tryLock(), FileLockResult::busy);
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

TEST(FileLock, AnotherLocalUserCanNeitherTakeNorPlantIt)
{
    TALLISK_REQUIRE_OTHER_USER();
    // Under /tmp, whose parents every user may pass.
    QTemporaryDir dir(QStringLiteral("/tmp/tallisk-lock-XXXXXX"));
    // The folder as a user's application folder usually is: others may pass through it.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    auto [probe, probeArgs] = test::asOtherUser({"test", "-x", dir.path()});
    ASSERT_EQ(QProcess::execute(probe, probeArgs), 0) << "the other user reaches the folder";
    const QString path = dir.filePath("runner.lock");
    {
        FileLock mine(path);
        ASSERT_EQ(mine.tryLock(), FileLockResult::acquired);
    }
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));

    // The other user tries to hold it, read-only as flock(1) opens it.
    auto [program, arguments] = test::asOtherUser({"flock", "--nonblock", path, "bash", "-c", "echo held; read"});
    QProcess other;
    other.start(program, arguments);
    ASSERT_TRUE(other.waitForStarted(10000));
    other.waitForReadyRead(3000);
    const bool held = other.readAll().contains("held");
    FileLock again(path);
    EXPECT_EQ(again.tryLock(), FileLockResult::acquired);
    EXPECT_FALSE(held) << "another user held this user's lock";
    other.closeWriteChannel();
    other.waitForFinished(10000);

    // In a folder every user writes to, a lock file planted by the other user, or a link to a
    // file of this user, is refused and left as it is.
    QTemporaryDir shared(QStringLiteral("/tmp/tallisk-shared-XXXXXX"));
    ASSERT_EQ(::chmod(QFile::encodeName(shared.path()).constData(), 01777), 0);
    const QString planted = shared.filePath("planted.lock");
    auto [touch, touchArgs] = test::asOtherUser({"touch", planted});
    ASSERT_EQ(QProcess::execute(touch, touchArgs), 0);
    const QString victim = shared.filePath("victim");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0640), 0);
    const QString linked = shared.filePath("linked.lock");
    ASSERT_TRUE(QFile::link(victim, linked));
    for (const QString& p : {planted, linked}) {
        SCOPED_TRACE(p.toStdString());
        FileLock lock(p);
        EXPECT_EQ(lock.tryLock(), FileLockResult::error);
        EXPECT_NE(lock.errorText().indexOf(p), -1) << lock.errorText().toStdString();
    }
    ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
}
