#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// Which tools an Edit rule speaks for is answered once, where the rules are matched
// (PermissionRules in permission_rule.cpp): its denies and asks hold for Write and Delete there.
// Another place of the permission engine that names those tools beside Edit is a second answer
// that drifts from the first. The bundled rule set lists its own rules by tool.
TEST(WriteCoverageRules, OnlyTheMatcherSaysWhatAnEditRuleCovers)
{
    const QRegularExpression beside(QStringLiteral(R"re("Edit".*"(?:Write|Delete)"|"(?:Write|Delete)".*"Edit")re"));
    ASSERT_TRUE(beside.match(QStringLiteral(R"(if (tool == "Write") tool = "Edit";)")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(beside, [](const QString& rel) {
        return rel.startsWith(QLatin1String("utils/permissions/")) && rel != QLatin1String("utils/permissions/permission_rule.cpp") &&
               rel != QLatin1String("utils/permissions/bundled_rules.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "the permission engine decides which tools an Edit rule covers outside its matcher";
}

// The links a command makes are the writer registry's answer (bash_writers.cpp): a write below a
// link made in the line is judged below its target. A check of its own on the program's name
// would miss the spellings the registry knows (link, cp -s, cp -l, a path to the program).
TEST(WriteCoverageRules, OnlyTheRegistryKnowsWhatMakesALink)
{
    const QRegularExpression linkName(QStringLiteral(R"re([!=]=\s*"(?:ln|link)"|"(?:ln|link)"\s*[!=]=)re"));
    ASSERT_TRUE(linkName.match(QStringLiteral(R"(if (program != "ln" && program != "cp"))")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(linkName, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("utils/permissions/")) || rel.startsWith(QLatin1String("utils/bash/"))) &&
               rel != QLatin1String("utils/permissions/bash_writers.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "a program that makes links is named outside the writer registry";
}
