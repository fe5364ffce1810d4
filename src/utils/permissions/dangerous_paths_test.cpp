/*
 * Checks the pattern lists, the matching in both path styles, the removal rules and the lifetime
 * of held patterns. The cases pass their path style explicitly, so Windows paths are tested on a
 * posix host and the other way round. Home-dependent cases set HOME for the whole process before
 * they ask, which works because the code under test looks the home folder up on each call.
 */
#include "utils/permissions/dangerous_paths.h"

#include "utils/files/fs_paths.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(DangerousPaths, ListsInTheirOrder)
{
    const QStringList read = readExcludeGlobs();
    EXPECT_EQ(read.size(), 29);
    EXPECT_EQ(read.front(), "**/.env");
    EXPECT_EQ(read.back(), "**/browser_cookies.json");
    EXPECT_EQ(read.count("**/id_rsa"), 2);
    EXPECT_EQ(qvProtectedWriteGlobs(), QStringList({"**/user_*/projects/*/sessions/**", "**/user_*/projects/*/memory/MEMORY.md",
                                                    "**/user_*/projects/*/agent-memory-snapshots/**"}));
    const QStringList sensitive = sensitiveWriteGlobs();
    EXPECT_EQ(sensitive.front(), "**/.git/**");
    // 5 folders and 16 secret globs take the indexes 0 to 20. The config names start at 21, and
    // .dovivo.json is the 21st of them, so 21 + 20 = 41. All 29 names end at 49, and the user-code
    // globs begin at 50.
    EXPECT_EQ(sensitive.indexOf("**/.dovivo.json"), 41);
    EXPECT_EQ(sensitive.value(50), "**/.config/git/config");
}

TEST(DangerousPaths, SensitiveWritesInBothPathStyles)
{
    // Each row spells one location in both styles and expects the same answer. The false rows are
    // near misses: keys.txt is not *.key, and .github is not the component .git.
    const struct {
        const char* windows;
        const char* posix;
        bool sensitive;
    } cases[] = {
        {"C:\\repo\\.git\\hooks\\pre-commit", "/repo/.git/hooks/pre-commit", true},
        {"C:\\Users\\Ann\\.ssh\\config", "/home/ann/.ssh/config", true},
        {"C:\\repo\\config\\.env.local", "/repo/config/.env.local", true},
        {"C:\\repo\\key.pem", "/repo/key.pem", true},
        {"C:\\repo\\a\\b\\server.key", "/repo/a/b/server.key", true},
        {"C:\\repo\\.bashrc", "/repo/.bashrc", true},
        // The folder itself: replacing it is as bad as writing in it.
        {"C:\\repo\\.git", "/repo/.git", true},
        {"C:\\repo\\.VSCode", "/repo/.vscode", true},
        {"C:\\repo\\keys.txt", "/repo/keys.txt", false},
        {"C:\\repo\\src\\git.txt", "/repo/src/git.txt", false},
        {"C:\\repo\\.github\\ci.yml", "/repo/.github/ci.yml", false},
        {"C:\\repo\\笔记\\草稿.md", "/repo/笔记/草稿.md", false},
    };
    for (const auto& c : cases) {
        // The path goes through canon with the style that is then passed on, as
        // matchesSensitiveWritePath requires.
        EXPECT_EQ(matchesSensitiveWritePath(FsPaths::canon(c.windows, PathStyle::windows), PathStyle::windows), c.sensitive)
            << c.windows;
        EXPECT_EQ(matchesSensitiveWritePath(FsPaths::canon(c.posix, PathStyle::posix), PathStyle::posix), c.sensitive)
            << c.posix;
    }
    // A checkout may sit on a disk that ignores case, where these are the protected files.
    for (const char* path : {"/repo/.GIT/config", "/repo/.Git/hooks/pre-commit", "/repo/.ENV", "/repo/KEY.PEM", "/repo/.BashRC"})
        EXPECT_TRUE(matchesSensitiveWritePath(path, PathStyle::posix)) << path;
    EXPECT_TRUE(matchesSensitiveWritePath("C:/REPO/.GIT/config", PathStyle::windows));
    // Ignoring case must not widen the match: .GITHUB is still a different folder from .git.
    EXPECT_FALSE(matchesSensitiveWritePath("/repo/.GITHUB/ci.yml", PathStyle::posix));
}

TEST(DangerousPaths, RemovalTargets)
{
    // Makes the /home/ann rows independent of who runs the test. They are true only because this
    // is the home folder; /home/ann/x below it is not dangerous.
    qputenv("HOME", "/home/ann");
    const struct {
        const char* path;
        bool dangerous;
    } cases[] = {
        {"/", true},          {"C:", true},          {"C:\\", true},          {"C:/", true},
        {"*", true},          {"C:\\repo\\*", true}, {"/home/ann", true},     {"/home/ann/", true},
        {"/etc", true},       {"C:\\Windows", true}, {"D:\\data", true},      {"C:\\\\Users\\\\\\\\Ann", false},
        {"C:\\Windows\\Temp", false}, {"C:\\repo\\build", false}, {"build", false}, {"/home/ann/x", false},
        {"//", true},
    };
    // Drive paths are run in posix style on purpose: the drive rules look at the text and apply in
    // either style.
    for (const auto& c : cases)
        EXPECT_EQ(isDangerousRemovalPath(c.path, PathStyle::posix), c.dangerous) << c.path;
    qputenv("HOME", "C:\\Users\\Ann");
    // Windows style ignores case here, so c:/users/ann is recognised as the home folder. The next
    // path adds doubled separators and a trailing one.
    EXPECT_TRUE(isDangerousRemovalPath("c:/users/ann", PathStyle::windows));
    EXPECT_TRUE(isDangerousRemovalPath("C:\\\\Users\\\\\\\\ANN\\", PathStyle::windows));
    EXPECT_FALSE(isDangerousRemovalPath("C:\\Users\\Ann\\proj", PathStyle::windows));
}

// One decision holds the patterns it built; the next builds them again, so a folder of the
// user's that has since become a link is protected where it now points.
TEST(DangerousPaths, HeldPatternsLastOneScope)
{
    const QByteArray savedHome = qgetenv("HOME");
    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    const QString elsewhere = root.filePath(QStringLiteral("elsewhere"));
    // .local is created without bin, so that the name is still free for the link made later.
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/.local")) && QDir().mkpath(elsewhere));
    qputenv("HOME", QFile::encodeName(home));
    // The real path is needed because the temporary folder may itself lie behind a link, while the
    // pattern names the link's final target.
    const QString planted = FsPaths::canon(*FsPaths::realpathBestEffort(elsewhere) + QStringLiteral("/ls"), PathStyle::posix);
    {
        const SensitiveWritePatternsScope decision;
        // This question also fills the scope's posix slot, at a time when .local/bin does not
        // exist and elsewhere is an ordinary folder.
        EXPECT_FALSE(matchesSensitiveWritePath(planted, PathStyle::posix));
        ASSERT_TRUE(QFile::link(elsewhere, home + QStringLiteral("/.local/bin")));
    }
    {
        // A new scope has empty slots, so the patterns are built again and now include the link's
        // target.
        const SensitiveWritePatternsScope next;
        EXPECT_TRUE(matchesSensitiveWritePath(planted, PathStyle::posix));
    }
    // With no scope alive the call builds its own patterns and sees the link as well.
    EXPECT_TRUE(matchesSensitiveWritePath(planted, PathStyle::posix));
    qputenv("HOME", savedHome);
}

} // namespace
