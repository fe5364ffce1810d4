#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A path of a shell line is judged where the kernel takes it: shellPath (path_validation.cpp)
// follows each part's link before the ".." after it. A path tidied as text first ("dl/../.." with
// dl a link) is judged somewhere the command never goes, so the shell walk tidies no path itself.
TEST(ShellPathRules, TheShellWalkJudgesNoPathTidiedAsText)
{
    // Windows applies ".." to the text, so the resolver's own join for that style is the one use.
    const QRegularExpression tidy(
        QStringLiteral(R"((?<!windows \? )\bjoinPath\(|\bnormalizePath\(|QDir::cleanPath\(|\babsoluteFilePath\(|\bcanonicalFilePath\()"));
    ASSERT_TRUE(tidy.match(QStringLiteral("p = joinPath(cwd, p, style);")).hasMatch());
    ASSERT_TRUE(tidy.match(QStringLiteral("QFileInfo(QDir(cwd), probe).absoluteFilePath()")).hasMatch());
    ASSERT_FALSE(tidy.match(QStringLiteral("return style == PathStyle::windows ? joinPath(cwd, path, style) : cwd;")).hasMatch());
    ASSERT_FALSE(tidy.match(QStringLiteral("const QString path = shellPath(raw, cwd, style);")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(tidy, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("utils/permissions/bash_")) && rel.endsWith(QLatin1String(".cpp"))) ||
               rel == QLatin1String("utils/permissions/path_validation.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "a shell path tidied as text before it is judged";
}

// A shell word's glob names what bash expands it to under the line's options (dotglob, nocaseglob,
// globstar, extglob): shell_glob.cpp is the one expander, so the permission walk lists no folder
// by a name filter and matches no word with another wildcard reading. A rule's own pattern (a
// rule's last name, a run-time word's pieces against it) keeps the rule's syntax. A command
// word's glob (git p*sh, env /bin/r[m]) is matched by shell_glob.cpp as well: fnmatch knows
// neither nocaseglob nor extglob.
TEST(ShellPathRules, ShellGlobsExpandOnlyThroughTheShellsOwnRules)
{
    const QRegularExpression other(QStringLiteral(
        R"(::glob\(|\bfnmatch\s*\(|\bGLOB_PERIOD\b|entry(?:Info)?List\(\s*\{|entry(?:Info)?List\(QStringList|wildcardToRegularExpression\((?!lastPart\b|piece\b|$))"));
    ASSERT_TRUE(other.match(QStringLiteral("::glob(pattern, GLOB_NOSORT | GLOB_PERIOD, nullptr, &found)")).hasMatch());
    ASSERT_TRUE(other.match(QStringLiteral("QDir(m).entryList({part}, which)")).hasMatch());
    ASSERT_TRUE(other.match(QStringLiteral("return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;")).hasMatch());
    ASSERT_TRUE(other.match(QStringLiteral("QRegularExpression(QRegularExpression::wildcardToRegularExpression(part)).match(name)")).hasMatch());
    ASSERT_FALSE(other.match(QStringLiteral("QDir(folderOf(m)).entryList(every)")).hasMatch());
    ASSERT_FALSE(other.match(QStringLiteral("const QRegularExpression name(QRegularExpression::wildcardToRegularExpression(lastPart));")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(other, [](const QString& rel) {
        return rel.startsWith(QLatin1String("utils/permissions/")) && rel.endsWith(QLatin1String(".cpp")) &&
               rel != QLatin1String("utils/permissions/shell_glob.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "a shell glob expanded around shell_glob.cpp";
}
