#include "source_lines.h"

#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

namespace {

// The body of a member function of the browser agent's actions.
QString actionsFunction(const QString& actions, const char* name)
{
    const qsizetype start = actions.indexOf(QStringLiteral("BrowserAgentService::") + QLatin1String(name) + u'(');
    if (start < 0)
        return QString();
    return actions.mid(start, actions.indexOf(QLatin1String("\n}\n"), start) - start);
}

} // namespace

// Every press of a judged target goes through pressAsApproved, which arms the send guard and
// reads its outcome, so an approved press cannot send a form whose entries the page changed.
TEST(BrowserSendGuardRules, EveryPressOfAJudgedTargetIsGuardedAndItsOutcomeRead)
{
    const QString actions = tallisk::test::sourceText(QStringLiteral("src/services/browser_agent/browser_agent_actions.cpp"));
    const QString target = actionsFunction(actions, "targetAction");
    ASSERT_FALSE(target.isEmpty());
    EXPECT_FALSE(QRegularExpression(QStringLiteral("\\baction\\(page,")).match(target).hasMatch()) << "a press of a judged target around the send guard";
    EXPECT_GE(target.count(QLatin1String("pressAsApproved(page,")), 2);
    const QString press = actionsFunction(actions, "pressAsApproved");
    EXPECT_TRUE(press.contains(QLatin1String("arguments[\"guardSend\"] = approval->needed")) && press.contains(QLatin1String("requireSentAsApproved(page, failed)")))
        << press.toStdString();
    // The runtime arms the guard only where the host asks for it, on the verify before the press.
    const QString runtime = tallisk::test::sourceText(QStringLiteral("assets/browser_agent/browser_agent_runtime.js"));
    EXPECT_EQ(runtime.count(QLatin1String("armSendGuard(")), 1) << "the guard is armed somewhere other than the verify of a guarded press";
    EXPECT_TRUE(runtime.contains(QLatin1String("if (args.guardSend && args.expectedFingerprint != null")));
}
