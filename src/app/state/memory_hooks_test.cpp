/*
 * Checks which receiver a memory hook tells, by replacing the conversation sources with recorders
 * that log each call as one line of text. The tests build hooks from the fixture's container, run
 * them on paths made by FileToolsSandbox and compare the whole logs. An exact comparison also
 * proves that ignored paths left no entry and that the order was kept.
 */
#include "app/state/memory_hooks.h"

#include "tests/support/conversation_fixture.h"

using namespace tallisk;
using namespace tallisk::test;

namespace {

class RecordingMemory : public ProjectMemoryNotes {
public:
    Task<void> onMemoryNoteWritten(QString path) override
    {
        // The prefixes "memory+" and "memory-" keep writes and deletes apart in a single ordered
        // log.
        log << "memory+ " + path;
        co_return;
    }
    Task<void> onMemoryNoteDeleted(QString path) override
    {
        log << "memory- " + path;
        co_return;
    }
    QStringList log;
};

class RecordingPush : public FilePushTarget {
public:
    Task<void> pushFile(QString key, QString projectId) override
    {
        log << "push " + key + " " + projectId;
        // The co_return makes this body a coroutine, which is what lets it yield a Task without
        // any real waiting.
        co_return;
    }
    Task<void> deleteFile(QString key, QString projectId) override
    {
        log << "delete " + key + " " + projectId;
        co_return;
    }
    QStringList log;
};

class MemoryHooksTest : public ConversationFixture {};

TEST_F(MemoryHooksTest, NotesGoToMemoryAndInstructionFilesToTheProjectSync)
{
    auto memory = std::make_shared<RecordingMemory>();
    auto files = std::make_shared<RecordingPush>();
    // Only "p1" has a memory service, so a hook that passed another project id would log no notes.
    sources->memory = [memory](const QString& id) { return id == u"p1" ? memory : nullptr; };
    sources->projectFilesSync = files;
    const auto user = [] { return QStringLiteral("u1"); };
    // Built after the sources are set, because a hook keeps the receivers it finds when it is
    // built.
    const MemoryFileHook written = buildMemoryWriteHook(*container, user, "p1");
    const MemoryFileHook deleted = buildMemoryDeleteHook(*container, user, "p1");
    const QString notes = FileToolsSandbox::projectMemoryPath("u1", "p1");
    const QString project = FileToolsSandbox::projectDirPathSync("u1", "p1");

    // A note under the memory folder never also goes to the project files.
    runTask(written(notes + "/likes.md"));
    runTask(written(project + "/INSTRUCTIONS.md"));
    runTask(written(project + "/rules/style.md"));
    // README.md is not an instructions file and rules/notes.txt is not Markdown, so neither may
    // appear in the expected push log.
    runTask(written(project + "/README.md"));
    runTask(written(project + "/rules/notes.txt"));
    runTask(deleted(project + "/rules/style.md"));
    runTask(deleted(notes + "/likes.md"));
    // Notes are logged with their absolute path, whereas the project sync below is given keys
    // relative to the project folder.
    EXPECT_EQ(memory->log, (QStringList{"memory+ " + notes + "/likes.md", "memory- " + notes + "/likes.md"}));
    EXPECT_EQ(files->log, (QStringList{"push INSTRUCTIONS.md p1", "push rules/style.md p1", "delete rules/style.md p1"}));
}

TEST_F(MemoryHooksTest, AgentMemoryFilesGoToTheAgentMemorySyncOnly)
{
    auto files = std::make_shared<RecordingPush>();
    auto agents = std::make_shared<RecordingPush>();
    sources->projectFilesSync = files;
    sources->agentMemorySync = agents;
    const auto user = [] { return QStringLiteral("u1"); };
    const QString agentFile = FileToolsSandbox::agentMemoryUserPath("u1", "reviewer") + "/MEMORY.md";
    const QString project = FileToolsSandbox::projectDirPathSync("u1", "p1");
    // Looks like an agent memory folder but lies outside the user's own.
    const QString lookAlike = FileToolsSandbox::userRootPath("u2") + "/agent-memory/reviewer/MEMORY.md";

    runTask(buildMemoryWriteHook(*container, user, "p1")(agentFile));
    // The folder belongs to "u2" while the hook runs for "u1", so neither log may show this path.
    runTask(buildMemoryWriteHook(*container, user, "p1")(lookAlike));
    runTask(buildMemoryDeleteHook(*container, user, "p1")(agentFile));
    runTask(buildMemoryWriteHook(*container, user, "p1")(project + "/INSTRUCTIONS.md"));
    // The agent memory sync receives the absolute path as its key, with the id of the project the
    // hook was built for.
    EXPECT_EQ(agents->log, (QStringList{"push " + agentFile + " p1", "delete " + agentFile + " p1"}));
    EXPECT_EQ(files->log, (QStringList{"push INSTRUCTIONS.md p1"}));
}

} // namespace
