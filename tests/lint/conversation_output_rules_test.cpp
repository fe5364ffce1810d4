#include "tests/lint/source_lines.h"

#include <gtest/gtest.h>

// What the application keeps of a conversation's tools (spilled results, MCP files, background
// task outputs) goes to that conversation's own folder, which its permission context lists as
// its own: the folder functions that name it are the only way to the shared folders above. A
// writer that takes a shared folder directly makes output no rule can tell apart from another
// conversation's.
TEST(ConversationOutputRules, KeptOutputIsWrittenOnlyThroughTheConversationsOwnFolder)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\b(toolResultsPath|tasksPath)\s*\()")), [](const QString& rel) {
            // The folders' own definitions; the two functions that add the conversation's folder;
            // Read's card, which only hides a task output's path.
            static const QStringList allowed{QStringLiteral("tools/file_tools_sandbox.h"), QStringLiteral("tools/file_tools_sandbox.cpp"),
                                             QStringLiteral("query/tool_result_spiller.cpp"), QStringLiteral("tasks/task_output.cpp"),
                                             QStringLiteral("tools/file_read_tool.cpp")};
            return !allowed.contains(rel);
        });
    EXPECT_EQ(found, QStringList());
    // The permission context takes a conversation's own places from the one list of them.
    const QString providers = tallisk::test::sourceText(QStringLiteral("src/app/state/permission_context_providers.cpp"));
    EXPECT_TRUE(providers.contains(QLatin1String("ownKeptPlaces = conversationOwnPlaces(")));
    // Old outputs of the shared folder count as a conversation's own only as its transcript proved them.
    EXPECT_TRUE(tallisk::test::sourceText(QStringLiteral("src/query/conversation_places.cpp")).contains(QLatin1String("conversationOldTaskOutputs(")));
}

// The old shared task folder is read for a conversation only by what proves an output there its
// own; any other reader would hand one conversation's output to another.
TEST(ConversationOutputRules, TheOldSharedTaskFolderIsReadOnlyThroughTheProofOfOwnership)
{
    const QStringList found = tallisk::test::sourceLinesMatching(
        QRegularExpression(QStringLiteral(R"(\btaskOutputFolder\s*\([^,()]*,\s*(QString\(\)|\{\})\s*\))")),
        [](const QString& rel) { return rel != QStringLiteral("tasks/old_task_outputs.cpp"); });
    EXPECT_EQ(found, QStringList());
}
