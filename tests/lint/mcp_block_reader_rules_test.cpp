#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The readers of MCP content blocks throw on a block whose fields have the wrong type. A caller
// takes the blocks through mcpReadableBlocks first, so that one malformed block becomes a note
// instead of costing the card or the whole resource read; a file that calls a reader without it
// is a way around that.
TEST(McpBlockReaderRules, EveryCallerOfAThrowingReaderScreensTheBlocksFirst)
{
    const QRegularExpression reader(QStringLiteral(R"(\b(normalizeMcpContent|normalizeMcpContentBlock|estimateMcpContentTokens)\s*\()"));
    QStringList offenders;
    int callers = 0;
    tallisk::test::forEachSourceFile([&](const QString& rel, const QString& text) {
        if (rel.startsWith(QLatin1String("services/mcp/mcp_result_display.")))
            return;
        if (!reader.match(text).hasMatch())
            return;
        ++callers;
        if (!text.contains(QLatin1String("mcpReadableBlocks(")))
            offenders << rel;
    });
    EXPECT_GT(callers, 0) << "the rule no longer finds the readers it guards";
    EXPECT_EQ(offenders, QStringList()) << "reads MCP blocks without mcpReadableBlocks";
}
