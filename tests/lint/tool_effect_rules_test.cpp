#include "source_lines.h"
#include "test_paths.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The classes of one source text that say whether they only read (every concrete tool does) but
// not what they do to the user's records: the permission engine would fall back to a guess.
QStringList toolsWithoutEffect(const QString& text)
{
    static const QRegularExpression comment(QStringLiteral(R"(//[^\n]*)"));
    QString code = text;
    code.replace(comment, QString());
    // A class, or a macro that stamps out classes, runs to the next one.
    static const QRegularExpression start(QStringLiteral(R"((?:^|\n)\s*(?:class|struct|#define)\s+(\w+))"));
    QStringList out;
    QRegularExpressionMatchIterator it = start.globalMatch(code);
    QList<std::pair<qsizetype, QString>> starts;
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        starts.append({m.capturedStart(), m.captured(1)});
    }
    for (qsizetype i = 0; i < starts.size(); ++i) {
        const qsizetype end = i + 1 < starts.size() ? starts[i + 1].first : code.size();
        const QString body = code.mid(starts[i].first, end - starts[i].first);
        if (body.contains(QLatin1String("readOnly() const override")) && !body.contains(QLatin1String("effect() const override")))
            out << starts[i].second;
    }
    return out;
}

} // namespace

// Every tool of the application declares its effect (reads, changes, deletes, publishes, cannot be
// undone) beside its name, where it joins the registry; the permission engine reads it.
TEST(ToolEffectRules, EveryToolDeclaresItsEffect)
{
    // The rule sees what it is for.
    EXPECT_EQ(toolsWithoutEffect(QStringLiteral("class Quiet : public AiTool {\n    bool readOnly() const override { return false; }\n};\n"
                                                "class Said : public AiTool {\n    bool readOnly() const override { return false; }\n"
                                                "    ToolEffect effect() const override { return ToolEffect::deletes; }\n};\n")),
              QStringList{QStringLiteral("Quiet")});

    QStringList offenders;
    QDirIterator it(tallisk::test::sourceDir() + QStringLiteral("/src"), {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    int tools = 0;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("_test.cpp")))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QString text = QString::fromUtf8(f.readAll());
        tools += int(text.count(QLatin1String("readOnly() const override")));
        for (const QString& name : toolsWithoutEffect(text))
            offenders << path.mid(tallisk::test::sourceDir().size() + 1) + QStringLiteral(": ") + name;
    }
    EXPECT_GT(tools, 0) << "no tool was found under src";
    EXPECT_TRUE(offenders.isEmpty()) << "tools without a declared effect:\n" << offenders.join(u'\n').toStdString();
}

// A delete or publish acts on the rows its card was drawn over: the registry reads them
// (readSubjects) before the arguments are checked and compares them again at dispatch. A path that
// dispatches an answered call without handing those rows over, or that stamps rows onto a call
// itself, would act on whatever the rows hold when it runs.
TEST(ToolEffectRules, AnsweredCallsCarryTheRowsReadBeforeTheirCard)
{
    QStringList offenders;
    int dispatchers = 0;
    static const QRegularExpression answered(QStringLiteral(R"(\b\w+\.userApproved\s*=)"));
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        const bool registry = rel == QLatin1String("tool_registry.cpp");
        if (!registry && answered.match(text).hasMatch() && text.contains(QLatin1String("->dispatch("))) {
            ++dispatchers;
            if (!text.contains(QLatin1String("approvedSubjects = subjects")) || !text.contains(QLatin1String("readSubjects(")))
                offenders << rel + QStringLiteral(": dispatches an answered call without the rows read before its card");
        }
        if (!registry && text.contains(QLatin1String("values.approvedSubjects")))
            offenders << rel + QStringLiteral(": sets the approved rows of a running call itself");
    });
    EXPECT_GE(dispatchers, 2) << "the rule reads the turn loop and the subagent runner";
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(u'\n').toStdString();
}
