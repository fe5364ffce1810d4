/*
 * Drives conversations against a scripted model server and checks what the installed sources bring
 * to them: tools, instructions, notes, permission rules, hooks, scheduled prompts, subagents and
 * MCP servers. The fixture installs the sources into its container; a test then writes files, sets
 * overrides or flags, builds the service with driver(), queues the model's answers and sends a
 * turn. Answers are used up in the order they were queued, whoever asks, so the result of a tool
 * call is looked for in the request that follows it. Provider overrides and server configurations
 * are put in place before driver() runs, because the conversation is built from them. Hook
 * snapshots, feature flags and environment variables live outside the container, so they are put
 * back by hand.
 */
#include "app/state/conversation/installed_conversation_sources.h"

#include "app/state/ai_service_provider.h"
#include "app/state/conversation/after_turn_memory.h"
#include "app/state/conversation/conversation_shell.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/cron_providers.h"
#include "app/state/permission_context_providers.h"
#include "app/state/project_providers.h"
#include "app/state/conversation/session_memory_run.h"
#include "app/state/settings_providers.h"
#include "app/state/session_scope_providers.h"
#include "app/state/shared_ui_state.h"
#include "app/state/skill_registry_providers.h"
#include "app/state/todo_providers.h"
#include "feature_flags.h"
#include "memdir/current_device.h"
#include "memdir/memory_note.h"
#include "memdir/memory_paths.h"
#include "app/state/memory_providers.h"
#include "utils/async/task_scope.h"
#include "memdir/memory_local_data_source.h"
#include "query/command_queue.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_scope.h"
#include "services/todo_controller.h"
#include "services/todo_entry.h"
#include "skills/skill_registry.h"
#include "tasks/task_registry.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/node_peer_process.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/powershell_tool.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/permissions/mcp_server_reach.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule.h"
#include "utils/shell/shell_mode.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// Creates the missing parent folders and replaces the file's old content, since WriteOnly
// truncates. The QFile closes when the function returns, so the text is on disk for whoever reads
// it next. A failed ASSERT leaves only this helper, not the calling test, which is also why it has
// to return void.
void writeFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Runs keep their transcripts beside the conversation's: the id is a real session id.
const QString kSourcesConversation = QStringLiteral("3f2b8a4e-1c7d-4e5f-9a0b-2c3d4e5f6a7b");

// Base of the tests here: a container with the installed sources, plus short ways to build a
// conversation's service, run one turn and find its project. The default id "c1" is enough for
// most uses; tests whose runs keep a transcript or a notes file pass kSourcesConversation instead.
class InstalledSourcesTest : public ConversationFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first because installConversationSources needs its container. The
        // installation comes last, and still before a test can build a conversation, which is the
        // order the installer asks for.
        ConversationFixture::SetUp();
        resetCurrentMemoryDeviceForTests();
        // The after-turn note run would take the scripted answers meant for the next turn; the
        // tests of that run switch it on.
        setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), false);
        installConversationSources(*container);
    }

    void TearDown() override
    {
        // The flags are reset only after the base tear-down, so anything that still winds down in
        // there sees the same flag values the test ran with.
        ConversationFixture::TearDown();
        resetFeatureFlagsForTests();
    }

    // Gives the conversation its model endpoint first and only then reads the service provider,
    // since the service is built for that endpoint. firstAsyncData waits for the provider's first
    // value, for up to 20 seconds. A test that needs a special endpoint overrides the provider
    // itself and does not come through here.
    std::shared_ptr<AiService> driver(const QString& id = QStringLiteral("c1"))
    {
        giveEndpoint(id, server);
        return runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000);
    }

    // Runs one whole turn. The prompt is added to the caller's history, and the same list goes to
    // sendMessage by reference, so passing it again continues the conversation. Events are dropped
    // here; tests that count or collect them call sendMessage themselves.
    void send(AiService& service, QList<MessagePtr>& history, const QString& prompt)
    {
        history << std::make_shared<UserMessage>(prompt);
        runTask(service.sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 30000);
    }

    // Resolves the project as the conversation sees it. With nothing else set up this is
    // "default-sandbox", which is why overrides and paths in the tests below use that id directly.
    ResolvedProject project(const QString& conversationId = QStringLiteral("c1"))
    {
        return runTask(resolveConversationProject(*container, conversationId));
    }
};

// Three turns over one history. The first checks the user's instructions, a stored note and a Grep
// in the project folder; the second lets the agent write the project's own instructions; the third
// checks that they are heard.
TEST_F(InstalledSourcesTest, ATurnHearsTheInstructionsAndNotesAndSearchesTheProjectFolder)
{
    const ResolvedProject p = project();
    ASSERT_EQ(p.id(), "default-sandbox");
    ASSERT_TRUE(p.local.rootPath);
    // These are the instructions at the user's root. The file written by the agent further down
    // lies in the project's folder, so the test covers both places.
    writeFile(FileToolsSandbox::userRootPath("u1") + "/INSTRUCTIONS.md", "Answer in exactly three words.\n");
    writeFile(*p.local.rootPath + "/docs/naïve notes.txt", "first line\nthe needle-42 is here\n");
    // The note is written straight through the data source, not by an agent, so the index has to
    // be rebuilt by hand afterwards for the note to be listed.
    MemoryLocalDataSource notes(&currentMemoryDevice, "u1", p.id());
    MemoryEntry note;
    note.slug = "prefers-tabs";
    note.type = MemoryType::user;
    note.description = "Indents code with tabs";
    note.body = "The user wants tabs, never spaces.";
    note.mtime = QDateTime::currentDateTimeUtc();
    runTask(notes.write(note));
    runTask(notes.rebuildIndex(MemoryScope::user));

    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    // The path is given in full here. Searches that leave it out are covered by
    // SearchesWithoutAPathRunInTheProjectFolderUnasked.
    const Json grep{{"pattern", "needle-42"}, {"path", p.local.rootPath->toStdString()}};
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("g1", "Grep", {QString::fromStdString(grep.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Found it there."})}));
    QList<MessagePtr> history;
    send(*service, history, "where is the needle?");

    const QList<RecordedRequest> requests = server.requests();
    // One turn, two requests: the first brings back the Grep call, the second carries its result
    // and brings back the closing text.
    ASSERT_EQ(requests.size(), 2);
    const QString first = QString::fromUtf8(requests[0].body);
    EXPECT_TRUE(first.contains("Answer in exactly three words."));
    // The notes are fetched beside the first model call and placed at the next boundary.
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("Indents code with tabs"));
    for (const char* name : {"Glob", "Grep", "WebFetch"})
        EXPECT_TRUE(offeredTools(requests[0]).contains(name)) << name;
    // The JSON body escapes non-ASCII; the file name is matched by its ASCII part.
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("notes.txt"));

    // The agent writes the project's instructions: the next turn hears them.
    container->read(sessionScopeProvider("c1"))->sessionRules->apply(
        AddRulesUpdate{SessionSource{}, "allow", {permissionRuleValueFromString("Write")}});
    // The session rule above lets Write through without a question; there is nobody in the test to
    // answer one.
    const QString instructions = FileToolsSandbox::projectDirPathSync("u1", p.id()) + "/INSTRUCTIONS.md";
    const Json write{{"file_path", instructions.toStdString()}, {"content", "Prefer short answers with examples.\n"}};
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("w1", "Write", {QString::fromStdString(write.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Noted."})}));
    send(*service, history, "remember to be short");
    server.enqueue(ModelTurn::reply({ModelStep::text({"Short."})}));
    send(*service, history, "and now?");
    const QList<RecordedRequest> later = server.requests();
    // Requests 0 and 1 belong to the first turn, 2 and 3 to the second and 4 to the third. Request
    // 2 goes out before the Write has run, so the new instructions cannot be in it yet; request 4
    // is the first one of a turn that starts after the file exists.
    ASSERT_EQ(later.size(), 5);
    EXPECT_FALSE(QString::fromUtf8(later[2].body).contains("Prefer short answers with examples."));
    EXPECT_TRUE(QString::fromUtf8(later[4].body).contains("Prefer short answers with examples."));
}

// Three separate guards in one turn: a project deny rule takes a tool off the offered list, the
// secret scan refuses a file, and the note guard refuses a note with incomplete frontmatter.
TEST_F(InstalledSourcesTest, TheProjectsDenyRulesSecretScanAndNoteGuardReachTheConversation)
{
    // The project's permission layer is replaced before driver() builds the conversation, so the
    // deny is already there when the tools to offer are chosen.
    PermissionsSettings layer = PermissionsSettings::fromJson(Json{{"deny", Json::array({"WebFetch"})}});
    container->overrideWith(projectPermissionsProvider(QStringLiteral("default-sandbox")), [layer](StateContainer&) {
        return AsyncNotifier<PermissionsSettings>(AsyncValue<PermissionsSettings>::data(layer));
    });
    // A credential-shaped text, put together here so no scanner of this repository trips on it.
    const QString secret = QStringLiteral("ghp_") + QStringLiteral("A1r4J2o8K4t5Q9q5Q4v0").repeated(2).left(36);
    // Checks the sample itself: the 20-character piece is repeated to 40 and cut to 36, which with
    // the prefix makes 40 characters. If the scanner did not know this shape, the refusal expected
    // below would have nothing to cause it.
    ASSERT_FALSE(secretRuleIds(secret).isEmpty());
    const QString target = *project().local.rootPath + "/config.txt";

    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    // Writes are allowed here, so what refuses them is the file tools' own checks.
    container->read(sessionScopeProvider("c1"))->sessionRules->apply(
        AddRulesUpdate{SessionSource{}, "allow", {permissionRuleValueFromString("Write")}});
    const Json write{{"file_path", target.toStdString()}, {"content", QString(QStringLiteral("token = ") + secret).toStdString()}};
    // The path lies in the project's memory folder, so this Write is judged as a note. Its
    // frontmatter has name, description and type but no applies_to, and that gap is the only thing
    // the test expects to be refused.
    const QString note = FileToolsSandbox::projectMemoryPath("u1", "default-sandbox") + "/likes.md";
    const Json writeNote{{"file_path", note.toStdString()},
                         {"content", "---\nname: likes\ndescription: Likes tea\ntype: user\n---\nTea, not coffee.\n"}};
    // Answer one writes the secret, answer two the note, answer three ends the turn. The first
    // refusal is therefore read from request 1 and the second from request 2.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("w1", "Write", {QString::fromStdString(write.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("w2", "Write", {QString::fromStdString(writeNote.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Could not."})}));
    QList<MessagePtr> history;
    send(*service, history, "save the token");

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    // A denied tool is not offered at all, so the model never gets to call it. Grep shows that the
    // rest of the list is still there.
    EXPECT_FALSE(offeredTools(requests[0]).contains("WebFetch"));
    EXPECT_TRUE(offeredTools(requests[0]).contains("Grep"));
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("appears to contain secret credentials"));
    // The message alone would not prove the refusal; the missing file shows that nothing was
    // written before the check spoke.
    EXPECT_FALSE(QFile::exists(target));
    // A note must say which machines it applies to.
    EXPECT_TRUE(QString::fromUtf8(requests[2].body).contains("missing the `applies_to` frontmatter field"));
    EXPECT_FALSE(QFile::exists(note));
}

// Checks the switch in the two places it matters: the tool list and the executor that runs shell
// lines. While it is off, a request for the PowerShell shell is answered with the Bash tool, so
// the line still has something to run it.
TEST_F(InstalledSourcesTest, PowerShellIsOfferedAndRunsShellLinesOnlyWhileSwitchedOn)
{
    struct Case {
        const char* env;
        bool powerShell;
    };
    for (const Case& k : {Case{"0", false}, Case{"1", true}}) {
        qputenv("QV_USE_POWERSHELL_TOOL", k.env);
        // Each pass uses its own conversation, "ps-0" and then "ps-1". A registry stays with its
        // conversation once built, so reusing one id would hand the second pass the tools chosen
        // under the first value.
        const QString id = QStringLiteral("ps-") + k.env;
        std::shared_ptr<ToolRegistry> tools = runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
        EXPECT_EQ(tools->lookup("PowerShell") != nullptr, k.powerShell) << k.env;
        std::shared_ptr<ShellModeExecutor> executor = shellModeExecutorFor(*container, FrontmatterShell::powershell, project(id), id);
        EXPECT_EQ(dynamic_cast<PowerShellTool*>(executor.get()) != nullptr, k.powerShell) << k.env;
        EXPECT_EQ(dynamic_cast<BashTool*>(executor.get()) != nullptr, !k.powerShell) << k.env;
    }
    // The variable belongs to the whole process, so it is cleared for the tests that follow.
    qunsetenv("QV_USE_POWERSHELL_TOOL");
    // Cards are looked up by name alone and do not depend on the switch, which is off again at
    // this point. Bash has no card from these subsystems, so its lookup gives null.
    for (const char* name : {"Glob", "Grep", "WebFetch", "LSP", "PowerShell"})
        EXPECT_NE(agentToolCardBuilder(name), nullptr) << name;
    EXPECT_EQ(agentToolCardBuilder("Bash"), nullptr);
}

// A due prompt goes to the conversation the user has open, not to the one that scheduled it,
// and a schedule that fires again while its prompt still waits adds nothing.
TEST_F(InstalledSourcesTest, ScheduledPromptsGoToTheOpenConversationAndNeverPileUp)
{
    std::shared_ptr<ScheduledPromptTarget> target = container->read(scheduledPromptTargetProvider);
    // Reads what waits in a conversation's command queue without taking it out, so the same queue
    // can be checked again later.
    auto queued = [this](const QString& id) {
        QStringList out;
        for (const QueuedCommandPtr& q : container->read(sessionScopeProvider(id))->commandQueue->snapshot())
            out << q->value;
        return out;
    };
    // The schedule belongs to c1 while c2 is open. Three deliveries of the same text leave one
    // entry in c2 and none in c1.
    container->read(openConversationIdProvider).set("c2");
    for (int fired = 0; fired < 3; ++fired)
        runTask(target->deliver("check the build", QStringLiteral("c1")));
    EXPECT_EQ(queued("c2"), QStringList{"check the build"});
    EXPECT_EQ(queued("c1"), QStringList());
    // Nothing is open: the prompt waits, once, for the next conversation the user opens, and
    // its deliveries end (the scheduler then counts it as sent) only when that one took it.
    container->read(openConversationIdProvider).set(QString());
    // The deliveries are kept instead of run to their end: with no conversation open they cannot
    // finish, and runTask would wait in vain.
    std::vector<Task<void>> waiting;
    for (int fired = 0; fired < 3; ++fired)
        waiting.push_back(target->deliver("daily summary", std::nullopt));
    // Lets pending events run once. Without it a delivery that wrongly ended at once might not
    // have had the chance to show it.
    QTest::qWait(0);
    for (const Task<void>& t : waiting)
        EXPECT_FALSE(t.isDone());
    // Opening c3 releases the waiting prompt. All three deliveries end, although the text is
    // queued only once, so a repeated delivery must be completed together with the one it repeats.
    container->read(openConversationIdProvider).set("c3");
    for (Task<void>& t : waiting)
        runTask(std::move(t));
    EXPECT_EQ(queued("c3"), QStringList{"daily summary"});
    // With c3 open there is no wait. The text differs from the one already queued, so it is added
    // behind it: only a repeated text is held back.
    runTask(target->deliver("weekly report", QStringLiteral("c1")));
    EXPECT_EQ(queued("c3"), (QStringList{"daily summary", "weekly report"}));
    EXPECT_EQ(queued("c1"), QStringList());
}

// A prompt that waits for a conversation to be opened leaves with the conversation that
// scheduled it: deleting that one ends its delivery and the next conversation opened never gets it.
TEST_F(InstalledSourcesTest, APromptOfADeletedConversationWaitsForNoOther)
{
    std::shared_ptr<ScheduledPromptTarget> target = container->read(scheduledPromptTargetProvider);
    // With no conversation open, all the deliveries below have to wait, which is the only state in
    // which a deletion can still catch them.
    container->read(openConversationIdProvider).set(QString());
    Task<void> ofDeleted = target->deliver("tidy the notes", QStringLiteral("gone"));
    // The same text waits for both "gone" and "kept". Removing by text alone would take the prompt
    // of "kept" along, and merging the two into one entry could lose track of who still wants it.
    Task<void> ofDeletedAgain = target->deliver("shared text", QStringLiteral("gone"));
    Task<void> ofKept = target->deliver("shared text", QStringLiteral("kept"));
    QTest::qWait(0);
    EXPECT_FALSE(ofDeleted.isDone());
    runTask(removeScheduledPromptsOf(*container, {QStringLiteral("gone")}));
    // Both deliveries of the deleted conversation end here although no conversation was opened. A
    // delivery left hanging would make runTask run into its time limit.
    runTask(std::move(ofDeleted));
    runTask(std::move(ofDeletedAgain));
    EXPECT_FALSE(ofKept.isDone());
    // The prompt of "kept" is still there to be taken. The new queue holds "shared text" once and
    // nothing of "tidy the notes".
    container->read(openConversationIdProvider).set("next");
    runTask(std::move(ofKept));
    QStringList queued;
    for (const QueuedCommandPtr& q : container->read(sessionScopeProvider("next"))->commandQueue->snapshot())
        queued << q->value;
    EXPECT_EQ(queued, QStringList{"shared text"});
}

TEST_F(InstalledSourcesTest, EvictionDropsTheConversationsTasksAndTaskList)
{
    // The old objects are held on purpose. As long as these pointers live, a new registry cannot
    // be placed at the same address, so a differing pointer really means a new object.
    std::shared_ptr<TaskRegistry> tasks = container->read(tasksProvider("c1"));
    std::shared_ptr<TodoController> todos = container->read(todosProvider("c1"));
    std::shared_ptr<TaskRegistry> other = container->read(tasksProvider("c2"));
    evictConversationScope(*container, "c1");
    EXPECT_NE(container->read(tasksProvider("c1")), tasks);
    EXPECT_NE(container->read(todosProvider("c1")), todos);
    // Eviction is per conversation: c2 keeps the very object it had before c1 was dropped.
    EXPECT_EQ(container->read(tasksProvider("c2")), other);
}

// Runs a subagent directly through the runner, without a turn of the parent conversation. The
// context supplies the conversation's endpoint, tools and project; the request supplies the
// agent's own prompt, tool choice and turn limit.
TEST_F(InstalledSourcesTest, ASubagentRunsOnTheConversationsModelAndTools)
{
    const ResolvedProject p = project(kSourcesConversation);
    writeFile(*p.local.rootPath + "/src/main.txt", "the needle-7 lives here\n");
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    // Read after driver() has finished, because this returns the registry the conversation has now
    // and the ASSERT below needs it to exist.
    std::shared_ptr<ToolRegistry> tools = currentConversationToolRegistry(*container, kSourcesConversation);
    ASSERT_TRUE(tools);
    EXPECT_TRUE(tools->lookup("SendMessage")) << "the conversation can message the agents it started";

    std::shared_ptr<SubagentRunner> runner = container->read(conversationSourcesProvider)->subagents;
    ASSERT_TRUE(runner);
    const std::optional<SubagentRunContext> context = subagentRunContext(*container, kSourcesConversation, tools, p);
    ASSERT_TRUE(context);
    const Json grep{{"pattern", "needle-7"}, {"path", p.local.rootPath->toStdString()}};
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("g1", "Grep", {QString::fromStdString(grep.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"It is in src/main.txt."})}));
    // The agent asks for Grep only, and the recorded request must offer just that, though the
    // conversation's registry holds many more tools. The limit of five turns leaves room: the
    // script needs two, one for the search and one for the answer.
    SubagentRunRequest request;
    request.agentId = QStringLiteral("finder");
    request.toolNames = {QStringLiteral("Grep")};
    request.prompt = QStringLiteral("Find the needle.");
    request.systemPrompt = QStringLiteral("You find things.");
    request.maxTurns = 5;
    EXPECT_EQ(runTask(runner->run(*context, request), 30000), "It is in src/main.txt.");

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(offeredTools(requests[0]), QStringList{"Grep"});
    EXPECT_TRUE(QString::fromUtf8(requests[0].body).contains("Find the needle."));
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("main.txt")) << "the tool ran and its result went back";

    // A conversation whose model went away cannot run one.
    SubagentRunContext gone = *context;
    // The endpoint is a function asked at run time, so a copy of the context is enough to play a
    // model that has gone; the original context is left as it was.
    gone.endpoint = [] { return std::optional<ChatEndpoint>(); };
    try {
        runTask(runner->run(gone, request));
        ADD_FAILURE() << "ran without a model";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No active chat client for Agent subagent.");
    }
    // Still the two requests of the first run: the second one failed before it sent anything.
    EXPECT_EQ(server.requests().size(), 2);
}

// The notes agent's run for this conversation's notes file.
SessionMemoryRunRequest notesRun(const QString& notes)
{
    // The messages are left empty; a test that wants the agent to see a conversation fills them
    // in. The notes path has to be the one of this session, since that is the single file the run
    // may edit.
    SessionMemoryRunRequest request;
    request.sessionId = kSourcesConversation;
    request.projectId = "default-sandbox";
    request.memoryPath = notes;
    request.userPrompt = "Update the session notes file.";
    return request;
}

// Signs out while the model's reply is on its way. The run has to end by cancellation, and the
// Edit in the held reply must not reach the notes even when the reply is let go afterwards.
TEST_F(InstalledSourcesTest, SigningOutEndsANotesRunAtOnce)
{
    ASSERT_TRUE(driver(kSourcesConversation));
    const QString notes = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox") + "/" + kSourcesConversation + ".md";
    writeFile(notes, "# Current State\nstarting\n");
    // The notes agent's reply is held; let go, it would edit the notes.
    ModelTurn held = ModelTurn::reply({ModelStep::toolCall("e1", "Edit", {QString::fromStdString(
        Json{{"file_path", notes.toStdString()}, {"old_string", "starting"}, {"new_string", "after the close"}}.dump())})});
    // The server holds this reply at a named gate until release() is called, which fixes the
    // moment of sign-out: the request has been sent and nothing has come back.
    held.headGate = QStringLiteral("notes");
    server.enqueue(held);
    // Queued so that a run which wrongly carried on would have an answer to take and would show up
    // as a second request below.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Notes updated."})}));
    // Three states: empty while the run is going, true when it claims the conversation, false when
    // it does not or was stopped. It is shared so that the detached coroutine can still write to
    // it if the test body has already returned.
    auto done = std::make_shared<std::optional<bool>>();
    // The lambda captures nothing and takes its values as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures stay in the closure object, a temporary that is gone
    // once this statement ends, long before the run resumes.
    spawnDetached([](StateContainer* c, SessionMemoryRunRequest r, std::shared_ptr<std::optional<bool>> out) -> Task<void> {
        try {
            *out = co_await runSessionMemory(*c, std::move(r));
        } catch (...) {
            *out = false; // stopped
        }
    }(container.get(), notesRun(notes), done), "notes run");
    // Waits until the request stands at the gate, so the sign-out cannot come before the run has
    // reached the model. The connection number is taken only then, when the last request is known
    // to be the run's.
    ASSERT_TRUE(waitUntil([&] { return server.http().waitingAt(QStringLiteral("notes")) == 1; }, 20000));
    const int connection = server.requests().last().connection;
    // Signing out disposes the account's state.
    container->dispose();
    // The closed connection and the finished run are both awaited before the gate opens. In the
    // other order the run might end because its reply arrived, and the test could not tell that
    // from a cancellation.
    EXPECT_TRUE(waitUntil([&] { return !server.http().connectionOpen(connection); }, 10000));
    EXPECT_TRUE(waitUntil([&] { return done->has_value(); }, 10000));
    server.release(QStringLiteral("notes"));
    // An empty result counts as true here and fails the check, so only a run that really ended
    // with false passes.
    EXPECT_EQ(done->value_or(true), false);
    EXPECT_EQ(server.requests().size(), 1);
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("after the close"));
}

// Scripts an agent that tries another session's notes as well as its own. The foreign Edit must
// leave no trace, its own must land, and the run must still report success.
TEST_F(InstalledSourcesTest, TheSessionNotesAgentForksTheConversationAndEditsOnlyItsFile)
{
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    const QString dir = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox");
    const QString notes = dir + "/" + kSourcesConversation + ".md";
    const QString other = dir + "/c2.md";
    // The non-ASCII word beside the replaced one shows, further down, that the Edit changes only
    // "starting" and keeps the other text intact.
    writeFile(notes, "# Current State\nstarting ünïcode work\n");
    writeFile(other, "# Current State\nstarting\n");
    auto call = [](const char* id, const char* tool, const Json& input) {
        return ModelTurn::reply({ModelStep::toolCall(id, tool, {QString::fromStdString(input.dump())})});
    };
    auto edit = [](const QString& path) {
        return Json{{"file_path", path.toStdString()}, {"old_string", "starting"}, {"new_string", "parser fixed"}};
    };
    // Five answers make five requests. The foreign Edit is placed before the allowed one, so the
    // run has to continue past a refusal and still finish its own work.
    server.enqueue(call("r1", "Read", Json{{"file_path", notes.toStdString()}}));
    server.enqueue(call("r2", "Read", Json{{"file_path", other.toStdString()}}));
    server.enqueue(call("e1", "Edit", edit(other)));
    server.enqueue(call("e2", "Edit", edit(notes)));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Notes updated."})}));

    // The failed Edit of c2.md does not count against the run. Only one aimed at its own notes
    // does, as ASessionNotesRunWithARefusedEditClaimsNothing shows.
    SessionMemoryRunRequest request = notesRun(notes);
    request.messages = {std::make_shared<UserMessage>(QStringLiteral("please fix the parser"))};
    // Its Edit of the notes landed: the run says so, and the notes reach its last message.
    EXPECT_TRUE(runTask(runSessionMemory(*container, request), 30000));

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 5);
    const QString first = QString::fromUtf8(requests[0].body);
    EXPECT_TRUE(first.contains("please fix the parser")) << "the agent sees the conversation";
    EXPECT_TRUE(first.contains("Update the session notes file."));
    // The whole list is compared, not just searched: the agent is offered Read and Edit and
    // nothing else the conversation has.
    EXPECT_EQ(offeredTools(requests[0]), (QStringList{"Read", "Edit"}));
    QFile in(notes), out(other);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(in.readAll()), "# Current State\nparser fixed ünïcode work\n");
    EXPECT_EQ(out.readAll(), "# Current State\nstarting\n");
}

// A run that wrote its notes and then spent its turns without an answer may have stopped short of
// the conversation it was given: it claims none of it.
TEST_F(InstalledSourcesTest, ASessionNotesRunCutAtItsTurnLimitClaimsNothing)
{
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    const QString notes = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox") + "/" + kSourcesConversation + ".md";
    writeFile(notes, "# Current State\nstarting\n");
    auto call = [](const QString& id, const char* tool, const Json& input) {
        return ModelTurn::reply({ModelStep::toolCall(id, tool, {QString::fromStdString(input.dump())})});
    };
    const Json read{{"file_path", notes.toStdString()}};
    // A script of 62 answers, none of them a closing text: one Read, one Edit and sixty more
    // Reads. It is longer than the run may last, so it is the turn limit that ends the run and not
    // a script that ran dry.
    server.enqueue(call("r0", "Read", read));
    server.enqueue(call("e1", "Edit", Json{{"file_path", notes.toStdString()}, {"old_string", "starting"}, {"new_string", "half done"}}));
    for (int i = 1; i <= 60; ++i)
        server.enqueue(call(QStringLiteral("r%1").arg(i), "Read", read));

    // False in spite of the Edit that landed. A caller that took this for success would treat the
    // conversation as noted, although the agent was stopped before it said it was done.
    EXPECT_FALSE(runTask(runSessionMemory(*container, notesRun(notes)), 60000));
    QFile in(notes);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), "# Current State\nhalf done\n") << "the Edit itself landed";
    // The limit is 50 requests: r0, e1 and then r1 to r48. The remaining twelve answers are never
    // asked for.
    EXPECT_EQ(server.requests().size(), 50);
}

// A notes Edit that did not land may have carried a turn (the key the secret scan kept out, a
// line the file no longer held): the run claims nothing, even though another Edit landed and the
// run ended on its answer.
TEST_F(InstalledSourcesTest, ASessionNotesRunWithARefusedEditClaimsNothing)
{
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    const QString notes = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox") + "/" + kSourcesConversation + ".md";
    // A credential-shaped text, put together here so no scanner of this repository trips on it.
    const QString secret = QStringLiteral("ghp_") + QStringLiteral("A1r4J2o8K4t5Q9q5Q4v0").repeated(2).left(36);
    // Two causes for a refusal. In the first the old text is present, so the secret is what stops
    // it; in the second the text is harmless but "turn Z" is nowhere in the file. The path is
    // added in the loop, as it is known only at run time.
    const struct {
        const char* what;
        Json refused;
    } cases[] = {
        {"a key", Json{{"old_string", "turn A"}, {"new_string", QString("turn A\nturn B: token " + secret).toStdString()}}},
        {"a line the file does not hold", Json{{"old_string", "turn Z"}, {"new_string", "turn B"}}},
    };
    auto call = [](const char* id, const char* tool, Json input) {
        return ModelTurn::reply({ModelStep::toolCall(id, tool, {QString::fromStdString(input.dump())})});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same file. The case before it leaves "turn A" behind, and the
        // first Edit would then no longer find "starting".
        writeFile(notes, "# Current State\nstarting\n");
        Json refused = c.refused;
        refused["file_path"] = notes.toStdString();
        server.enqueue(call("r1", "Read", Json{{"file_path", notes.toStdString()}}));
        server.enqueue(call("e1", "Edit", Json{{"file_path", notes.toStdString()}, {"old_string", "starting"}, {"new_string", "turn A"}}));
        // Comes after the Edit that writes "turn A", because the first case needs that text in the
        // file to get as far as the secret scan.
        server.enqueue(call("e2", "Edit", refused));
        server.enqueue(ModelTurn::reply({ModelStep::text({"Done."})}));
        EXPECT_FALSE(runTask(runSessionMemory(*container, notesRun(notes)), 30000));
        QFile in(notes);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        // Shows both halves at once: the first Edit is in the file, and nothing of the refused one
        // is.
        EXPECT_EQ(in.readAll(), "# Current State\nturn A\n") << "the first Edit landed";
    }
}

// The notes agent runs unattended: what the user's rules would ask about is not read, and
// notes that would hold a key are not written.
TEST_F(InstalledSourcesTest, TheSessionNotesAgentMeetsTheReadRulesAndTheSecretScan)
{
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    const QString notes = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox") + "/" + kSourcesConversation + ".md";
    writeFile(notes, "# Current State\nstarting\n");
    // A folder of its own outside the project, which the notes agent has no rule to read. It is
    // removed again when the test ends.
    QTemporaryDir beside;
    const QString outside = beside.filePath("private.txt");
    writeFile(outside, "beside-the-project-3141\n");
    // A credential-shaped text, put together here so no scanner of this repository trips on it.
    const QString secret = QStringLiteral("ghp_") + QStringLiteral("A1r4J2o8K4t5Q9q5Q4v0").repeated(2).left(36);
    auto call = [](const char* id, const char* tool, const Json& input) {
        return ModelTurn::reply({ModelStep::toolCall(id, tool, {QString::fromStdString(input.dump())})});
    };
    // The order fixes where each result is found: the outside Read in request 1, the Read of the
    // notes in request 2 and the refused Edit in request 3.
    server.enqueue(call("r1", "Read", Json{{"file_path", outside.toStdString()}}));
    server.enqueue(call("r2", "Read", Json{{"file_path", notes.toStdString()}}));
    server.enqueue(call("e1", "Edit", Json{{"file_path", notes.toStdString()}, {"old_string", "starting"},
                                           {"new_string", QString("token " + secret).toStdString()}}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Done."})}));

    // The refused Edit wrote nothing: the notes reach no further than before.
    EXPECT_FALSE(runTask(runSessionMemory(*container, notesRun(notes)), 30000));

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    // Looks for the file's content and not for its name. The name is part of the call and may well
    // be sent back, but the marker can only come from reading the file.
    EXPECT_FALSE(QString::fromUtf8(requests[1].body).contains("beside-the-project-3141"));
    EXPECT_TRUE(QString::fromUtf8(requests[2].body).contains("starting")); // its own file is read
    EXPECT_TRUE(QString::fromUtf8(requests[3].body).contains("appears to contain secret credentials"));
    QFile in(notes);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    EXPECT_EQ(in.readAll(), "# Current State\nstarting\n");
}

// Fills the history past the compaction threshold and checks that a summary is made before the
// turn itself, that the turn is sent with the summary in place of the old text, and that the
// history records it.
TEST_F(InstalledSourcesTest, ALongConversationCompactsThroughTheTurnDriver)
{
    // The endpoint is overridden with a small context window before the service is built. That is
    // why the service is read here directly and not through driver(), which would give the
    // conversation the ordinary endpoint.
    ChatEndpoint e = scriptedEndpoint(server);
    e.model.contextWindow = 4000; // a threshold of 2,000 rough tokens
    container->overrideWith(chatEndpointProvider("c1"), [e](StateContainer&) {
        return AsyncNotifier<std::optional<ChatEndpoint>>(AsyncValue<std::optional<ChatEndpoint>>::data(e));
    });
    std::shared_ptr<AiService> service = runTask(firstAsyncData(*container, aiServiceProvider("c1")), 20000);
    ASSERT_TRUE(service);
    // "lorem ipsum " has 12 characters, so the message comes to 16 + 12,000 = 12,016. Even at six
    // characters to a token that is just over 2,000, past the threshold on its own.
    const QString old = QStringLiteral("an early detail ") + QString(QStringLiteral("lorem ipsum ")).repeated(1000);
    QList<MessagePtr> history{std::make_shared<UserMessage>(old), std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("Understood.")}})};
    // The first answer goes to the summariser and the second to the turn. If no compaction took
    // place, the turn would receive the summary text as its reply and the request count below
    // would be wrong.
    server.enqueue(ModelTurn::reply({ModelStep::text({"<summary>The user shared a long early detail.</summary>"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Carrying on."})}));
    send(*service, history, "what next?");

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    const QString summary = QString::fromUtf8(requests[0].body);
    EXPECT_TRUE(summary.contains("an early detail") && summary.contains("what next?")) << "the summariser reads the whole history";
    const QString turn = QString::fromUtf8(requests[1].body);
    EXPECT_TRUE(turn.contains("The user shared a long early detail."));
    EXPECT_FALSE(turn.contains("lorem ipsum lorem ipsum")) << "the old part is gone from the turn";
    // Compaction also leaves a system message in the caller's history, marked as started
    // automatically. A message whose payload has no trigger yields an empty string and does not
    // match.
    const bool boundary = std::any_of(history.begin(), history.end(), [](const MessagePtr& m) {
        const auto* s = messageAs<SystemMessage>(m);
        return s && s->payload.value("trigger", std::string()) == "auto";
    });
    EXPECT_TRUE(boundary);
}

// The hooks come from the project's settings and must be registered for the conversation that uses
// that project, and for no other id.
TEST_F(InstalledSourcesTest, TheProjectsSettingsHooksReachTheConversation)
{
    const HooksConfig hooks = hooksSettingsFromJson(Json::parse(
        R"({"UserPromptSubmit": [{"matcher": "", "hooks": [{"type": "command", "command": "true"}]}]})"));
    container->overrideWith(projectHooksProvider(QStringLiteral("default-sandbox")),
                            [hooks](StateContainer&) { return AsyncNotifier<HooksConfig>(AsyncValue<HooksConfig>::data(hooks)); });
    ASSERT_TRUE(driver("hooked"));
    // The snapshot is filled in some time after the service is ready, so it is awaited before the
    // registry is asked.
    ASSERT_TRUE(waitUntil([] { return hooksConfigSnapshot("hooked").has_value(); }));
    EXPECT_EQ(globalHookRegistry().userHooksFor(HookEvent::userPromptSubmit, "hooked").size(), 1);
    EXPECT_TRUE(globalHookRegistry().userHooksFor(HookEvent::userPromptSubmit, "elsewhere").isEmpty());
    // The snapshot is not part of the container and would outlive it, so the test removes its own.
    evictHooksConfigSnapshot("hooked");
}

// Uses real shell commands as hooks. Exit code 2 refuses the step, and what the command wrote to
// stderr has to come back in the tool's result as the reason.
TEST_F(InstalledSourcesTest, TaskHooksCanRefuseANewTaskOrItsCompletion)
{
    // The first hook searches its standard input, where the event arrives, for "forbidden". If
    // grep finds nothing, the if statement ends with code 0 and the task is allowed. The second
    // hook refuses whatever it is given, so no task can be completed here.
    const HooksConfig hooks = hooksSettingsFromJson(Json::parse(R"({
        "TaskCreated": [{"hooks": [{"type": "command", "command": "if grep -q forbidden; then echo 'not this one' >&2; exit 2; fi"}]}],
        "TaskCompleted": [{"hooks": [{"type": "command", "command": "echo 'run the tests first' >&2; exit 2"}]}]})"));
    container->overrideWith(projectHooksProvider(QStringLiteral("default-sandbox")),
                            [hooks](StateContainer&) { return AsyncNotifier<HooksConfig>(AsyncValue<HooksConfig>::data(hooks)); });
    const QString id = QStringLiteral("todo-hooks");
    ASSERT_TRUE(driver(id));
    ASSERT_TRUE(waitUntil([&] { return hooksConfigSnapshot(id).has_value(); }));
    std::shared_ptr<ToolRegistry> tools = runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    // Calls a tool straight through the registry, without a model in between, and returns only its
    // result. The hooks still run, since they belong to the task tools' own work.
    auto call = [&](const char* tool, const Json& input) {
        return runTask(tools->dispatch(nullptr, QString::fromStdString(input.dump()), tool, "t1"), 20000).result;
    };

    // The word stands in the subject only. A refused creation must also leave no entry in the
    // list, not merely report an error.
    const Json refused = call("TaskCreate", Json{{"subject", "a forbidden task"}, {"description", "禁止"}});
    EXPECT_NE(refused.dump().find("not this one"), std::string::npos) << refused.dump();
    EXPECT_TRUE(container->read(todosProvider(id))->list().isEmpty()) << "the refused task is gone";

    const Json created = call("TaskCreate", Json{{"subject", "write the docs"}, {"description", "all of them"}});
    // This list is a copy taken before the update. It supplies the new task's id, while the status
    // is read afresh from the controller at the end.
    const QList<TodoEntry> list = container->read(todosProvider(id))->list();
    ASSERT_EQ(list.size(), 1) << created.dump();
    const Json done = call("TaskUpdate", Json{{"taskId", list[0].id.toStdString()}, {"status", "completed"}});
    EXPECT_NE(done.dump().find("run the tests first"), std::string::npos) << done.dump();
    // A refused completion changes nothing: the task is still pending, as it was when created.
    EXPECT_EQ(container->read(todosProvider(id))->list()[0].status, TodoStatus::pending);
    evictHooksConfigSnapshot(id);
}

// A file under another project's folder makes the conversation mention that project once. A file
// of the conversation's own project does not.
TEST_F(InstalledSourcesTest, AFileOfAnotherProjectIsNoticedAndOneOfThisProjectIsNot)
{
    QTemporaryDir web;
    writeFile(web.filePath("src/页面.txt"), "hello\n");
    const QString here = *project().local.rootPath + "/notes.txt";
    writeFile(here, "local\n");
    // Two other projects: one with a folder and one without. The second guards the lookup against
    // a missing root, which must be passed over and must not match some path by accident.
    ResolvedProject other;
    other.meta = ProjectMeta{"web", "Web site", ProjectKind::user};
    other.local.rootPath = web.path();
    ResolvedProject noFolder;
    noFolder.meta = ProjectMeta{"empty", "Empty", ProjectKind::user};
    // Replaced before driver(), because the lookup is handed to the service among its options when
    // it is built.
    container->overrideWith(allProjectsProvider, [other, noFolder](StateContainer&) { return std::vector<ResolvedProject>{other, noFolder}; });
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    ASSERT_TRUE(service->options().projectInferenceLookup);
    // Asked directly first, so that a failure in the turn below can be told apart from one in the
    // lookup. The answer is the project's display name, not its id "web".
    EXPECT_EQ(service->options().projectInferenceLookup(web.filePath("src/页面.txt")), QStringLiteral("Web site"));
    EXPECT_EQ(service->options().projectInferenceLookup(here), std::nullopt);

    const Json read{{"file_path", web.filePath("src/页面.txt").toStdString()}};
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("r1", "Read", {QString::fromStdString(read.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Read it."})}));
    int noticed = 0;
    QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("open the web page"))};
    // Calls sendMessage directly to see the events. The comparison adds 1 for each matching event,
    // so the check for exactly one also catches a notice that is repeated.
    runTask(service->sendMessage(TurnCancelToken(), history, true,
                                 [&](const AgentEvent& e) { noticed += e.kind() == AgentEventKind::projectInference; }),
            30000);
    EXPECT_EQ(noticed, 1);
}

// Neither input names a path and no permission rule is added, so the search has to fall back to
// the project's folder and run without a question.
TEST_F(InstalledSourcesTest, SearchesWithoutAPathRunInTheProjectFolderUnasked)
{
    const ResolvedProject p = project();
    ASSERT_TRUE(p.local.rootPath);
    writeFile(*p.local.rootPath + "/deep/er/notes ä.txt", "the needle-9 is here\n");
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    struct Case {
        const char* tool;
        Json input;
    };
    const QList<Case> cases{{"Glob", Json{{"pattern", "**/*.txt"}}}, {"Grep", Json{{"pattern", "needle-9"}}}};
    QList<MessagePtr> history;
    for (const Case& k : cases) {
        // Both tools go through the same two-step turn, one after the other on one history. The
        // last recorded request is then the one that carries the search result back.
        server.enqueue(ModelTurn::reply({ModelStep::toolCall("s1", k.tool, {QString::fromStdString(k.input.dump())})}));
        server.enqueue(ModelTurn::reply({ModelStep::text({"Done."})}));
        send(*service, history, "search");
        const QString result = QString::fromUtf8(server.requests().last().body);
        EXPECT_TRUE(result.contains("deep/er/notes")) << k.tool << ": " << qPrintable(result.mid(result.lastIndexOf("\"role\":\"tool\""), 400));
    }
}

// Follows the whole path after a turn: the note agent runs on what was said, writes a note, is
// kept out of the folder above, and the chat is told what was saved.
TEST_F(InstalledSourcesTest, AfterATurnTheNoteAgentSavesWhatIsWorthKeepingAndTheChatHearsOfIt)
{
    // SetUp switched this off. It has to be on before driver(), as the service receives its
    // after-turn trigger when it is built; the next test shows that without the flag there is
    // none.
    setFeatureFlagLocalOverride(QStringLiteral("memory_extract"), true);
    // Suggestions are off so that the three answers queued below go to the turn and to the note
    // agent alone.
    settings.ai.promptSuggestionEnabled = false;
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    const QString dir = FileToolsSandbox::projectMemoryPath("u1", "default-sandbox");
    const QString note = dir + "/tea.md";
    // As text this path begins with the notes folder, but ".." leads out of it. A check that only
    // compared the beginning of the string would let it through.
    const QString foreign = dir + "/../elsewhere.md";
    const QString body = serializeMemoryFile("tea", "Drinks green tea", "user", QString("all"), "绿茶, never coffee.");
    const Json write{{"file_path", note.toStdString()}, {"content", body.toStdString()}};
    const Json escape{{"file_path", foreign.toStdString()}, {"content", body.toStdString()}};
    server.enqueue(ModelTurn::reply({ModelStep::text({"Green tea it is."})}));
    // The note agent: one note, one write outside the notes, then done.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("w1", "Write", {QString::fromStdString(write.dump())}),
                                     ModelStep::toolCall("w2", "Write", {QString::fromStdString(escape.dump())})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Saved."})}));

    QList<std::shared_ptr<const SystemMessage>> posted;
    QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("I only drink green tea (绿茶)."))};
    // The callback collects system messages only. The notice may come after sendMessage has
    // returned, which is why the list is declared outside the call and awaited afterwards.
    runTask(service->sendMessage(TurnCancelToken(), history, true,
                                 [&](const AgentEvent& e) {
                                     if (const auto* m = e.as<AgentSystemMessageEvent>())
                                         posted << m->message;
                                 }),
            30000);
    ASSERT_TRUE(waitUntil([&] { return !posted.isEmpty(); }, 20000));

    // Request 0 is the user's turn, request 1 the start of the note agent and request 2 its
    // closing step. Both writes were in one answer, so they add a single request between them.
    ASSERT_EQ(server.requests().size(), 3);
    const QString run = QString::fromUtf8(server.requests()[1].body);
    EXPECT_TRUE(run.contains("You are now acting as the memory extraction subagent."));
    EXPECT_TRUE(run.contains("I only drink green tea")) << "the agent reads the turn";
    EXPECT_EQ(offeredTools(server.requests()[1]), (QStringList{"Read", "Write", "Edit", "Delete", "Glob", "Grep", "Bash"}));
    QFile f(note);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).contains(u"绿茶"));
    EXPECT_FALSE(QFile::exists(foreign)) << "the run writes notes only";
    std::shared_ptr<MemoryService> notes = container->read(memoryServiceProvider(QStringLiteral("default-sandbox")));
    ASSERT_TRUE(notes);
    // Exactly one header: the saved note is listed, and the refused write has not left an entry
    // either.
    EXPECT_EQ(runTask(notes->listHeaders()).size(), 1) << "the note is in the index";

    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0]->subtype, SystemSubtype::memorySaved);
    EXPECT_EQ(posted[0]->payload["verb"], "Saved");
    EXPECT_TRUE(posted[0]->payload["written_paths"].dump().find("tea.md") != std::string::npos);
}

TEST_F(InstalledSourcesTest, NoAfterTurnRunWithoutTheFlagOrASignedInUser)
{
    settings.ai.promptSuggestionEnabled = false;
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    EXPECT_FALSE(service->options().memoryExtractTrigger) << "flag off";
    // Signing out in the fixture is not enough. The provider keeps the value it has already worked
    // out, so it is invalidated to make it read the user again.
    userId.reset();
    container->invalidate(currentUserIdProvider);
    auto runs = std::make_shared<TaskScope>();
    EXPECT_FALSE(buildAfterTurnMemory(*container, QStringLiteral("c2"), project("c2"), runs)) << "nobody signed in";
}

// The prompt has to be long enough for the notes extraction to start by itself after the turn;
// unlike the tests above, nothing calls runSessionMemory here.
TEST_F(InstalledSourcesTest, ALongTurnStartsTheSessionNotesAgentOnItsConversation)
{
    settings.ai.promptSuggestionEnabled = false;
    // Registers the extraction with the process-wide hook registry before the turn is sent, so
    // that it is there when the turn ends.
    initSessionMemory(globalHookRegistry());
    std::shared_ptr<AiService> service = driver(kSourcesConversation);
    ASSERT_TRUE(service);
    server.enqueue(ModelTurn::reply({ModelStep::text({"Read it all."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Nothing to add."})}));
    QList<MessagePtr> history;
    // "detail " has 7 characters, so the prompt is 56,000 characters long plus its opening words.
    // A short one such as those used elsewhere would not start the agent.
    send(*service, history, QStringLiteral("a long brief ") + QString(QStringLiteral("detail ")).repeated(8000));

    // Waits for both conditions. The second request is recorded while the agent is still at work,
    // and the file is read and appended to below, which should not happen in the middle of its
    // run.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 2 && !isSessionMemoryExtractionRunning(kSourcesConversation); }, 20000));
    // From here on this name is the request's text and hides the helper function notesRun.
    const QString notesRun = QString::fromUtf8(server.requests()[1].body);
    EXPECT_EQ(offeredTools(server.requests()[1]), (QStringList{"Read", "Edit"}));
    EXPECT_TRUE(notesRun.contains("a long brief")) << "the agent sees the conversation";
    EXPECT_TRUE(runTask(getSessionMemoryContent(kSourcesConversation, QStringLiteral("default-sandbox"))).has_value()) << "the notes file was set up";

    // /skillify reads the notes the extraction keeps, by the one name both use.
    {
        // The inner block closes the file, and so writes out the appended line, before the skill
        // opens it. The path comes from the same function the extraction uses and is not put
        // together by hand.
        QFile notes(getSessionMemoryPath(kSourcesConversation, QStringLiteral("default-sandbox")));
        ASSERT_TRUE(notes.open(QIODevice::Append));
        notes.write("\nThe user builds a parser for tide tables.\n");
    }
    std::shared_ptr<ToolRegistry> registry = runTask(firstAsyncData(*container, toolRegistryProvider(kSourcesConversation)), 20000);
    ASSERT_TRUE(registry);
    const std::shared_ptr<AiTool> skill = registry->lookup(QStringLiteral("Skill"));
    ASSERT_TRUE(skill);
    // The skill's prompt is returned as extra messages and not in the result itself, so their
    // captions are joined and searched. The result is printed only when the check fails.
    const ToolOutcome out = runTask(skill->execute(Json{{"skill", "skillify"}}), 20000);
    QString said;
    for (const ExtraMessage& m : out.extraMessages)
        said += m.caption;
    EXPECT_TRUE(said.contains("The user builds a parser for tide tables.")) << out.data.dump();
    EXPECT_FALSE(said.contains("No session memory available."));
}

} // namespace

// Starts a real MCP server from the user's configuration and follows its tools into the list
// offered to the model, together with the two resource tools.
TEST_F(InstalledSourcesTest, TheUsersMcpServerAndTheResourceToolsReachTheConversation)
{
    const Json args = Json::array({test::mcpPeerScript("tailored_server.cjs").toStdString(), "stdio"});
    // The peer script runs outside the project's folder tree, so NODE_PATH tells node where its
    // modules are. The file has to be written before driver(), which starts the configured
    // servers.
    const Json servers{{"tailored", Json{{"command", "node"}, {"args", args}, {"env", {{"NODE_PATH", test::npmModulePath(QString()).toStdString()}}}}}};
    writeFile(FileToolsSandbox::userRootPath("u1") + "/mcp.json", toJsonBytesPretty(Json{{"mcpServers", servers}}));
    // A new user: the sandbox folder does not exist yet, and the local server still starts.
    const ResolvedProject p = project();
    ASSERT_TRUE(p.local.rootPath);
    // Checks the starting condition: were the folder already there, the test would no longer show
    // that a server starts without it.
    ASSERT_FALSE(QFileInfo(*p.local.rootPath).exists());

    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    std::shared_ptr<ConversationSources> sources = container->read(conversationSourcesProvider);
    // Server tools are named mcp__<server>__<tool>. The list is read afresh on each call because
    // it fills in only once the server has connected.
    auto hasTool = [&] {
        for (const auto& t : sources->mcpTools->value())
            if (t->name() == u"mcp__tailored__wait")
                return true;
        return false;
    };
    ASSERT_TRUE(waitUntil(hasTool, 20000));
    // The status is awaited separately from the tools, as the two need not change at the same
    // moment.
    ASSERT_TRUE(waitUntil([&] {
        for (const McpServerState& s : sources->mcpServers())
            if (s.name == u"tailored" && s.status == McpServerState::Status::connected && s.hasCommand)
                return true;
        return false;
    }, 20000));

    server.enqueue(ModelTurn::reply({ModelStep::text({"Ready."})}));
    QList<MessagePtr> history;
    send(*service, history, "what can you use?");
    const QStringList offered = offeredTools(server.requests()[0]);
    for (const char* name : {"mcp__tailored__wait", "list_mcp_resources", "read_mcp_resource"})
        EXPECT_TRUE(offered.contains(name)) << name;
}

// Whatever tool of the conversation reaches a server, as its registry holds it, that server's
// deny stands in every mode and its ask is never passed, whatever server the model names.
TEST_F(InstalledSourcesTest, EveryToolOfTheConversationThatReachesAServerIsJudgedByItsRules)
{
    // The same server as in the test above. A live one is needed because its tools only enter the
    // conversation's registry after it has connected.
    const Json args = Json::array({test::mcpPeerScript("tailored_server.cjs").toStdString(), "stdio"});
    const Json servers{{"tailored", Json{{"command", "node"}, {"args", args}, {"env", {{"NODE_PATH", test::npmModulePath(QString()).toStdString()}}}}}};
    writeFile(FileToolsSandbox::userRootPath("u1") + "/mcp.json", toJsonBytesPretty(Json{{"mcpServers", servers}}));
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    std::shared_ptr<ConversationSources> sources = container->read(conversationSourcesProvider);
    std::shared_ptr<ToolRegistry> registry = runTask(firstAsyncData(*container, toolRegistryProvider(QStringLiteral("c1"))), 20000);
    ASSERT_TRUE(registry);
    // The empty check has to come first, since front() on an empty list is undefined. The registry
    // is awaited too: it is what the engine below asks, and it may receive the tool later than the
    // source does.
    ASSERT_TRUE(waitUntil([&] { return !sources->mcpTools->value().isEmpty() && registry->lookup(sources->mcpTools->value().front()->name()); },
                          20000));

    // Collects the names by what the tools are and not from a fixed list, so a new tool that
    // reaches a server is tested without a change here, as long as it declares McpServerReach.
    QStringList reaching;
    for (const QString& name : registry->toolNames()) {
        const std::shared_ptr<AiTool> tool = registry->lookup(name);
        if (tool && (tool->isMcpTool() || dynamic_cast<const McpServerReach*>(tool.get())))
            reaching << name;
    }
    for (const auto& live : sources->mcpTools->value())
        EXPECT_TRUE(reaching.contains(live->name())) << live->name().toStdString();
    // Strictly more than the server's own tools: otherwise the search had found none of the
    // conversation's tools that take a server as input, and the table below would leave them out
    // unnoticed.
    EXPECT_GT(reaching.size(), sources->mcpTools->value().size()) << "the conversation's own tools that take a server: "
                                                                  << reaching.join(", ").toStdString();

    // The engine works on the conversation's real registry, so it judges the same tool objects the
    // model would call. One of the inputs below pads the server name with spaces; the rule has to
    // match it all the same.
    const PermissionEngine engine(registry);
    // Without arguments (a listing of every connected server), naming the server, and naming one
    // of its prompts as a skill; each tool takes the inputs its schema has room for.
    const char* inputs[] = {"{}", R"({"server_name":" tailored ","uri":"file:///etc/passwd"})", R"({"skill":"mcp__tailored__brief"})"};
    const PermissionMode modes[] = {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::bypassPermissions,
                                    PermissionMode::plan,        PermissionMode::dontAsk,     PermissionMode::autoMode};
    // Builds a new context for each decision, so no rule carries over from the one before. Bypass
    // is marked as available, since otherwise that mode would not be tested at full strength.
    const auto decide = [&](PermissionMode mode, const QString& tool, const char* input, PermissionRuleSet rules) {
        QvPermissionContext x;
        x.mode = mode;
        x.isBypassPermissionsModeAvailable = true;
        x.rules.user = std::move(rules);
        return runTask(engine.decide(x, QString::fromUtf8(input), tool)).decision;
    };
    // Remembers which tools were really judged. Inputs that do not fit are skipped, and without
    // this set a tool that no input fits would pass without one check.
    QSet<QString> judged;
    for (const char* form : {"mcp__tailored", "mcp__tailored__*"})
        for (PermissionMode mode : modes)
            for (const QString& tool : reaching)
                for (const char* input : inputs) {
                    // A call without what its schema requires, or with what it has no room for, is
                    // refused before it reaches a server.
                    const Json schema = registry->lookup(tool)->parametersSchema();
                    // A schema may leave out either key; the empty defaults then mean that nothing
                    // is required and that no argument is accepted.
                    const Json required = schema.value("required", Json::array());
                    const Json properties = schema.value("properties", Json::object());
                    const Json given = Json::parse(input);
                    // The server's own tools take all three inputs. Any other tool needs its
                    // required keys given and no unknown ones: "{}" fits only where nothing is
                    // required, and the skill input only where the schema has "skill".
                    const bool fits = registry->lookup(tool)->isMcpTool() ||
                                      (std::ranges::all_of(required, [&](const Json& k) { return given.contains(k.get<std::string>()); }) &&
                                       std::ranges::all_of(given.items(), [&](const auto& kv) { return properties.contains(kv.key()); }));
                    if (!fits)
                        continue;
                    judged.insert(tool);
                    const std::string where = std::string(form) + " " + tool.toStdString() + input + " mode " + std::to_string(int(mode));
                    PermissionRuleSet deny;
                    deny.deny = {PermissionRule{form, std::nullopt}};
                    // The rule has no content part, so it names the server as a whole. It must win
                    // in all six modes, the bypass mode included.
                    EXPECT_TRUE(std::holds_alternative<PermissionDeny>(decide(mode, tool, input, deny))) << where;
                    // The ask rule is checked in the other five modes only; for this mode the test
                    // makes no statement about it.
                    if (mode == PermissionMode::autoMode)
                        continue;
                    PermissionRuleSet ask;
                    ask.ask = {PermissionRule{form, std::nullopt}};
                    // Asks only that the call is not allowed. A mode may answer with a question or
                    // turn it into a refusal, and both respect the rule.
                    EXPECT_FALSE(std::holds_alternative<PermissionAllow>(decide(mode, tool, input, ask))) << where;
                }
    for (const QString& tool : reaching)
        EXPECT_TRUE(judged.contains(tool)) << tool.toStdString() << " reaches a server but no input of the table fits it";
}

// A skill that is a prompt or a "skill://" resource of a live server runs through the
// conversation's own Skill tool, and that server's rules judge it under its tidied name.
TEST_F(InstalledSourcesTest, SkillsFromAServersPromptsAndResourcesRunUnderItsRules)
{
    const Json args = Json::array({test::mcpPeerScript("prompts_server.cjs").toStdString()});
    // The space in the name is deliberate. The server's tools, skills and rules use "prompt_box"
    // instead, and the deny rules at the end are written in that form.
    const Json servers{{"prompt box", Json{{"command", "node"}, {"args", args}, {"env", {{"NODE_PATH", test::npmModulePath(QString()).toStdString()}}}}}};
    writeFile(FileToolsSandbox::userRootPath("u1") + "/mcp.json", toJsonBytesPretty(Json{{"mcpServers", servers}}));
    QDir().mkpath(project().local.rootPath.value_or(QString()));
    std::shared_ptr<ToolRegistry> registry = runTask(firstAsyncData(*container, toolRegistryProvider(QStringLiteral("c1"))), 20000);
    std::shared_ptr<SkillRegistry> skills = runTask(firstAsyncData(*container, skillRegistryProvider(QStringLiteral("c1"))), 20000);
    ASSERT_TRUE(registry && skills);
    const QString greet = QStringLiteral("mcp__prompt_box__greet");
    // The server's skills appear only once it has connected, so one with a known name is awaited
    // first.
    ASSERT_TRUE(waitUntil([&] { return skills->lookup(greet) != nullptr; }, 20000));
    // The resource is found by its address, because the test does not want to rely on the name the
    // registry gave it.
    QString review;
    for (const auto& s : skills->all())
        if (s->resourceUri == QStringLiteral("skill://review"))
            review = s->name;
    ASSERT_FALSE(review.isEmpty());
    const std::shared_ptr<AiTool> skill = registry->lookup(QStringLiteral("Skill"));
    ASSERT_TRUE(skill);

    // One skill made from a prompt and one from a resource. The prompt takes "Ada" as its argument
    // and must come back filled in as "Say hello to Ada"; the resource is returned as its text.
    const struct {
        Json input;
        QString said;
    } runs[] = {
        {Json{{"skill", greet.toStdString()}, {"args", "Ada"}}, QStringLiteral("Say hello to Ada")},
        {Json{{"skill", review.toStdString()}}, QStringLiteral("# Review\nLook closely.")},
    };
    for (const auto& r : runs) {
        const ToolOutcome out = runTask(skill->execute(r.input), 20000);
        QStringList captions;
        for (const ExtraMessage& m : out.extraMessages)
            captions << m.caption;
        // This is a search in a list, so one caption has to equal the expected text completely; a
        // caption that merely contains it would not do.
        EXPECT_TRUE(captions.contains(r.said)) << r.input.dump() << " gave " << out.data.dump() << " " << captions.join(" | ").toStdString();
    }
    // A prompt's picture is kept in the project and follows as an image of its own.
    const ToolOutcome picture = runTask(skill->execute(Json{{"skill", "mcp__prompt_box__picture"}}), 20000);
    // toLocalFile() gives an empty string for an address that is not a local file. Such a picture
    // would have size 0 below and fail, so the check also proves that the picture was stored on
    // disk.
    QStringList kept;
    for (const ExtraMessage& m : picture.extraMessages)
        for (const ChatImageRef& ref : m.photoRefs.value_or(QList<ChatImageRef>()))
            kept << QUrl(ref.sourceUrl).toLocalFile();
    ASSERT_EQ(kept.size(), 1) << picture.data.dump();
    EXPECT_TRUE(QFileInfo(kept[0]).size() > 0) << kept[0].toStdString();

    const PermissionEngine engine(registry);
    // The tool being called is "Skill", while the rule names only the server. The engine therefore
    // has to find the server through the skill in the input. Bypass mode is used because it lets
    // the most through, and the deny must hold even there.
    for (const auto& r : runs)
        for (const char* form : {"mcp__prompt_box", "mcp__prompt_box__*"}) {
            QvPermissionContext x;
            x.mode = PermissionMode::bypassPermissions;
            x.isBypassPermissionsModeAvailable = true;
            x.rules.user.deny = {PermissionRule{form, std::nullopt}};
            EXPECT_TRUE(std::holds_alternative<PermissionDeny>(runTask(engine.decide(x, QString::fromStdString(r.input.dump()), "Skill")).decision))
                << form << " " << r.input.dump();
        }
}

// One plain turn is enough, since the first request already lists the tools on offer. Only their
// presence is checked; none of them is run.
TEST_F(InstalledSourcesTest, TheAgentTaskPlanQuestionAndCronToolsReachTheConversation)
{
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    server.enqueue(ModelTurn::reply({ModelStep::text({"Ready."})}));
    QList<MessagePtr> history;
    send(*service, history, "what can you use?");
    const QStringList offered = offeredTools(server.requests()[0]);
    for (const char* name : {"Agent", "TaskCreate", "TaskUpdate", "TaskOutput", "TaskStop", "EnterPlanMode", "AskUserQuestion", "CronCreate"})
        EXPECT_TRUE(offered.contains(name)) << name;
}
