/*
 * Checks findGitRoot() against a real repository and a linked work tree, both made by the git
 * program in a temporary folder. A table pairs start folders with expected roots, and a missing
 * folder must throw.
 */
#include "utils/git.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>

using namespace tallisk;

namespace {

void git(const QString& cwd, const QStringList& args)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    // Identity and branch name are passed on the command line, so the commit does not depend on
    // the machine's git settings.
    p.start("git", QStringList{"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"} + args);
    ASSERT_TRUE(p.waitForFinished(30000));
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

TEST(FindGitRoot, RealRepositoriesAndWorkTrees)
{
    QTemporaryDir tmp;
    // findGitRoot() returns resolved paths, so the expected ones must be resolved too, in case the
    // temporary folder is reached through a link.
    const QString root = QDir(tmp.path()).canonicalPath();
    const QString repo = root + "/repo";
    QDir().mkpath(repo + "/a/b");
    git(repo, {"init", "-q"});
    QFile f(repo + "/x.txt");
    f.open(QIODevice::WriteOnly);
    f.write("x\n");
    f.close();
    git(repo, {"add", "x.txt"});
    // The work tree below needs a commit to start its branch from.
    git(repo, {"commit", "-q", "-m", "first"});
    git(repo, {"worktree", "add", "-q", root + "/wt", "-b", "side"});
    QDir().mkpath(root + "/wt/sub/deeper");
    QDir().mkpath(root + "/plain");
    ASSERT_TRUE(QFile::link(repo + "/a", root + "/link-to-a"));
    // Confirms the setup: without a ".git" file here, the work tree cases would not test what they
    // mean to.
    ASSERT_TRUE(QFileInfo(root + "/wt/.git").isFile());

    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {repo, repo},
        {repo + "/a", repo},
        {repo + "/a/b", std::nullopt}, // two levels up is not searched
        {root + "/wt", root + "/wt"},  // a ".git" file counts like a folder
        {root + "/wt/sub", root + "/wt"},
        {root + "/wt/sub/deeper", std::nullopt},
        {root + "/plain", std::nullopt},
        {root + "/link-to-a", repo}, // links are resolved before looking
        {repo + "/a/../a", repo},
    };
    for (const auto& [start, expected] : cases)
        EXPECT_EQ(findGitRoot(start), expected) << start.toStdString();

    EXPECT_THROW(findGitRoot(root + "/missing"), std::filesystem::filesystem_error);
}

} // namespace
