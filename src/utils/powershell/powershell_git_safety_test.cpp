/*
 * Checks the two path predicates against a table of spellings, and the three helpers beneath them
 * with single inputs. The paths are plain strings under a made-up working directory.
 */
#include "utils/powershell/powershell_git_safety.h"

#include <gtest/gtest.h>

using namespace tallisk;

TEST(PowerShellGitSafety, DotGitAndGitInternalPlaces)
{
    const QString w = QStringLiteral("/work/proj");
    // A row holds the argument and the expected answers of the two predicates. Places in .git are
    // true for both, since the internal matcher includes the .git one; HEAD, refs, objects and
    // hooks are true only for the second. "src/.git" is false because only names at the top of the
    // working directory count.
    const struct {
        const char* argument;
        bool dotGit;
        bool internal;
    } cases[] = {
        {".git/hooks/pre-commit", true, true},
        {".GIT\\config", true, true},
        {"'.git/config'", true, true},
        {"\".git/config\"", true, true},
        {"-Path:.git\\hooks\\x", true, true},
        {"\u2013Path:.git\\hooks\\x", true, true},
        {"Microsoft.PowerShell.Core\\FileSystem::.git\\x", true, true},
        {".git.", true, true},
        {".git. . /hooks", true, true},
        {"git~1\\hooks", true, true},
        {"GIT~1", true, true},
        {"C:.git\\hooks", true, true},
        {".g`it/config", true, true},
        {"../proj/.git/config", true, true},
        {"../other/.git/config", false, false},
        {"/work/proj/.git/config", true, true},
        {"../../work/proj/.git", true, true},
        {"/work/other/.git", false, false},
        {"HEAD", false, true},
        {"./HEAD", false, true},
        {"refs/heads/main", false, true},
        {"objects/ab/cdef", false, true},
        {"hooks", false, true},
        {"objects2", false, false},
        {"src/.git", false, false},
        {"src/../.git/x", true, true},
        {"readme.md", false, false},
    };
    for (const auto& c : cases) {
        const QString a = QString::fromUtf8(c.argument);
        EXPECT_EQ(isDotGitPathPS(a, w), c.dotGit) << c.argument;
        EXPECT_EQ(isGitInternalPathPS(a, w), c.internal) << c.argument;
    }
}

TEST(PowerShellGitSafety, NormalisedForms)
{
    EXPECT_EQ(normalizeGitPathArg(QStringLiteral("./A/./b//C/")), QStringLiteral("a/b/c"));
    EXPECT_EQ(normalizeGitPathArg(QString()), QStringLiteral("."));
    // "... " loses its blank and its dots and becomes ".", so "x/." normalises to "x".
    EXPECT_EQ(normalizeGitPathArg(QStringLiteral("x/... ")), QStringLiteral("x"));
    EXPECT_EQ(resolveCwdReentry(QStringLiteral("../proj/../proj/x"), QStringLiteral("/w/proj")), QStringLiteral("x"));
    EXPECT_EQ(resolveCwdReentry(QStringLiteral("../other/x"), QStringLiteral("/w/proj")), QStringLiteral("../other/x"));
    // Only the step out and back is removed; the second "proj" is a folder inside. The capital in
    // the directory's name does not matter.
    EXPECT_EQ(resolveCwdReentry(QStringLiteral("../proj/proj/x"), QStringLiteral("/w/Proj")), QStringLiteral("proj/x"));
    EXPECT_EQ(resolveCwdReentry(QStringLiteral("../proj"), QStringLiteral("/w/proj")), QStringLiteral("."));
    EXPECT_EQ(resolveEscapingPathToCwdRelative(QStringLiteral("/W/PROJ/Sub"), QStringLiteral("/w/proj")), QStringLiteral("sub"));
    // The two paths share their first letters but not a folder.
    EXPECT_FALSE(resolveEscapingPathToCwdRelative(QStringLiteral("/w/project"), QStringLiteral("/w/proj")));
}
