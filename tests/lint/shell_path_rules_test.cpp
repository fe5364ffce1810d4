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
