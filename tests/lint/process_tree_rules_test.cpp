#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// A child that heads a tree of its own is set up and ended by utils/shell/process_tree, which
// marks every process the child starts and finds those that left its group or session. A group
// made by hand (setsid, setpgid) or signalled by hand (kill of a negative pid) leaves behind
// whatever called setsid itself.
TEST(ProcessTreeRules, OwnGroupsAreMadeAndEndedOnlyByTheProcessTree)
{
    // The MCP stdio transport takes its session from ownGroupChildSetup and signals that group in
    // its own shutdown steps.
    const QStringList allowed{QStringLiteral("utils/shell/process_tree.cpp"), QStringLiteral("services/mcp/transport/mcp_stdio_transport.cpp")};
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\bsetsid\s*\(|\bsetpgid\s*\(|\bkill\s*\(\s*-|\bkillpg\s*\(|\bsetChildProcessModifier\s*\()")),
        [&](const QString& rel) { return !allowed.contains(rel); });
    EXPECT_EQ(found, QStringList());
}
