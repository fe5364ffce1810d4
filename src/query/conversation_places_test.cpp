/*
 * Has the application's own writers produce output for one conversation, then asks for the read
 * decision as that conversation and as another. The owner must be allowed and the other asked, for
 * a link as well as for the file it points to. Where a writer also works without a conversation,
 * its output must land in a different folder and be asked for. A new way of keeping output is
 * covered by adding a keeper to the table.
 */
#include "query/conversation_places.h"

#include "query/tool_result_spiller.h"
#include "services/mcp/mcp_content_transform.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/task_output.h"
#include "tests/support/async_test.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/temp_app_root.h"
#include "tool.h"
#include "tools/file_tools_sandbox.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

#include <functional>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QString kUser = QStringLiteral("u1");
const QString kProject = QStringLiteral("p1");
// Both ids have the same form and share user and project, so the conversation alone decides
// between allow and ask.
const QString kMine = QStringLiteral("0d3a7c52-5b1e-4f6a-9c2d-1e8f4a6b7c90");
const QString kTheirs = QStringLiteral("7f1e2d3c-4b5a-4968-8776-655443322110");

struct Keeper {
    const char* what;
    // Writes what the application keeps of one output for the conversation; its path.
    std::function<QString(const QString& conversationId)> write;
    // The subagent keeper turns this off, because its transcript path is built from a conversation
    // id.
    bool withoutConversation = true; // also written outside any conversation
};

// Every way the application writes output it keeps for a conversation.
std::vector<Keeper> keepers()
{
    return {
        {"a spilled tool result",
         [](const QString& c) {
             // 60000 characters are well over the limit of 1000, so the spill takes place and the
             // message names the saved file.
             const ToolResultSpillDecision d =
                 runTask(ToolResultSpiller::instance().maybeSpill(QString(60000, u'x'), 1000, kProject, QStringLiteral("call_1"), QStringLiteral("Bash"), kUser, c));
             // Depends on the wording of the spiller's message. The capture ends at the first
             // white space, which is the line break after the path.
             static const QRegularExpression saved(QStringLiteral("saved to: (\\S+)"));
             return d.message ? saved.match(*d.message).captured(1) : QString();
         }},
        {"an MCP binary result",
         [](const QString& c) {
             // The store is handed only the user and the project; the conversation id comes from
             // this scope, so it has to stay open while the store runs.
             const ToolCallScope call(ToolCallValues{.toolUseId = QStringLiteral("call_2"), .conversationId = c});
             const McpBinaryOutputStore store = mcpBinaryOutputStoreFor([] { return kUser; }, [] { return kProject; });
             const std::optional<McpStoredFile> stored = runTask(store("%PDF-1.4", QStringLiteral("application/pdf"), mcpBlobIdentifier("srv")));
             return stored ? stored->filepath : QString();
         }},
        {"a background task's output",
         [](const QString& c) { return runTask(taskOutputPath(kUser, c, QStringLiteral("b00000001"))); }},
        {"a subagent's output, a link to its transcript",
         [](const QString& c) {
             // The transcript file is created before the link to it, so the link has an existing
             // target.
             const QString output = runTask(taskOutputPath(kUser, c, QStringLiteral("a00000001")));
             const QString transcript = SessionPaths::sidechainFile(kUser, kProject, c, QStringLiteral("a00000001"));
             QFile f(transcript);
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             initTaskOutputAsSymlink(output, transcript);
             return output;
         },
         false},
    };
}

// Each such file is the conversation's own to read back without a question, and another
// conversation's to ask for, however the file came to be.
TEST(ConversationPlaces, EachConversationReadsBackOnlyItsOwnKeptOutputUnasked)
{
    test::TempAppRoot appRoot;
    FileToolsSandbox::resetForTests();
    FileToolsSandbox::warmAppDataRoot();
    // Takes the path first and the reader second, the reverse of the helper's last two arguments.
    const auto decide = [](const QString& path, const QString& reader) { return test::ownPlacesReadDecision(kUser, kProject, reader, path); };
    for (const Keeper& keeper : keepers()) {
        SCOPED_TRACE(keeper.what);
        const QString path = keeper.write(kMine);
        // An empty path means the keeper stored nothing, and the decisions below would then prove
        // nothing.
        ASSERT_FALSE(path.isEmpty());
        EXPECT_EQ(decide(path, kMine), "allow");
        EXPECT_EQ(decide(path, kTheirs), "ask");
        // The transcript itself, read by its own name.
        if (const QFileInfo link(path); link.isSymLink()) {
            // The target lies in another folder than the link, so it needs its own check under
            // both readers.
            EXPECT_EQ(decide(link.symLinkTarget(), kMine), "allow");
            EXPECT_EQ(decide(link.symLinkTarget(), kTheirs), "ask");
        }
        if (!keeper.withoutConversation)
            continue;
        // Without a conversation (a store used outside a call), nothing is anyone's own.
        const QString shared = keeper.write(QString());
        ASSERT_FALSE(shared.isEmpty());
        // In the same folder the shared file would count as this conversation's own and be
        // allowed.
        EXPECT_NE(QFileInfo(shared).path(), QFileInfo(path).path());
        EXPECT_EQ(decide(shared, kMine), "ask");
    }
    FileToolsSandbox::resetForTests();
}

} // namespace
