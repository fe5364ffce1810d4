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
