/*
 * Checks which git is chosen for a given PATH and provider, and how often the provider is asked.
 * Changes to the PATH go through PathScope, which undoes them so that no case sees the state of
 * the one before. The second test needs a real git on the PATH and expects the provider to repeat
 * that lookup.
 */
#include "plugin_system/bundled_git.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {
// The environment and the provider slot are process-wide, so the destructor resets both even when
// a failed assertion leaves the test early. The member initialiser saves PATH before the
// constructor body overwrites it.
struct PathScope {
    QByteArray saved = qgetenv("PATH");
    explicit PathScope(const QString& path) { qputenv("PATH", path.toLocal8Bit()); }
    ~PathScope()
    {
        qputenv("PATH", saved);
        setBundledGitProvider({});
    }
};

QString writeExecutable(const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("#!/bin/sh\nexit 0\n");
    f.close();
    // findExecutable() passes over files that are not executable, so the stub would not be found
    // without this.
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return path;
}
} // namespace

TEST(BundledGit, TheProviderIsAskedOnlyWhenNoGitIsOnThePath)
{
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty bin"));
    QDir().mkpath(empty);
    // The non-ASCII name makes the path go through the local 8-bit encoding in PathScope and back
    // through the lookup.
    const QString withGit = dir.filePath(QStringLiteral("带 git"));
    const QString systemGit = writeExecutable(withGit, QStringLiteral("git"));
    // This file is never created: the provider's answer is passed on without a look at the disk.
    const QString bundled = dir.filePath(QStringLiteral("mingit/cmd/git"));

    struct Case {
        const char* name;
        QString path;
        bool provider;
        std::optional<QString> expected;
        // The expected number of provider calls; 0 in the first case shows that a git on the PATH
        // wins before the provider runs.
        int asked;
    };
    const std::vector<Case> cases = {
        {"git on the path", withGit, true, systemGit, 0},
        {"no git, provider", empty, true, bundled, 1},
        {"no git, no provider", empty, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathScope scope(c.path);
        int asked = 0;
        if (c.provider)
            setBundledGitProvider([&]() -> Task<std::optional<QString>> {
                ++asked;
                co_return bundled;
            });
        EXPECT_EQ(runTask(resolvePluginGitExecutable()), c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(BundledGit, ThePlatformProviderHereIsTheSystemGit)
{
    const QString system = QStandardPaths::findExecutable(QStringLiteral("git"));
    ASSERT_FALSE(system.isEmpty()) << "git must be installed";
    EXPECT_EQ(runTask(platformGitProvider()()), system);
    // A git that left the PATH is none, not a stale answer.
    PathScope scope(QStringLiteral("/nonexistent"));
    EXPECT_EQ(runTask(platformGitProvider()()), std::nullopt);
}
