#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A path rule is matched against every name of the file the path reaches: its canonical forms
// and, for a file with more than one hard link, its other names (identityForms of
// path_validation.cpp). A rule match that builds its forms from the canonical forms alone passes
// a hard link to a denied file unread.
TEST(PathIdentityRules, PathRulesMatchEveryNameOfTheFile)
{
    const QRegularExpression aroundIdentity(
        QStringLiteral(R"(rules\.match\([^;]*(?:formsOf\(|canonForms\())"));
    ASSERT_TRUE(aroundIdentity.match(QStringLiteral("x.rules.match(p, \"Read\", formsOf(canonForms), true, s);")).hasMatch());
    ASSERT_FALSE(aroundIdentity.match(QStringLiteral("x.rules.match(p, \"Read\", identityForms(p, f, x), true, s);")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(aroundIdentity, [](const QString& rel) {
        return rel.startsWith(QLatin1String("utils/permissions/")) || rel.startsWith(QLatin1String("tools/"));
    });
    EXPECT_EQ(found, QStringList()) << "a path rule is matched without the file's other names";
    const QString engine = tallisk::test::sourceText(QStringLiteral("src/utils/permissions/permission_engine_rules.cpp"));
    const qsizetype at = engine.indexOf(QStringLiteral("std::vector<std::string> pathForms("));
    ASSERT_GE(at, 0);
    EXPECT_TRUE(engine.mid(at, engine.indexOf(u'}', at) - at).contains(QStringLiteral("identityForms(")))
        << "the file tools' rule forms leave out the file's other names";
}

// A tool's path is the name as given: the model's " a" or "a\t" names that file, never "a". The
// resolver turns a path into a file only through expandPathAsGiven; a trim of the path, or the
// trimming expandPath, would make it reach the file of the trimmed name.
TEST(PathIdentityRules, ToolPathsAreResolvedAsGiven)
{
    const QString resolver = QStringLiteral("tools/tool_path_resolver.cpp");
    ASSERT_TRUE(tallisk::test::sourceText(QStringLiteral("src/") + resolver).contains(QStringLiteral("expandPathAsGiven(")))
        << "moved: keep the rule on it";
    // A blank path ("   ") is the base folder: only that test may trim.
    const QRegularExpression trimming(QStringLiteral(R"(\bexpandPath\s*\(|\.trimmed\(\)(?!\.isEmpty\(\)))"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(trimming, [&](const QString& rel) { return rel == resolver; }), QStringList());
}

// The permission side judges the very name the tool writes: a trim there would weigh the rules
// of "a" for a write of "a " and the reverse. Its paths become absolute only through
// expandPathAsGiven, and the canonical form rules are matched in keeps a POSIX name whole.
TEST(PathIdentityRules, PermissionPathsAreJudgedAsGiven)
{
    const QRegularExpression trimmingExpand(QStringLiteral(R"(\bexpandPath\s*\()"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(trimmingExpand, [](const QString& rel) {
                  return rel.startsWith(QLatin1String("utils/permissions/"));
              }),
              QStringList())
        << "the permission side trims a tool's path";
    const QString paths = tallisk::test::sourceText(QStringLiteral("src/utils/files/fs_paths.cpp"));
    const qsizetype at = paths.indexOf(QStringLiteral("QString FsPaths::canon("));
    ASSERT_GE(at, 0) << "moved: keep the rule on it";
    const QString body = paths.mid(at, paths.indexOf(QStringLiteral("\n}"), at) - at);
    for (const QString& line : body.split(u'\n'))
        if (line.contains(QStringLiteral(".trimmed()")))
            EXPECT_TRUE(line.contains(QStringLiteral("PathStyle::windows"))) << "canon trims a POSIX name: " << line.toStdString();
}
