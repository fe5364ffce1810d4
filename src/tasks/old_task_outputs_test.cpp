/*
 * Checks which files in a user's shared tasks folder a conversation may read without being asked,
 * and which of them the TaskOutput tool returns by id. A test writes output files and links,
 * builds transcript messages in memory and hands them as JSON lines to learnOldTaskOutputs, which
 * fills state that outlives the fixture. The read decision and the tool are then queried against
 * that state. The files have to exist before resume runs, because learning looks at the disk as
 * well as at the transcript.
 */
#include "tasks/old_task_outputs.h"

#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/temp_app_root.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/task_output_tools.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QString kOwner = QStringLiteral("u1");
const QString kOwnerProject = QStringLiteral("p1");
// Two conversations of the same user and project, so only the conversation id can tell their files
// apart.
const QString kResumed = QStringLiteral("0d3a7c52-5b1e-4f6a-9c2d-1e8f4a6b7c90");
const QString kOther = QStringLiteral("7f1e2d3c-4b5a-4968-8776-655443322110");

class OldTaskOutputsTest : public ::testing::Test {
protected:
    // The sandbox state and the learnt outputs outlive a fixture, so both are cleared before the
    // folder is made. The empty conversation id makes ensureTaskOutputDir give the shared tasks
    // folder itself.
    OldTaskOutputsTest()
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        forgetOldTaskOutputsForTests();
        flat = runTask(ensureTaskOutputDir(kOwner, QString()));
    }
    ~OldTaskOutputsTest() override
    {
        forgetOldTaskOutputsForTests();
        FileToolsSandbox::resetForTests();
    }

    // An output in the old shared folder, as a task of before wrote it.
    QString oldOutput(const QString& taskId, const QByteArray& bytes = "built\n")
    {
        // f closes on return, so the bytes are on disk before a caller resumes a conversation.
        const QString path = QDir(flat).filePath(taskId + ".out");
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
    // Creates an empty sidechain transcript for the agent and links to it from the shared folder.
    // No message records these agent ids, so the link's target alone shows which conversation it
    // belongs to.
    QString oldAgentLink(const QString& conversationId, const QString& agentId)
    {
        const QString transcript = SessionPaths::sidechainFile(kOwner, kOwnerProject, conversationId, agentId);
        QFile t(transcript);
        EXPECT_TRUE(t.open(QIODevice::WriteOnly));
        const QString link = QDir(flat).filePath(agentId + ".out");
        EXPECT_TRUE(QFile::link(transcript, link));
        return link;
    }
    // Task id and output path sit in toolUseResult as structured data, apart from the visible
    // text. The tool's name is a parameter so that a case can use one that starts no task.
    static std::shared_ptr<UserMessage> started(const QString& tool, const QString& taskId, const QString& outputFile)
    {
        auto m = std::make_shared<UserMessage>(QStringLiteral("Command running in background with ID: ") + taskId);
        m->toolCallId = QStringLiteral("call_") + taskId;
        m->toolName = tool;
        m->toolUseResult = Json{{"ok", true},
                                {"data", {{"status", "async_launched"}, {"taskId", taskId.toStdString()}, {"outputFile", outputFile.toStdString()}}}};
        return m;
    }
    // With meta false the same XML stands for text in a user's message, which must not count as
    // the application's record.
    static std::shared_ptr<UserMessage> notified(const QString& taskId, const QString& outputFile, bool meta = true)
    {
        auto m = std::make_shared<UserMessage>(renderShellNotificationXml(taskId, QStringLiteral("local_bash"), QStringLiteral("call_x"),
                                                                          outputFile, QStringLiteral("completed"), QStringLiteral("done"), 0));
        m->isMeta = meta;
        return m;
    }
    // The transcript's lines, as the store keeps them, read back on resume.
    static void resume(const QString& conversationId, const QList<MessagePtr>& messages)
    {
        // One JSON line per message. runTask waits for the worker, so the learnt outputs are in
        // place when this returns.
        QByteArray lines;
        for (const MessagePtr& m : messages)
            lines += m->toJsonLine() + "\n";
        runTask(learnOldTaskOutputs(kOwner, kOwnerProject, conversationId, QString::fromUtf8(lines)));
    }
    static std::string decide(const QString& path, const QString& reader)
    {
        return test::ownPlacesReadDecision(kOwner, kOwnerProject, reader, path);
    }

    // As a member it exists before the constructor body asks for the folder, and it goes only
    // after the destructor body has reset the shared state.
    test::TempAppRoot appRoot;
    QString flat;
};

// An old output is read back unasked only where the conversation's own transcript holds the
// application's record of it, or where it links into the conversation's own sidechain folder.
TEST_F(OldTaskOutputsTest, AnOldOutputIsOwnOnlyByTheApplicationsRecordInTheTranscript)
{
    const QString byStart = oldOutput("b00000001");
    const QString byNotice = oldOutput("b00000002");
    const QString pasted = oldOutput("b00000003");
    const QString quoted = oldOutput("b00000004");
    const QString theirs = oldOutput("b00000005");
    const QString byForeignTool = oldOutput("b00000006");
    // The record below gives this path under task id b00000009, so id and file name disagree.
    const QString misnamed = oldOutput("b00000007");
    const QString agent = oldAgentLink(kResumed, "a00000001");
    const QString theirAgent = oldAgentLink(kOther, "a00000002");
    // Recorded as this conversation's, then replaced by a link to a file of the user's elsewhere.
    const QString swapped = QDir(flat).filePath("b00000008.out");
    // The link already stands when resume runs, so the recorded name leads elsewhere from the
    // moment of learning.
    const QString secret = appRoot.path() + "/secret.txt";
    QFile s(secret);
    ASSERT_TRUE(s.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QFile::link(secret, swapped));

    // Only the text of the notification is copied here, not its meta mark, so path and XML are
    // both plain user text.
    auto paste = std::make_shared<UserMessage>(QStringLiteral("look at ") + pasted + "\n" + notified("b00000003", pasted)->text);
    // kOther is resumed first: the last checks show that resuming kResumed afterwards did not drop
    // what was learnt for it.
    resume(kOther, {started("Bash", "b00000005", theirs)});
    resume(kResumed, {started("Bash", "b00000001", byStart), notified("b00000002", byNotice), paste, notified("b00000004", quoted, false),
                   started("mcp__srv__run", "b00000006", byForeignTool), started("Bash", "b00000009", misnamed),
                   started("Agent", "b00000008", swapped)});

    // mine is the decision expected when kResumed reads the path.
    const struct {
        const char* what;
        QString path;
        const char* mine;
    } cases[] = {
        {"started by this conversation's Bash", byStart, "allow"},
        {"named by this conversation's task notification", byNotice, "allow"},
        {"a path and a notification pasted by the user", pasted, "ask"},
        {"a notification quoted in the user's message", quoted, "ask"},
        {"another conversation's output", theirs, "ask"},
        {"a record from a tool that starts no task", byForeignTool, "ask"},
        {"a record naming another task's file", misnamed, "ask"},
        {"a subagent's link into this conversation's sidechain", agent, "allow"},
        {"a subagent's link into another conversation's sidechain", theirAgent, "ask"},
        {"a recorded file now a link leading elsewhere", swapped, "ask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decide(c.path, kResumed), c.mine);
    }
    // Each conversation's own record counts for it alone.
    EXPECT_EQ(decide(theirs, kOther), "allow");
    EXPECT_EQ(decide(byStart, kOther), "ask");
    // The files stay where the transcripts name them.
    EXPECT_TRUE(QFile::exists(byStart));
}

// TaskOutput reads an old task of this conversation's by id, and no other's.
TEST_F(OldTaskOutputsTest, TaskOutputFallsBackToTheConversationsOldOutputs)
{
    const QString mine = oldOutput("b00000011", "mine done\n");
    const QString theirs = oldOutput("b00000012", "theirs done\n");
    // On disk but named in no transcript: the file's presence alone must not be enough.
    oldOutput("b00000013", "never recorded\n");
    resume(kResumed, {started("Bash", "b00000011", mine)});
    resume(kOther, {started("Bash", "b00000012", theirs)});

    // The registry holds no task, so an output can come only from what was learnt. Its session id
    // is kResumed, the conversation on whose behalf the tool is asked.
    auto tasks = std::make_shared<TaskRegistry>(kResumed);
    ToolRegistry registry;
    registry.registerTool(std::make_shared<TaskOutputTool>([tasks] { return tasks; }, [] { return kOwner; }));
    const auto output = [&](const char* id) {
        const Json r = runTask(registry.dispatch(nullptr, toJsonText(Json{{"task_id", id}}), QStringLiteral("TaskOutput"), QStringLiteral("t1")),
                               20000)
                           .result;
        return r.value("data", Json::object());
    };
    EXPECT_EQ(output("b00000011")["task"].value("output", ""), "mine done\n");
    // The first id belongs to kOther, the second to no transcript. Both expect the same status, so
    // the reply does not tell the two apart.
    for (const char* id : {"b00000012", "b00000013"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(output(id).value("retrieval_status", ""), "not_ready");
    }
}

} // namespace
