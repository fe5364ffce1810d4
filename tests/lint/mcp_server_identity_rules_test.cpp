#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

using namespace tallisk::test;

// Tool names and rules name a server by its tidied name, so the manager checks that name before
// it opens a server of any kind: a configured one against the other configured names, an agent's
// own one against those and the agent's others. A function that opens a transport without that
// check is a way for one server to take another's tools and rules.
TEST(McpServerIdentityRules, EveryServerTheManagerOpensHasItsNameCheckedFirst)
{
    const QString text = sourceText(QStringLiteral("src/services/mcp/mcp_connection_manager.cpp"));
    ASSERT_FALSE(text.isEmpty());
    const QRegularExpression opens(QStringLiteral(R"(\bco_await\s+buildTransport\()"));
    const QRegularExpression checked(QStringLiteral(R"(\bclashes_\.contains\(|\btaken\.constFind\()"));
    QStringList unchecked;
    int seen = 0;
    for (auto m = opens.globalMatch(text); m.hasNext();) {
        const QRegularExpressionMatch open = m.next();
        ++seen;
        // The function the call is in starts at the last definition at the start of a line.
        const qsizetype start = text.lastIndexOf(QRegularExpression(QStringLiteral(R"(\n(?:Task<|void |McpToolList )[^\n]*McpConnectionManager::)")),
                                                 open.capturedStart());
        const QString before = text.mid(start, open.capturedStart() - start);
        if (!checked.match(before).hasMatch())
            unchecked << before.section(u'\n', 1, 1);
    }
    EXPECT_GE(seen, 2) << "the rule no longer finds where the manager opens servers";
    EXPECT_TRUE(unchecked.isEmpty()) << "opens a server without checking its tidied name first:\n" << unchecked.join(u'\n').toStdString();
}

// A Skill tool whose callbacks leave out the MCP servers fails every skill that is a server's
// prompt or resource while still listing it; each place that fills them wires the servers.
TEST(McpServerIdentityRules, EverySkillToolIsGivenTheServers)
{
    const QRegularExpression filled(QStringLiteral(R"(\bInvokeSkillToolCallbacks\s+(\w+)\s*;)"));
    QStringList bare;
    int seen = 0;
    forEachSourceFile([&](const QString& rel, const QString& text) {
        if (!rel.endsWith(QLatin1String(".cpp")))
            return;
        for (auto m = filled.globalMatch(text); m.hasNext();) {
            const QString var = m.next().captured(1);
            ++seen;
            const QRegularExpression wired(QStringLiteral(R"(^(?!\s*//).*\b%1\.mcp\s*=)").arg(var), QRegularExpression::MultilineOption);
            if (!text.contains(wired))
                bare << rel + QStringLiteral(": ") + var;
        }
    });
    EXPECT_GT(seen, 0) << "the rule no longer finds where the Skill tool is wired";
    EXPECT_TRUE(bare.isEmpty()) << "a Skill tool without the MCP servers:\n" << bare.join(u'\n').toStdString();
}
