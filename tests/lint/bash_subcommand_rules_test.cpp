#include "tests/lint/source_lines.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace {

QString subcommandRuleSourceText(const QString& rel)
{
    QFile f(tallisk::test::sourceDir() + QStringLiteral("/src/") + rel);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The functions of a file ("name: body"), each from a line that starts a definition to the
// first "}" at the start of a line.
QStringList subcommandRuleFunctionsOf(const QString& text)
{
    static const QRegularExpression function(QStringLiteral(R"(\n[A-Za-z][\w:<>,&*\s]*\s[&*]?(\w+)\([^;{]*\)\s*(const\s*)?\n\{)"));
    QStringList out;
    for (QRegularExpressionMatchIterator it = function.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype end = text.indexOf(QLatin1String("\n}"), m.capturedEnd());
        out << m.captured(1) + QStringLiteral(": ") + text.mid(m.capturedStart(), end - m.capturedStart());
    }
    return out;
}

// The functions that hold a Bash rule against the named commands' words without reading the
// program's subcommand through the reader, where "git -C . push" hides "push".
QStringList matchersAroundTheSubcommandReader(const QString& text)
{
    static const QRegularExpression matchesNamed(QStringLiteral(R"(\.matches\(\s*"Bash"\s*,\s*named\.)"));
    QStringList out;
    for (const QString& f : subcommandRuleFunctionsOf(text))
        if (matchesNamed.match(f).hasMatch() && !f.contains(QLatin1String("subcommandReadings(")))
            out << f.section(u':', 0, 0);
    return out;
}

// git's own long options in the programs' table that take a value: its first two lists, those
// that take one attached or as the next word and those that take one only attached.
QStringList globalValueOptionsOfTheTable()
{
    const QString text = subcommandRuleSourceText(QStringLiteral("utils/bash/bash_subcommands.cpp"));
    const qsizetype from = text.indexOf(QLatin1String("{\"git\","));
    static const QRegularExpression list(QStringLiteral(R"(\{([^{}]*)\})"));
    static const QRegularExpression option(QStringLiteral(R"re("(--[a-z][a-z-]*)")re"));
    QStringList out;
    QRegularExpressionMatchIterator lists = list.globalMatch(text, from + 1);
    for (int n = 0; n < 2 && lists.hasNext(); ++n)
        for (QRegularExpressionMatchIterator it = option.globalMatch(lists.next().captured(1)); it.hasNext();)
            out << it.next().captured(1);
    return out;
}

} // namespace

// Deny and ask rules for a subcommand see each named command as its program reads it.
TEST(BashSubcommandRules, NamedCommandMatchersGoThroughTheSubcommandReader)
{
    // The rule sees what it is for.
    EXPECT_EQ(matchersAroundTheSubcommandReader(QStringLiteral("\nbool raw(int x)\n{\n    hit = rule.matches(\"Bash\", named.forms[i]);\n}\n"
                                                     "\nbool read(int x)\n{\n    hit = rule.matches(\"Bash\", named.forms[i]);\n"
                                                     "    for (auto& f : subcommandReadings(c, named)) {}\n}\n")),
              QStringList{QStringLiteral("raw")});

    QStringList found;
    QDirIterator it(tallisk::test::sourceDir() + QStringLiteral("/src/utils/permissions"), {"*.cpp"}, QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("_test.cpp")))
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        for (const QString& name : matchersAroundTheSubcommandReader(QString::fromUtf8(f.readAll())))
            found << path.section(u'/', -1) + QStringLiteral(": ") + name;
    }
    EXPECT_EQ(found, QStringList());
    EXPECT_TRUE(subcommandRuleSourceText(QStringLiteral("utils/permissions/bash_rule_candidates.cpp")).contains(QLatin1String("subcommandReadings(")));
}

// Where a subcommand stands is read from the one table of the programs' own options: a check of
// its own for "--git-dir" skips the wrong words for every option it does not list.
TEST(BashSubcommandRules, ProgramOptionsBeforeTheSubcommandAreReadFromOneTable)
{
    const QStringList options = globalValueOptionsOfTheTable();
    ASSERT_TRUE(options.contains(QStringLiteral("--git-dir")) && options.contains(QStringLiteral("--exec-path")) &&
                !options.contains(QStringLiteral("--no-pager")));
    const QRegularExpression ownCheck(QStringLiteral(R"re(==\s*"(%1)")re").arg(options.join(u'|')));
    EXPECT_TRUE(ownCheck.match(QStringLiteral(R"re(if (w == "--git-dir"))re")).hasMatch());
    EXPECT_EQ(tallisk::test::sourceLinesMatching(ownCheck,
                                                 [](const QString& rel) {
                                                     return (rel.startsWith(QLatin1String("utils/bash/")) ||
                                                             rel.startsWith(QLatin1String("utils/permissions/"))) &&
                                                            rel != QLatin1String("utils/bash/bash_subcommands.cpp");
                                                 }),
              QStringList());
}
