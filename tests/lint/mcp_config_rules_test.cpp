#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The MCP configuration files are the user's (hand-edited, linked from a dotfile folder, maybe a
// FIFO in a cloned tree): they are read only through readRegularFile, which refuses what is no
// regular file unopened and bounds the size, and written only through the atomic writer in its
// form that writes where a link points.
TEST(McpConfigRules, ConfigurationFilesAreReadAndWrittenThroughTheOneReaderAndWriter)
{
    const QString rel = QStringLiteral("src/services/mcp/mcp_config.cpp");
    const QString text = tallisk::test::sourceText(rel);
    ASSERT_FALSE(text.isEmpty()) << rel.toStdString();

    static const QRegularExpression otherReads(QStringLiteral(
        R"(\bQFile\s+\w+\s*[({;]|\bQFile\s*\(|\.readAll\s*\(|\bQSaveFile\b|::open(at)?\s*\(|\bstd::[io]?fstream\b|\bfopen\s*\(|\breadFileBytes\s*\()"));
    QStringList found;
    for (auto it = otherReads.globalMatch(text); it.hasNext();)
        found << it.next().captured(0);
    EXPECT_TRUE(found.isEmpty()) << "the MCP configuration opens a file past readRegularFile or the atomic writer: "
                                 << found.join(QStringLiteral(", ")).toStdString();

    static const QRegularExpression writes(QStringLiteral(R"(\bwriteFileAtomically\s*\(([^;]*);)"));
    int writers = 0;
    for (auto it = writes.globalMatch(text); it.hasNext();) {
        const QString call = it.next().captured(1);
        ++writers;
        EXPECT_TRUE(call.contains(QLatin1String(".secret = true"))) << "a write that would replace a link: " << call.toStdString();
    }
    EXPECT_GE(writers, 1) << "the MCP configuration's writer was not found";
    EXPECT_TRUE(text.contains(QLatin1String("readRegularFile("))) << "the MCP configuration's reader was not found";
}
