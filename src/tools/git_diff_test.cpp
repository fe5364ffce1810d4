#include "tools/git_diff.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

using namespace tallisk;

namespace {

// A git that never answers is stopped at its limit, and the diff is simply absent.
TEST(GitDiffLimitTest, AHangingGitIsKilledAndGivesNoDiff)
{
    QTemporaryDir dir;
    const QString bin = dir.filePath("bin");
    QDir().mkpath(bin);
    const QString pidFile = dir.filePath("git.pid");
    {
        QFile git(QDir(bin).filePath("git"));
        ASSERT_TRUE(git.open(QIODevice::WriteOnly));
        git.write("#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 30\n");
    }
    QFile::setPermissions(QDir(bin).filePath("git"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString file = dir.filePath("a.txt");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x\n");
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.toUtf8() + ':' + path);
    QElapsedTimer timer;
    timer.start();
    const auto diff = test::runTask(fetchSingleFileGitDiff(file), 8000);
    qputenv("PATH", path);
    EXPECT_FALSE(diff);
    EXPECT_GE(timer.elapsed(), 2500);
    QFile pid(pidFile);
    ASSERT_TRUE(pid.open(QIODevice::ReadOnly));
    const int child = pid.readAll().trimmed().toInt();
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(child, 0), 0) << "git still runs";
}

} // namespace
