#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// Every press of a judged target is armed with the send guard and followed by its outcome, so an
// approved press cannot send a form whose entries the page changed as it went.
TEST(BrowserSendGuardRules, EveryPressOfAJudgedTargetIsGuardedAndItsOutcomeRead)
{
    const QString actions = tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_agent_actions.cpp"));
    const qsizetype start = actions.indexOf(QLatin1String("Task<Json> BrowserAgentService::targetAction("));
    ASSERT_GE(start, 0);
    const qsizetype end = actions.indexOf(QLatin1String("\n}\n"), start);
    const QString body = actions.mid(start, end - start);
    const qsizetype presses = body.count(QRegularExpression(QStringLiteral("= action\\(page, std::move\\((\\w+)\\)")));
    EXPECT_GT(presses, 0);
    EXPECT_EQ(body.count(QRegularExpression(QStringLiteral("\\[\"guardSend\"\\] = approval->needed"))), presses) << "a press without the send guard armed";
    EXPECT_EQ(body.count(QLatin1String("requireSentAsApproved(page, failed)")), presses) << "a guarded press whose outcome is not read";
    // The runtime arms the guard only where the host asks for it, on the verify before the press.
    const QString runtime = tallisk::test::sourceText(QStringLiteral("assets/browser_agent/browser_agent_runtime.js"));
    EXPECT_EQ(runtime.count(QLatin1String("armSendGuard(")), 1) << "the guard is armed somewhere other than the verify of a guarded press";
    EXPECT_TRUE(runtime.contains(QLatin1String("if (args.guardSend && args.expectedFingerprint != null")));
}
