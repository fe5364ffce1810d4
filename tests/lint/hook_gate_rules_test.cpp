#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

namespace {

// The code of a file without its line comments, one entry per line.
QStringList codeLines(const QString& text)
{
    QStringList lines = text.split(u'\n');
    for (QString& line : lines)
        line = line.section(QLatin1String("//"), 0, 0);
    return lines;
}

} // namespace

// An answer that only asks for the background is judged once it is the hook's whole answer by
// backgroundOnlyResult, which gives no verdict at a gate. An executor that returned its own
// success for it would let a gate's tool run on no verdict.
TEST(HookGateRules, ABackgroundOnlyAnswerIsJudgedByTheSharedResult)
{
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.startsWith(QLatin1String("utils/hooks/")) || rel == QLatin1String("utils/hooks/executors/sync_json_output.cpp"))
            return;
        const QStringList lines = codeLines(text);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (!lines[i].contains(QLatin1String("asksOnlyToRunInBackground(")))
                continue;
            // Either the answer is the whole answer (judged by the shared result) or it is the
            // first line of a running hook, which the run judges as leaving the gate.
            const QString next = lines.mid(i, 4).join(u'\n');
            EXPECT_TRUE(next.contains(QLatin1String("backgroundOnlyResult(")) || next.contains(QLatin1String("detachRequested = true")))
                << rel.toStdString() << ":" << i + 1 << ": " << lines[i].trimmed().toStdString();
        }
    });
}

// Both tool loops take what PreToolUse hooks refused from one decision, so a stop, a block and
// a deny refuse the judged call in the main loop as in a subagent's.
TEST(HookGateRules, BothToolLoopsTakeTheRefusalFromTheSharedDecision)
{
    for (const char* file : {"src/query_loop_tools.cpp", "src/services/subagent/local_agent_runner_tools.cpp"}) {
        const QString text = tallisk::test::sourceText(QString::fromLatin1(file));
        ASSERT_FALSE(text.isEmpty()) << file;
        EXPECT_TRUE(text.contains(QLatin1String("preToolUseRefusal("))) << file;
        EXPECT_FALSE(text.contains(QLatin1String("\"PreToolUse hook denied tool\""))) << file << ": a refusal text of its own";
    }
}

// "bash " goes in front of a hook's command only for a command that names a script, and the run
// remembers it did: a guard whose script bash cannot run then gives no verdict.
TEST(HookGateRules, BashIsPutInFrontOnlyOfAScriptPath)
{
    const QStringList lines = codeLines(tallisk::test::sourceText(QStringLiteral("src/utils/hooks/executors/command_executor.cpp")));
    ASSERT_FALSE(lines.isEmpty());
    int prefixes = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines[i].contains(QLatin1String("QStringLiteral(\"bash \") +")))
            continue;
        ++prefixes;
        const QString before = lines.mid(std::max<qsizetype>(0, i - 3), 3).join(u'\n');
        EXPECT_TRUE(before.contains(QLatin1String("rewritten = runsAScriptPath(")) && before.contains(QLatin1String("if (out.rewritten)")))
            << "line " << i + 1 << ": " << lines[i].trimmed().toStdString();
    }
    EXPECT_GT(prefixes, 0) << "the script rule moved: follow it here";
}
