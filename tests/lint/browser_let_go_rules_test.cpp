#include "source_lines.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

// What the agent's input left waiting on a page (a dialog only the agent was shown, a file
// chooser) goes in one place: the bridge's page cancellation, reached only through the
// service's native cancel. Unsharing, a stop, a time-out and a turn's end all go through it.
TEST(BrowserLetGoRules, TheAgentLetsGoOfAPageThroughTheOneCancellation)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(->\s*dismissAgentDialog\s*\()"),
                                                  {QStringLiteral("services/browser_agent/windows_browser_agent_bridge.cpp")}),
              QStringList())
        << "dismisses the agent's dialog outside the bridge's page cancellation";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(call\s*\(\s*QStringLiteral\s*\(\s*"cancel"\s*\))"),
                                                  {QStringLiteral("services/browser_agent/browser_agent_scheduling.cpp")}),
              QStringList())
        << "asks the bridge to cancel a page outside BrowserAgentService::cancelNative";
}

// Every turn ends through AiService::sendMessage, which tells the turn's end on every path
// (answered, stopped, failed) before it passes a failure on; the chat's turns tell the browser
// agent, whose hold on a page must not outlive the turn.
TEST(BrowserLetGoRules, EveryTurnsEndReachesTheBrowserAgent)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\brunTurn\s*\()"), {QStringLiteral("query_engine/ai_service.cpp"), QStringLiteral("query_engine/ai_service.h")}),
              QStringList())
        << "runs a turn around sendMessage";
    const QString service = tallisk::test::sourceText(QStringLiteral("src/query_engine/ai_service.cpp"));
    const qsizetype start = service.indexOf(QLatin1String("Task<QString> AiService::sendMessage("));
    const qsizetype end = service.indexOf(QLatin1String("Task<QString> AiService::runTurn("), start);
    ASSERT_GE(start, 0);
    ASSERT_GT(end, start);
    const QString body = service.mid(start, end - start);
    const qsizetype told = body.indexOf(QLatin1String("options_.turnEnded()"));
    EXPECT_GE(told, 0) << "sendMessage does not tell the turn's end";
    EXPECT_LT(told, body.indexOf(QLatin1String("std::rethrow_exception(failure)"))) << "a failed or stopped turn ends untold";
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/app/state/ai_service_provider.cpp")).contains(QLatin1String("o.turnEnded = browserTurnEndFor(")))
        << "the chat's turns do not tell the browser agent that they ended";
}

// Every input the agent sends a page goes through BrowserAgentService::action, whose wait ends
// when the page opens a dialog under it; and the dialog's conversation is taken in one place, from
// the operation that raised it. An input sent around them (a clipboard paste did) waits beneath
// the dialog, and the turn's end would not let its dialog go.
TEST(BrowserLetGoRules, EveryAgentInputEndsOnItsDialogAndTheTurnOwnsIt)
{
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bactionWithGuard\s*\()"),
                                                  {QStringLiteral("services/browser_agent/browser_agent_actions.cpp"),
                                                   QStringLiteral("services/browser_agent/windows_browser_agent_bridge.h"),
                                                   QStringLiteral("services/browser_agent/windows_browser_agent_bridge_actions.cpp")}),
              QStringList())
        << "sends the agent's input around BrowserAgentService::action";
    EXPECT_EQ(tallisk::test::sourceFilesMatching(QStringLiteral(R"(\bdialogScope\s*=[^=])"), {QStringLiteral("services/browser_agent/browser_agent_service.cpp")}),
              QStringList())
        << "gives a dialog its conversation outside the dialog's event";
}
