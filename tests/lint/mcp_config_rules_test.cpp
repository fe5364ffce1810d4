#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// The MCP configuration files are the user's (hand-edited, linked from a dotfile folder, maybe a
// FIFO in a cloned tree): they are read only through readRegularFile, which refuses what is no
// regular file unopened and bounds the size, and written only through the save of the user's files.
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

    // The configuration files are the user's: written by the one save that keeps links, mode,
    // owner and attributes. The atomic writer writes only the application's approvals record.
    EXPECT_TRUE(text.contains(QLatin1String("saveUserFile("))) << "the MCP configuration's writer was not found";
    const QString approvals = tallisk::test::definitionStartingWith(text, QStringLiteral("void McpConfigLoader::recordApproval("));
    static const QRegularExpression writes(QStringLiteral(R"(\bwriteFileAtomically\s*\(([^;]*);)"));
    EXPECT_EQ(text.count(writes), approvals.count(writes)) << "a configuration file is replaced by rename, splitting its hard links";
    for (auto it = writes.globalMatch(approvals); it.hasNext();) {
        const QString call = it.next().captured(1);
        EXPECT_TRUE(call.contains(QLatin1String(".secret = true"))) << "a write that would replace a link: " << call.toStdString();
    }
    EXPECT_TRUE(text.contains(QLatin1String("readRegularFile("))) << "the MCP configuration's reader was not found";
}
