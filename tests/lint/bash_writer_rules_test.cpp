#include "test_paths.h"
#include "utils/permissions/bash_writers.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

// Which words of a program it writes is answered by the writer registry alone
// (utils/permissions/bash_writers.cpp): the Edit deny rules, the protected places, acceptEdits
// and the allow rules all ask it. A second list of writing programs or of writing options is a
// second answer that drifts from the first; these rules find one by the registry's own names.

namespace {

const QRegularExpression& stringList()
{
    // A brace list of two or more string literals, over lines.
    static const QRegularExpression re(
        QStringLiteral(R"re(\{\s*"(?:[^"\\\n]|\\.)*"(?:\s*,\s*"(?:[^"\\\n]|\\.)*")+\s*,?\s*\})re"));
    return re;
}

QStringList literalsIn(const QString& list)
{
    static const QRegularExpression literal(QStringLiteral(R"re("((?:[^"\\\n]|\\.)*)")re"));
    QStringList out;
    for (auto it = literal.globalMatch(list); it.hasNext();)
        out << it.next().captured(1);
    return out;
}

// The registry's programs that write their operands, and its options that surely write as spelled
// in code ("--output", "-fprint", "of="); single letters are every program's and say nothing
// alone, and an option that only may write (tar's --file) is as often one that reads.
struct RegistryNames {
    QSet<QString> programs;
    QSet<QString> options;
};

RegistryNames registryNames()
{
    RegistryNames names;
    for (const tallisk::WriterSpelling& w : tallisk::writerSpellings()) {
        if (w.option.empty() && w.certainty == tallisk::WriteCertainty::writes)
            names.programs << QString::fromStdString(w.program);
        if (w.option.size() > 2 && w.certainty == tallisk::WriteCertainty::writes)
            names.options << QString::fromStdString(w.option);
    }
    return names;
}

// A list naming two or more writing programs, or holding a writing option, is a table of writes.
QString offence(const QStringList& literals, const RegistryNames& names)
{
    QStringList programs;
    for (const QString& l : literals) {
        if (names.options.contains(l))
            return l;
        if (names.programs.contains(l))
            programs << l;
    }
    programs.removeDuplicates();
    return programs.size() >= 2 ? programs.join(QStringLiteral(", ")) : QString();
}

// Where the lists of the given folders under src/ write: "file:line (names)".
QStringList tablesOfWrites(const QStringList& folders, const QStringList& allowed, const RegistryNames& names)
{
    QStringList found;
    const QString root = tallisk::test::sourceDir() + QStringLiteral("/src/");
    for (const QString& folder : folders) {
        QDirIterator it(root + folder, {"*.cpp", "*.h"}, QDir::Files);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = path.mid(root.size());
            if (rel.endsWith(QLatin1String("_test.cpp")) || allowed.contains(rel))
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
            for (QString& line : lines)
                line = line.section(QLatin1String("//"), 0, 0);
            const QString text = lines.join(u'\n');
            for (auto m = stringList().globalMatch(text); m.hasNext();) {
                const QRegularExpressionMatch list = m.next();
                const QString what = offence(literalsIn(list.captured()), names);
                const qsizetype line = text.left(list.capturedStart()).count(u'\n') + 1;
                if (!what.isEmpty())
                    found << QStringLiteral("src/%1:%2 (%3)").arg(rel).arg(line).arg(what);
            }
        }
    }
    return found;
}

} // namespace

TEST(BashWriterRules, TheRuleSeesATableOfWrites)
{
    const RegistryNames names = registryNames();
    ASSERT_TRUE(names.programs.contains(QStringLiteral("tee")) && names.options.contains(QStringLiteral("--output")));
    const auto listed = [&](const char* code) {
        const QRegularExpressionMatch m = stringList().match(QString::fromUtf8(code));
        return m.hasMatch() ? offence(literalsIn(m.captured()), names) : QString();
    };
    EXPECT_FALSE(listed(R"(static const std::set<std::string> names{"tee", "truncate", "ln"};)").isEmpty());
    EXPECT_FALSE(listed("{\"mkdir\",\n \"touch\", \"sed\"}").isEmpty());
    EXPECT_FALSE(listed(R"({"sort", {"--output", "--compress-program"}, "o"},)").isEmpty());
    EXPECT_FALSE(listed(R"({"find", {}, "", {"-exec", "-fprint"}},)").isEmpty());
    EXPECT_TRUE(listed(R"({"diff"}, {"cmp"}, {"tee"},)").isEmpty());
    EXPECT_TRUE(listed(R"({"--pager", "--html"})").isEmpty());
}

// The permission engine and the shell walk hold no list of writing programs, and the engine no
// list of writing options, but the registry. The walk's launcher table lists which of a
// launcher's options take a value (strace's --output among them) to find the command it runs;
// what those options write is the registry's.
TEST(BashWriterRules, OnlyTheRegistryListsWrites)
{
    const RegistryNames names = registryNames();
    RegistryNames programsOnly{names.programs, {}};
    const QStringList found =
        tablesOfWrites({QStringLiteral("utils/permissions")}, {QStringLiteral("utils/permissions/bash_writers.cpp")}, names) +
        tablesOfWrites({QStringLiteral("utils/bash")}, {}, programsOnly);
    EXPECT_TRUE(found.isEmpty()) << "tables of writes outside the writer registry:\n" << found.join(u'\n').toStdString();
}
