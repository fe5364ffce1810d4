#include "tests/lint/source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using tallisk::test::definitionStartingWith;
using tallisk::test::sourceText;

// What a language server publishes waits only through registerPendingLSPDiagnostic, which cuts each
// finding and holds the waiting files to their budget; an entry erased anywhere but erasePending
// would leave the count of what is held wrong.
TEST(LspAnswerBoundsRules, FindingsWaitOnlyThroughTheBudgetedIntake)
{
    const QString text = sourceText(QStringLiteral("src/services/lsp/lsp_diagnostics.cpp"));
    ASSERT_FALSE(text.isEmpty());
    const QString intake = definitionStartingWith(text, QStringLiteral("void registerPendingLSPDiagnostic("));
    ASSERT_FALSE(intake.isEmpty()) << "registerPendingLSPDiagnostic moved; update this rule";
    EXPECT_EQ(text.count(QLatin1String("pending.emplace(")), 1);
    EXPECT_EQ(intake.count(QLatin1String("pending.emplace(")), 1) << "a finding waits without being cut or counted";
    EXPECT_LT(intake.indexOf(QLatin1String("boundFinding(")), intake.indexOf(QLatin1String("pending.emplace(")));
    EXPECT_GE(intake.indexOf(QLatin1String("kLspPendingBytes")), 0);
    const QString erase = definitionStartingWith(text, QStringLiteral("void erasePending("));
    ASSERT_FALSE(erase.isEmpty()) << "erasePending moved; update this rule";
    EXPECT_EQ(text.count(QRegularExpression(QStringLiteral(R"(\bpending\.erase\b|erase_if\(s\.pending)"))), 1) << "a waiting file leaves without its bytes";
    EXPECT_EQ(erase.count(QLatin1String("pending.erase(")), 1);
}

// The LSP tool counts and formats an answer only on a worker, and the text it gives is held to the
// tool's result budget.
TEST(LspAnswerBoundsRules, AnswersAreFormattedOnAWorkerWithinTheBudget)
{
    const QString text = sourceText(QStringLiteral("src/tools/lsp_tool.cpp"));
    ASSERT_FALSE(text.isEmpty());
    const QString execute = definitionStartingWith(text, QStringLiteral("Task<Json> LspTool::executeData("));
    ASSERT_FALSE(execute.isEmpty()) << "LspTool::executeData moved; update this rule";
    const qsizetype lambda = execute.indexOf(QLatin1String("std::function<std::pair<QString, Counts>()> describe"));
    const qsizetype worker = execute.indexOf(QLatin1String("onWorker<std::pair<QString, Counts>>(std::move(describe))"));
    ASSERT_GE(lambda, 0);
    ASSERT_GT(worker, lambda);
    for (const char* call : {"countResults(", "formatAnswer("}) {
        EXPECT_EQ(execute.count(QLatin1String(call)), 1) << call;
        const qsizetype at = execute.indexOf(QLatin1String(call));
        EXPECT_TRUE(at > lambda && at < worker) << call << " runs on the loop";
    }
    EXPECT_TRUE(execute.contains(QLatin1String("withinBudget(formatAnswer(")));
    EXPECT_EQ(text.count(QLatin1String("formatAnswer(")), 2) << "defined once, called once";
}
