#include "tests/lint/source_lines.h"
#include "utils/bash/bash_named_commands.h"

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

// How awk reads its line (its options, its program, its file operands, what the program writes
// or runs) is answered once, by awkLine in the writer registry. A check of its own on the
// program's name reads the line another way: the in-place and program-file spellings it misses
// are the ones an attacker picks.
TEST(WriteCoverageRules, OnlyTheAwkReaderReadsAnAwkLine)
{
    const QRegularExpression awkName(QStringLiteral(R"re([!=]=\s*"[gmn]?awk"|"[gmn]?awk"\s*[!=]=|starts_with\("[gmn]?awk)re"));
    ASSERT_TRUE(awkName.match(QStringLiteral(R"(if (program == "gawk" || program == "mawk"))")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(awkName, [](const QString& rel) {
        return (rel.startsWith(QLatin1String("utils/permissions/")) || rel.startsWith(QLatin1String("utils/bash/")) ||
                rel.startsWith(QLatin1String("tools/"))) &&
               rel != QLatin1String("utils/permissions/bash_writers.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "an awk line is read outside the writer registry's awk reader";
}

// What a launcher runs is the walk's answer (the launcher table in bash_named_commands.cpp, read
// through isBashLauncher and commandsALauncherRuns); the deny side unwraps by it, and an allow
// rule on a launcher defers to the command behind it by the same table. A launcher's name in the
// code that matches allow rules is a second list that misses the next launcher the table gains.
TEST(WriteCoverageRules, TheAllowSideNamesNoLauncherOfItsOwn)
{
    QStringList names{QStringLiteral("env")};
    for (const tallisk::BashLauncherSpec& l : tallisk::bashLauncherTable())
        names << QRegularExpression::escape(QString::fromStdString(l.name));
    ASSERT_TRUE(names.contains(QStringLiteral("nice")));
    // Compared with a word or listed: a launcher's name in a message or a parameter says nothing.
    const QString alternatives = names.join(u'|');
    const QRegularExpression launcher(
        QStringLiteral(R"re([!=]=\s*"(?:%1)"|"(?:%1)"\s*[!=]=|[{,]\s*"(?:%1)"\s*[,}])re").arg(alternatives));
    ASSERT_TRUE(launcher.match(QStringLiteral(R"(if (w == "nohup" || w == "stdbuf"))")).hasMatch());
    const QStringList found = tallisk::test::sourceLinesMatching(launcher, [](const QString& rel) {
        return rel == QLatin1String("utils/permissions/permission_engine_rules.cpp") ||
               rel == QLatin1String("utils/permissions/permission_engine_bash.cpp");
    });
    EXPECT_EQ(found, QStringList()) << "allow rules are matched against a launcher list other than the walk's table";
    // Nor do they take launchers off by the rule candidates' own short list.
    const QRegularExpression stripping(QStringLiteral(R"re(\bstrip(?:Wrappers|SafeWrappers)\w*\()re"));
    EXPECT_EQ(tallisk::test::sourceLinesMatching(stripping, [](const QString& rel) {
                  return rel == QLatin1String("utils/permissions/permission_engine_rules.cpp");
              }),
              QStringList())
        << "a walked command's allow forms take launchers off by a list other than the walk's table";
}
