#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A hook runner that cannot give its hook's verdict reports it through hookGaveNoVerdict, which
// refuses the tool at its gate. A plain non-blocking error from a runner would let the tool run.
// The one exception is a command hook's own exit code other than 0 and 2, which is its answer.
TEST(HookVerdictRules, RunnersReportEveryFailureAsNoVerdict)
{
    const QRegularExpression soft(QStringLiteral(R"(HookOutcome::nonBlockingError|HookExecutionResult::error\()"));
    QStringList found = tallisk::test::sourceLinesMatching(soft, [](const QString& rel) { return rel.startsWith(QLatin1String("utils/hooks/executors/")); });
    const QStringList exitCode = tallisk::test::sourceLinesMatching(QRegularExpression(QStringLiteral(R"(exitCode != 0\))")), [](const QString& rel) {
        return rel == QLatin1String("utils/hooks/executors/command_executor.cpp");
    });
    ASSERT_EQ(exitCode.size(), 1) << "the command runner's exit-code line moved; update this rule";
    const QString allowed = QStringLiteral("src/utils/hooks/executors/command_executor.cpp:%1").arg(exitCode[0].section(u':', 1, 1).toInt() + 1);
    found.removeAll(allowed);
    EXPECT_TRUE(found.isEmpty()) << "a hook failure reported without hookGaveNoVerdict:\n" << found.join(u'\n').toStdString();
}
