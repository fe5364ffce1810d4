/*
 * Checks how paths are resolved, displayed and refused, using the fixture's resolver, its project
 * folder (work) and its app-data root (root). Where a case needs another user, no project, no
 * desktop or Windows rules, the test builds a resolver of its own. Some tests change state shared
 * by the process, namely the project store and the warmed app-data root.
 */
#include "tools/tool_path_resolver.h"

#include "tests/support/file_tools_fixture.h"
#include "utils/files/fs_paths.h"

using namespace tallisk;

namespace {

class ResolverTest : public test::FileToolsFixture {};

TEST_F(ResolverTest, RelativePathsFollowTheProjectRootElseTheAppDataRoot)
{
    const ReadPathResolution r = resolver->resolveRead(QStringLiteral("src/main.c"));
    EXPECT_EQ(r.absolutePath, QDir(work).filePath("src/main.c"));
    EXPECT_EQ(r.displayPath, "src/main.c");
    EXPECT_EQ(r.base, work);
    EXPECT_FALSE(r.isBase);
    // On a desktop a write outside the project is resolved, not refused, and is displayed by its
    // full path as it has no relative form.
    const SandboxedPath outside = resolver->resolveWrite(QStringLiteral("/etc/hosts"));
    EXPECT_EQ(outside.displayPath, "/etc/hosts");

    const ToolPathResolver noProject(QStringLiteral("u1"), std::nullopt, true);
    EXPECT_EQ(noProject.resolveRead(QStringLiteral("x.txt")).absolutePath, QDir(root).filePath("x.txt"));
    EXPECT_FALSE(noProject.hasProjectRoot());

    // The first two are blank and take the early return; "." goes the whole way and is found to be
    // the base by comparing paths.
    for (const char* blank : {"", "   ", "."}) {
        EXPECT_TRUE(resolver->resolveRead(QString::fromLatin1(blank)).isBase) << blank;
        EXPECT_EQ(resolver->resolveRead(QString::fromLatin1(blank)).absolutePath, work);
    }
    EXPECT_TRUE(resolver->resolveRead(std::nullopt).isBase);
}

TEST_F(ResolverTest, TildeExpandsToHome)
{
    const QString home = *FsPaths::homeFolder();
    EXPECT_EQ(resolver->resolveRead(QStringLiteral("~")).absolutePath, home);
    // Spaces around it make it a name of the folder's own, never the home folder's file.
    EXPECT_EQ(resolver->resolveWrite(QStringLiteral(" ~/notes.md ")).absolutePath, QDir(work).filePath(" ~/notes.md "));
}

// Hostile paths: every spelling that leads into another account's folder is refused, also
// through ".." and through the home folder; NUL bytes never reach the file system.
TEST_F(ResolverTest, OtherAccountsAndNulBytesAreRefused)
{
    const QString other = QDir(root).filePath("user_u2/projects/p/memory/a.md");

    // A file deep in the other account, a way out of the own folder through "..", and the
    // account's folder itself.
    for (const QString& p : {other, QString(QDir(root).filePath("user_u1/../user_u2/x")), QString(root + "/user_u2")}) {
        try {
            resolver->resolveWrite(p);
            ADD_FAILURE() << "accepted " << p.toStdString();
        } catch (const SandboxViolation& v) {
            // Only the start is compared, because the rest of the message differs with each path.
            EXPECT_TRUE(v.message().startsWith("path resolves into another account's data tree: " + root)) << v.message().toStdString();
            EXPECT_TRUE(QString::fromUtf8(v.what()).startsWith("SandboxViolation: "));
        }
        EXPECT_THROW(resolver->resolveRead(p), SandboxViolation);
    }

    // The same path is accepted for its owner, so the refusal depends on the user id and not on
    // the path alone.
    const ToolPathResolver owner(QStringLiteral("u2"), std::nullopt, true);
    EXPECT_EQ(owner.resolveWrite(other).absolutePath, other);

    const QString withNul = QStringLiteral("a") + QChar(0) + QStringLiteral("b.txt");
    // The unary plus turns each lambda into a plain function pointer. Without it the two would
    // have different types and the loop could not deduce one list type.
    for (auto resolve : {+[](const ToolPathResolver& r, const QString& p) { r.resolveRead(p); },
                         +[](const ToolPathResolver& r, const QString& p) { r.resolveWrite(p); }}) {
        try {
            resolve(*resolver, withNul);
            ADD_FAILURE() << "NUL accepted";
        } catch (const SandboxViolation& v) {
            EXPECT_EQ(v.message(), "path contains null byte");
        }
    }
    // The same inputs that throw above come back from resolveSync without an error.
    EXPECT_EQ(resolver->resolveSync(withNul), withNul);
    EXPECT_EQ(resolver->resolveSync(other), other);
    EXPECT_EQ(resolver->resolveSync(std::nullopt), work);
}

TEST_F(ResolverTest, ConfinedModeKeepsPathsInsideTheAppDataRoot)
{
    const ToolPathResolver confined(QStringLiteral("u1"), std::nullopt, false);
    EXPECT_EQ(confined.resolveRead(QStringLiteral("user_u1/a.txt")).absolutePath, QDir(root).filePath("user_u1/a.txt"));
    try {
        confined.resolveRead(QStringLiteral("/etc/passwd"));
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.message(), "path must be relative to the app data dir, got absolute: /etc/passwd");
    }
    try {
        // Relative, yet refused, since it leads one level above the root. The message quotes the
        // path as it was given, not its absolute form.
        confined.resolveWrite(QStringLiteral("../outside.txt"));
        ADD_FAILURE();
    } catch (const SandboxViolation& v) {
        EXPECT_EQ(v.message(), QString::fromUtf8("write rejected \u2014 mobile builds confine writes to the app data dir; "
                                                 "use a relative path instead of: ../outside.txt"));
    }
}

TEST_F(ResolverTest, WindowsRulesOfTheExamples)
{
    ProjectPathStore::instance().set(QStringLiteral("pw"), {{}, QStringLiteral("C:\\work\\app")});
    // The style is passed explicitly, so the Windows rules are tested on every host. Display paths
    // use forward slashes, inside the project and outside it.
    const ToolPathResolver win(QStringLiteral("u1"), QStringLiteral("pw"), true, PathStyle::windows);
    const ReadPathResolution r = win.resolveRead(QStringLiteral("src\\main.c"));
    EXPECT_EQ(r.absolutePath, "C:\\work\\app\\src\\main.c");
    EXPECT_EQ(r.displayPath, "src/main.c");
    EXPECT_EQ(win.resolveWrite(QStringLiteral("C:\\other\\x.txt")).displayPath, "C:/other/x.txt");
}

TEST_F(ResolverTest, DisplayDirsListProjectThenUserFolders)
{
    ProjectPathStore::instance().set(QStringLiteral("p1"), {{QStringLiteral("/extra/one"), QString()}, work});
    const QStringList dirs = resolver->displaySearchDirs();
    // Asserted, as the lines below index up to 3 and a shorter list would be read past its end.
    ASSERT_EQ(dirs.size(), 4);
    EXPECT_EQ(dirs[0], work);
    EXPECT_EQ(dirs[1], "/extra/one");
    // Both sides are brought to forward slashes, so the comparison does not depend on the
    // separators of the host.
    EXPECT_EQ(QDir::fromNativeSeparators(dirs[3]), QDir::fromNativeSeparators(FileToolsSandbox::userRootPath("u1")));
}

TEST_F(ResolverTest, UnwarmedRootIsAStateError)
{
    FileToolsSandbox::resetForTests();
    // An error type of its own, not a SandboxViolation: the path is fine, but the app-data root is
    // not known yet.
    EXPECT_THROW(resolver->resolveRead(QStringLiteral("a")), SandboxNotWarmedError);
    // Warmed again because the reset acts on static state that outlives this test.
    FileToolsSandbox::warmAppDataRoot();
}

} // namespace
