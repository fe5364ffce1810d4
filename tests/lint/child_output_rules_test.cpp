#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A child's output is read by ChildOutput (utils/shell/child_output), which holds each stream
// within a budget and tells its owner when the budget is passed. Reading a QProcess's streams
// anywhere else lets a child fill the application's memory.
TEST(ChildOutputRules, EveryChildsOutputIsReadWithinABudget)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\breadAllStandard(Output|Error)\b|\breadyReadStandard(Output|Error)\b|)"
                                          R"(\bsetReadChannel\s*\(\s*QProcess::)")),
        [](const QString& rel) { return !rel.startsWith(QLatin1String("utils/shell/child_output.")); });
    EXPECT_EQ(found, QStringList());
}
