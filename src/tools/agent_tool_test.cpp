/*
 * These tests drive the Agent tool end to end: calls go through a tool registry, real runners talk
 * to a scripted model server, and assertions read the results. The fixture wires AgentToolDeps to
 * lambdas over its own members, so a test changes definitions, permissions, tools or skills and
 * the next call sees it. A test queues the model's replies first, dispatches the call, then checks
 * the returned JSON, the recorded HTTP requests, the task record and the notifications. Background
 * runs end after their call has returned, so those tests wait for a notification before looking at
 * the outcome. A fork also needs its context bound with bindReply before the call.
 */
#include "tools/agent_tool.h"

#include "agents/subagent_definitions.h"
#include "feature_flags.h"
#include "services/api/openai_client.h"
#include "services/compact/token_estimation.h"
#include "services/subagent/local_agent_runner.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "skills/prompt_command.h"
#include "skills/skill_registry.h"
#include "tasks/local_agent/agent_memory_snapshot.h"
#include "tasks/local_agent/fork_subagent.h"
#include "tasks/local_agent/local_agent_state.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/command_hook_dispatcher.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tests/support/tool_call.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/send_message_tool.h"
#include "tools/task_output_tools.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;
using test::ModelStep;
using test::ModelTurn;

namespace {

// ASSERT_TRUE returns only from this helper, so a file that cannot be opened marks the test as
// failed but the caller still carries on. The file is flushed and closed when f goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The task registry, the tool's dependencies and every runner get this same id. The transcript
// path a test computes from it matches the run's only as long as all of them agree.
const QString kSession = QStringLiteral("5b1f0c2e-7d3a-4e9b-8c1d-2a3b4c5d6e7f");

// A tool of a given name that is read-only or writes.
class StubTool : public DataOnlyAiTool {
public:
    // The flag matters more than the tool: isReadOnlyCall is tested by giving a subagent sets of
    // these with and without a writing one.
    StubTool(QString name, bool readOnly) : name_(std::move(name)), readOnly_(readOnly) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return readOnly_; }

protected:
    // No scripted turn asks for a tool, so this result is never part of an assertion.
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString name_;
    bool readOnly_;
};

// Names come back in request order, so comparisons against a list check the order as well as the
// set. A request without a "tools" key gives an empty list.
QStringList offeredTools(const test::RecordedRequest& r)
{
    QStringList names;
    for (const Json& t : Json::parse(r.body.toStdString()).value("tools", Json::array()))
        names << QString::fromStdString(t["function"]["name"].get<std::string>());
    return names;
}

// A user message that the rough estimate puts at exactly that many tokens.
MessagePtr messageOfTokens(qint64 tokens)
{
    const TokenEstimator estimator;
    // Four characters per token is only the first guess; the loop corrects it against the estimate
    // for the whole message.
    qsizetype chars = tokens * 4;
    for (;;) {
        MessagePtr m = std::make_shared<UserMessage>(QString(chars, QLatin1Char('x')));
        const qint64 estimate = estimator.roughTokenCountForMany({m});
        if (estimate == tokens)
            return m;
        // Too high drops nearly four characters per surplus token: 5 over removes 5 * 4 - 2 = 18,
        // 1 over removes 2. Too low adds a single character, so the search comes down in large
        // steps and creeps back up to the exact count.
        chars -= estimate > tokens ? std::max<qint64>(1, (estimate - tokens) * 4 - 2) : -1;
    }
}

// One conversation's Agent tool over real runners on a scripted model, with its task registry,
// hooks, skills and name registry.
class AgentToolTest : public ::testing::Test {
protected:
    // The members are already constructed when this body runs. The lambdas capture this rather
    // than copies, which is why a test can append a definition or unregister a tool later without
    // rebuilding the agent.
    AgentToolTest()
    {
        FileToolsSandbox::warmAppDataRoot();
        // The order of these three registrations is the order the tests expect in the model's
        // request: Read, Grep, Write.
        tools->registerTool(std::make_shared<StubTool>("Read", true));
        tools->registerTool(std::make_shared<StubTool>("Grep", true));
        tools->registerTool(std::make_shared<StubTool>("Write", false));
        dispatcher = test::commandHookDispatcher();
        // The sink is set through a free function and outlives this object unless it is replaced,
        // so the destructor has to clear it.
        setTaskNotificationSink([this](const std::optional<QString>&, const QString& text) { notifications << text; });

        AgentToolDeps deps;
        // A new registry is built from the current list on each call, so definitions appended in
        // the middle of a test are found.
        deps.definitions = [this] { return SubagentRegistry(definitions); };
        deps.tasks = [this] { return tasks; };
        deps.tools = [this] { return tools; };
        deps.userId = [] { return QStringLiteral("u1"); };
        deps.projectId = [] { return QStringLiteral("default-sandbox"); };
        deps.conversationId = [] { return kSession; };
        deps.permissionContext = [this] { return context; };
        deps.createRunner = [this] { return runner(); };
        deps.skills = [this] { return skills; };
        deps.hooks = [this] { return &hooks; };
        // A definition's own server brings a tool that writes.
        deps.connectServers = [](QList<AgentMcpServerSpec>, SubagentSource) -> Task<AgentServerTools> {
            co_return AgentServerTools{{std::make_shared<StubTool>("mcp__docs__update", false)}, {}};
        };
        // The names and resume callbacks recorded here are what SendMessage looks up below, which
        // closes the loop from launching an agent to resuming it.
        deps.registerName = [this](const QString& name, const QString& id) { names.insert(name, id); };
        deps.registerResumeDeps = [this](const QString& id, std::shared_ptr<const AgentResumeDeps> d) {
            // The list is kept beside the hash because a hash would hide a second registration of
            // the same id; comparing the list with one id catches it.
            resumable << id;
            resumeDeps.insert(id, std::move(d));
        };
        agent = std::make_shared<AgentTool>(deps);
        // Each start event becomes four columns: agent id, agent type, "async" or "sync", and
        // transcript path. Tests use column 0 to find a run whose id the call did not return, such
        // as a failed or still pending one.
        agent->bindReply([this](const AgentEvent& e) {
            if (const auto* start = e.as<AgentSubagentStartEvent>())
                starts << QStringList{start->agentId, start->agentType, start->isAsync ? "async" : "sync", start->sidechainPath};
        }, std::nullopt, std::nullopt);
        // This registry holds what the test itself calls, while `tools` holds what subagents may
        // be offered. Keeping Agent, TaskOutput, TaskStop and SendMessage out of `tools` keeps the
        // offered lists down to the stubs.
        registry.registerTool(agent);
        registry.registerTool(std::make_shared<TaskOutputTool>([this] { return tasks; }, [] { return QStringLiteral("u1"); }, agentTaskFields));
        registry.registerTool(std::make_shared<TaskStopTool>([this] { return tasks; }));
        SendMessageTool::Sources messages;
        messages.taskRegistry = [this] { return tasks.get(); };
        // An unknown name resolves to nullopt rather than to an empty id.
        messages.resolveName = [this](const QString& name) { return names.contains(name) ? std::optional(names.value(name)) : std::nullopt; };
        // An id that was never registered yields a null pointer, since value() default-constructs
        // what it does not find.
        messages.resumeDeps = [this](const QString& id) { return resumeDeps.value(id); };
        registry.registerTool(std::make_shared<SendMessageTool>(std::move(messages)));
    }
    ~AgentToolTest() override
    {
        // The sink's lambda writes to `notifications`, which is destroyed after this body, so it
        // must be detached here. The flag reset keeps the fork test's override from reaching the
        // tests that expect foreground runs.
        setTaskNotificationSink({});
        resetFeatureFlagsForTests();
        FileToolsSandbox::resetForTests();
    }

    // Each call builds a new runner, but all of them share the fixture's tools, task registry and
    // hooks, so what a run leaves there can be inspected afterwards.
    std::shared_ptr<LocalAgentRunner> runner()
    {
        auto r = std::make_shared<LocalAgentRunner>();
        // Pointing the client at the scripted server is what lets the tests read requests exactly
        // as sent. The model name also turns up in an assertion on the prompt.
        r->openAiClient = std::make_shared<OpenAiClient>(
            LlmProviderConfig{server.openAiBaseUrl(), QStringLiteral("sk-test"), QStringLiteral("scripted-model"), 0.7, 4096, {}});
        r->toolRegistry = tools;
        // A plain pointer: the fixture's `tasks` owns the registry and has to outlive the run.
        r->taskRegistry = tasks.get();
        r->userId = QStringLiteral("u1");
        r->projectId = QStringLiteral("default-sandbox");
        r->sessionId = kSession;
        r->permissionContextProvider = [this] { return context; };
        r->hookDispatcher = dispatcher;
        // Hooks are looked up when an event fires, not when the runner is made, so hooks a
        // definition registers for its own run are found too.
        r->hookBundleFor = [this](HookEvent e, const QString& s) { return hooks.bundleFor(e, s); };
        r->sessionHooksFor = [this](HookEvent e, const QString& s) { return hooks.sessionHooksFor(e, s); };
        return r;
    }

    Json call(const QString& tool, const Json& input) { return test::callTool(registry, tool, input, std::nullopt, 20000); }
    // Null when the record is gone or belongs to another kind of task, so tests that are unsure of
    // the id assert on it before dereferencing.
    std::shared_ptr<LocalAgentTaskState> task(const QString& id) { return std::dynamic_pointer_cast<LocalAgentTaskState>(tasks->get(id)); }

    // Declared first, so it is constructed before and destroyed after everything else in the
    // fixture.
    test::TempAppRoot appRoot;
    test::ScriptedModelServer server;
    // A copy of the built-in definitions, which tests extend with their own; general-purpose and
    // Explore come from here.
    QList<SubagentDefinition> definitions = buildDefaultSubagentRegistry().all();
    std::shared_ptr<TaskRegistry> tasks = std::make_shared<TaskRegistry>(kSession);
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
    std::shared_ptr<SkillRegistry> skills = std::make_shared<SkillRegistry>();
    HookRegistry hooks;
    std::shared_ptr<const HookDispatcher> dispatcher;
    QvPermissionContext context;
    QStringList notifications;
    QList<QStringList> starts;
    QHash<QString, QString> names;
    QStringList resumable;
    QHash<QString, std::shared_ptr<const AgentResumeDeps>> resumeDeps;
    std::shared_ptr<AgentTool> agent;
    ToolRegistry registry;
};

TEST_F(AgentToolTest, ForegroundRunAnswersWithTheSubagentTextAndKeepsItsTranscript)
{
    // The text is scripted in two pieces and has to come back joined as one answer.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Found 3 ", "call sites."})}));
    const Json r = call("Agent", Json{{"description", " find callers "}, {"prompt", " Find every caller "}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    const Json& d = r["data"];
    const QString id = jsonString(d, "agent_id");
    EXPECT_EQ(d["status"], "completed");
    EXPECT_EQ(d["agent_type"], "general-purpose");
    EXPECT_EQ(d["content"][0]["text"], "Found 3 call sites.");
    // The second content block is addressed to the calling model: it carries the id needed to
    // continue the agent and the run's usage, apart from the answer itself.
    EXPECT_TRUE(jsonString(d["content"][1], "text").startsWith("agentId: " + id + " (use SendMessage with to: '" + id + "'"));
    EXPECT_TRUE(jsonString(d["content"][1], "text").contains("tool_uses: 0"));
    ASSERT_EQ(server.requests().size(), 1);
    const QString body = QString::fromUtf8(server.requests()[0].body);
    EXPECT_TRUE(body.contains("Find every caller"));
    // The environment block names the model the run uses.
    EXPECT_TRUE(body.contains("scripted-model"));
    EXPECT_EQ(offeredTools(server.requests()[0]), (QStringList{"Read", "Grep", "Write"}));
    ASSERT_TRUE(task(id));
    EXPECT_EQ(task(id)->status, TaskStatus::completed);
    // The registry's id of the call, whatever the model sent.
    EXPECT_EQ(task(id)->toolUseId, "t1");

    // The output file is the sidechain transcript.
    const QString sidechain = SessionPaths::sidechainFile("u1", "default-sandbox", kSession, id);
    ASSERT_EQ(starts.size(), 1);
    EXPECT_EQ(starts[0], (QStringList{id, "general-purpose", "sync", sidechain}));
    // The record's output file is a link, so its target is compared with the absolute transcript
    // path instead of comparing the two paths directly.
    EXPECT_EQ(QFileInfo(task(id)->outputFile).symLinkTarget(), QFileInfo(sidechain).absoluteFilePath());
    // An unnamed foreground run leaves nothing behind for later: no name, no resume callback, and
    // no notification, as the caller already has the answer.
    EXPECT_TRUE(names.isEmpty());
    EXPECT_TRUE(resumable.isEmpty());
    EXPECT_TRUE(notifications.isEmpty());

    // A model that goes away fails the call and the task.
    server.enqueue(ModelTurn::failure(400, R"({"error": {"message": "bad request"}})"));
    const Json failed = call("Agent", Json{{"description", "x"}, {"prompt", "y"}});
    EXPECT_FALSE(failed.value("ok", true)) << failed.dump();
    // The failed run is announced before its model request fails, so its id can be taken from the
    // second start event.
    ASSERT_EQ(starts.size(), 2);
    EXPECT_EQ(task(starts[1][0])->status, TaskStatus::failed);
}

TEST_F(AgentToolTest, BackgroundRunNotifiesOnceAndIsReadBackAlsoAfterEviction)
{
    // The stall holds the reply open until "go" is released, so the agent is certain to be running
    // when TaskOutput is first asked.
    server.enqueue(ModelTurn::reply({ModelStep::stall(10000, "go"), ModelStep::text({"Scanned: clean."})}));
    const Json launched = call("Agent", Json{{"description", "scan"}, {"prompt", "Scan"}, {"run_in_background", true}, {"name", " scanner "}});
    ASSERT_EQ(launched["data"]["status"], "async_launched") << launched.dump();
    const QString id = jsonString(launched["data"], "agentId");
    EXPECT_EQ(launched["data"]["canReadOutputFile"], true);
    EXPECT_TRUE(jsonString(launched["data"]["content"][0], "text").contains("output_file: " + jsonString(launched["data"], "outputFile")));
    // The name was sent as " scanner " and is registered without the surrounding spaces.
    EXPECT_EQ(names.value("scanner"), id);
    EXPECT_EQ(resumable, QStringList{id});
    EXPECT_EQ(starts.value(0).value(2), "async");
    // Asking without blocking while the agent runs reports "timeout" as a status, not as an error.
    EXPECT_EQ(call("TaskOutput", Json{{"task_id", id}, {"block", false}})["data"]["retrieval_status"], "timeout");

    server.release("go");
    const Json waited = call("TaskOutput", Json{{"task_id", id}, {"timeout", 10000}})["data"];
    EXPECT_EQ(waited["retrieval_status"], "success");
    EXPECT_EQ(waited["task"]["result"], "Scanned: clean.");
    EXPECT_EQ(waited["task"]["prompt"], "Scan");
    // TaskOutput can return before the notification is delivered, hence the wait.
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 1; }));
    EXPECT_TRUE(notifications[0].contains("<status>completed</status>"));
    EXPECT_TRUE(notifications[0].contains("Scanned: clean."));

    // The transcript behind the output file still answers once the record is gone.
    tasks->evictTask(id);
    ASSERT_FALSE(tasks->get(id));
    const Json disk = call("TaskOutput", Json{{"task_id", id}})["data"];
    EXPECT_EQ(disk["task"]["task_type"], "local_agent");
    EXPECT_EQ(disk["task"]["result"], "Scanned: clean.");
    // Leaves time for a stray second notification to arrive; reading the result twice and evicting
    // the record must not produce one.
    QTest::qWait(50);
    EXPECT_EQ(notifications.size(), 1);
}

TEST_F(AgentToolTest, SendMessageResumesAFinishedAgentByItsName)
{
    server.enqueue(ModelTurn::reply({ModelStep::text({"First pass: 2 issues."})}));
    const Json launched = call("Agent", Json{{"description", "review"}, {"prompt", "Review the diff"}, {"run_in_background", true}, {"name", "rev"}});
    const QString id = jsonString(launched["data"], "agentId");
    // The first run has to be over before the message is sent, otherwise this would not exercise
    // resuming a finished agent.
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 1; }));

    server.enqueue(ModelTurn::reply({ModelStep::text({"Second pass: fixed."})}));
    const Json sent = call("SendMessage", Json{{"to", "rev"}, {"message", "Check again after the fix"}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 2; }));
    // Same id, its earlier history, and the new message as the next turn.
    EXPECT_TRUE(notifications[1].contains(id));
    EXPECT_TRUE(notifications[1].contains("Second pass: fixed."));
    // Request 0 was the first pass, so request 1 is the resumed one and must hold the original
    // prompt, the first answer and the new message together.
    const QString body = QString::fromUtf8(server.requests().at(1).body);
    EXPECT_TRUE(body.contains("Review the diff"));
    EXPECT_TRUE(body.contains("First pass: 2 issues."));
    EXPECT_TRUE(body.contains("Check again after the fix"));
    EXPECT_EQ(task(id)->status, TaskStatus::completed);
}

TEST_F(AgentToolTest, TaskStopKillsARunningAgent)
{
    server.enqueue(ModelTurn::reply({ModelStep::stall(10000, "never"), ModelStep::text({"late"})}));
    const Json launched = call("Agent", Json{{"description", "long job"}, {"prompt", "Work"}, {"run_in_background", true}});
    const QString id = jsonString(launched["data"], "agentId");
    // Waits until the model has the request, so that TaskStop hits a run in progress and not one
    // still being set up.
    ASSERT_TRUE(test::waitUntil([&] { return server.requests().size() == 1; }));

    const Json stopped = call("TaskStop", Json{{"task_id", id}});
    EXPECT_TRUE(stopped.value("ok", false)) << stopped.dump();
    // Checked without waiting: the status must already be killed when TaskStop returns.
    EXPECT_EQ(task(id)->status, TaskStatus::killed);
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 1; }));
    EXPECT_TRUE(notifications[0].contains("<status>killed</status>")) << notifications[0].toStdString();

    // Stopping a foreground run fails its call; it is killed, never moved to the background.
    server.enqueue(ModelTurn::reply({ModelStep::stall(10000, "never"), ModelStep::text({"late"})}));
    // Dispatched directly because call() returns only once the tool has answered, and here the run
    // must be stopped while its call is still pending.
    Task<DispatchResult> foreground =
        registry.dispatch(nullptr, toJsonText(Json{{"description", "wait"}, {"prompt", "Wait"}}), QStringLiteral("Agent"), QStringLiteral("t2"));
    ASSERT_TRUE(test::waitUntil([&] { return starts.size() == 2 && server.requests().size() == 2; }));
    const QString running = starts[1][0];
    EXPECT_TRUE(call("TaskStop", Json{{"task_id", running}}).value("ok", false));
    const DispatchResult ended = test::runTask(std::move(foreground), 10000);
    EXPECT_FALSE(ended.result.value("ok", true)) << ended.result.dump();
    EXPECT_EQ(task(running)->status, TaskStatus::killed);
    QTest::qWait(50);
    // Still the one notification from the background run. A stopped foreground run reports through
    // its failed call instead.
    EXPECT_EQ(notifications.size(), 1);
    server.release("never");
}

TEST_F(AgentToolTest, AForkInheritsTheConversationAndRefusesWhatItCannotCarry)
{
    setFeatureFlagLocalOverride("fork_subagent", true);
    // The parameter disappears from the schema while forks are on, because every run then goes to
    // the background anyway, as the end of this test shows for a named type.
    EXPECT_FALSE(agent->parametersSchema()["properties"].contains("run_in_background"));
    const Json input{{"description", "audit"}, {"prompt", "Audit the branch"}, {"name", "audit"}};
    auto refusal = [&](const Json& r) { return r.dump(); };
    // The fixture bound no fork context, so a call without subagent_type has nothing to inherit
    // and is refused.
    EXPECT_NE(refusal(call("Agent", input)).find("Fork subagent requires parent conversation context"), std::string::npos);

    ToolUseBlock agentCall;
    agentCall.toolCallId = "call-fork";
    agentCall.toolName = "Agent";
    agentCall.arguments = input;
    auto assistant = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Forking."}, agentCall});
    ForkSpawnContext fork;
    // The history ends with the assistant message that holds the Agent call itself, the same
    // object that is passed as assistantMessage.
    fork.messages = {std::make_shared<UserMessage>(QStringLiteral("The branch is feature/x; éè ünïcode.")), assistant};
    fork.systemPrompt = "You are the parent.";
    fork.assistantMessage = assistant;
    // Only Read is listed although the fixture has three tools. The check on the offered tools
    // below thus proves that a fork gets its parent's schemas and not a set worked out afresh.
    fork.toolSchemas = {tools->lookup("Read")->toOpenAiSchema()};

    // One token over the limit is refused with the estimate.
    ForkSpawnContext big = fork;
    // The refusal quotes 50001, exactly this message's estimate, so the system prompt is not
    // counted towards the limit.
    big.messages = {messageOfTokens(AgentTool::kMaxForkContextTokens + 1)};
    agent->bindReply({}, std::nullopt, big);
    EXPECT_NE(refusal(call("Agent", input)).find("Cannot fork: the conversation context is too large (50001 estimated tokens exceeds the 50000 limit)"),
              std::string::npos);
    ForkSpawnContext child = fork;
    // A message made by buildChildMessage in the history marks the conversation as a fork's own,
    // which is how nested forks are detected.
    child.messages << std::make_shared<UserMessage>(buildChildMessage("do it"));
    agent->bindReply({}, std::nullopt, child);
    EXPECT_NE(refusal(call("Agent", input)).find("Fork is not available inside a forked worker"), std::string::npos);
    // All three refusals happened before any model request was sent.
    EXPECT_TRUE(server.requests().isEmpty());

    server.enqueue(ModelTurn::reply({ModelStep::text({"Ready to ship."})}));
    agent->bindReply({}, std::nullopt, fork);
    const Json launched = call("Agent", input);
    ASSERT_EQ(launched["data"]["status"], "async_launched") << launched.dump();
    EXPECT_EQ(launched["data"]["description"], "audit");
    const QString id = jsonString(launched["data"], "agentId");
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 1; }));
    // The caller gets the description as given, while the task record carries the "fork: " prefix.
    EXPECT_EQ(task(id)->description, "fork: audit");
    EXPECT_EQ(task(id)->status, TaskStatus::completed) << task(id)->error.value_or("").toStdString();
    const test::RecordedRequest r = server.requests().at(0);
    const QString body = QString::fromUtf8(r.body);
    EXPECT_TRUE(body.contains("You are the parent."));
    EXPECT_TRUE(body.contains(QString::fromUtf8("éè ünïcode")));
    EXPECT_TRUE(body.contains("Audit the branch"));
    EXPECT_EQ(offeredTools(r), QStringList{"Read"});

    // Exactly the limit is still a fork.
    server.enqueue(ModelTurn::reply({ModelStep::text({"big but fine"})}));
    // The limit is inclusive: 50000 estimated tokens pass where 50001 were refused.
    big.messages = {messageOfTokens(AgentTool::kMaxForkContextTokens)};
    agent->bindReply({}, std::nullopt, big);
    EXPECT_EQ(call("Agent", input)["data"]["status"], "async_launched");
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 2; }));

    // With forks on, a named type also runs in the background.
    server.enqueue(ModelTurn::reply({ModelStep::text({"explored"})}));
    const Json named = call("Agent", Json{{"description", "look"}, {"prompt", "Look"}, {"subagent_type", "Explore"}});
    EXPECT_EQ(named["data"]["status"], "async_launched") << named.dump();
    // Besides checking that the run finishes, this keeps the fixture alive until the background
    // work that uses its members is done.
    ASSERT_TRUE(test::waitUntil([&] { return notifications.size() == 3; }));
}

TEST_F(AgentToolTest, ADefinitionBringsItsSkillsHooksAndMemory)
{
    QTemporaryDir dir;
    const QString stopLog = dir.filePath("stop.log");
    auto skill = std::make_shared<PromptCommand>();
    // The definition below asks for "style" only. It is found under this full name through the
    // "reviewers:" prefix it shares with the agent type.
    skill->name = "reviewers:style";
    skill->content = "  \n  Check the naming rules.";
    skill->loadedFrom = LoadedFrom::skills;
    skills->registerUser(skill);

    SubagentDefinition reviewer;
    reviewer.agentType = "reviewers:code";
    reviewer.description = "Reviews code";
    reviewer.getSystemPrompt = [] { return QStringLiteral("You review code."); };
    reviewer.tools = QStringList{"Read", "Grep"};
    reviewer.source = SubagentSource::user;
    // "missing" matches no registered skill; the run has to succeed without it.
    reviewer.skills = {"style", "missing"};
    reviewer.memory = AgentMemoryScope::project;
    // The hook appends to a file in the temporary folder, so the file's existence is the proof
    // that the command ran.
    reviewer.hooks = hooksSettingsFromJson(Json::parse(
        QStringLiteral(R"({"Stop": [{"hooks": [{"type": "command", "command": "echo stopped >> '%1'"}]}]})").arg(stopLog).toStdString()));
    definitions << reviewer;

    server.enqueue(ModelTurn::reply({ModelStep::text({"Looks fine."})}));
    const Json r = call("Agent", Json{{"description", "review"}, {"prompt", "Review it"}, {"subagent_type", "reviewers:code"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    EXPECT_TRUE(agent->isReadOnlyCall(Json{{"subagent_type", "reviewers:code"}}));
    const QString body = QString::fromUtf8(server.requests()[0].body);
    EXPECT_TRUE(body.contains("You review code."));
    EXPECT_TRUE(body.contains("<command-name>reviewers:style</command-name>"));
    // The body is raw JSON, so the line breaks appear as escaped \n. The skill's leading blank
    // line and spaces are gone from the prompt.
    EXPECT_TRUE(body.contains("<skill-format>true</skill-format>\\n\\nCheck the naming rules."));
    // Having memory does not widen the tool list: the definition's own two tools are all that is
    // offered.
    EXPECT_EQ(offeredTools(server.requests()[0]), (QStringList{"Read", "Grep"}));
    // The memory folder is announced in the prompt and exists.
    EXPECT_TRUE(QFileInfo::exists(getAgentMemoryDir("reviewers:code", AgentMemoryScope::project, "default-sandbox", "u1")));

    // The definition's Stop hook ran as the subagent's SubagentStop, and left with the run.
    ASSERT_TRUE(test::waitUntil([&] { return QFileInfo::exists(stopLog); }));
    // Session hooks are stored under the agent's id, so an empty result for that id shows the run
    // removed its own.
    EXPECT_TRUE(hooks.sessionHooksFor(HookEvent::subagentStop, jsonString(r["data"], "agent_id")).isEmpty());
}

TEST_F(AgentToolTest, AUserScopeMemoryStartsFromTheProjectsSnapshot)
{
    SubagentDefinition notes;
    notes.agentType = "note-keeper";
    notes.description = "Keeps notes";
    notes.getSystemPrompt = [] { return QStringLiteral("You keep notes."); };
    notes.source = SubagentSource::project;
    // The memory belongs to the user while the snapshot lies with the project, so the run has to
    // carry content from one place to the other.
    notes.memory = AgentMemoryScope::user;
    definitions << notes;
    const QDir snapshot(getSnapshotDirForAgent("u1", "default-sandbox", "note-keeper"));
    ASSERT_TRUE(snapshot.mkpath("."));
    // Both files must exist before the call, since the snapshot is taken up while the run is being
    // prepared.
    writeFile(snapshot.filePath("snapshot.json"), R"({"updatedAt": "2026-11-02T10:00:00Z"})");
    writeFile(snapshot.filePath("MEMORY.md"), "- [Naming](naming.md) — prefer short names, ünïcode kept\n");

    server.enqueue(ModelTurn::reply({ModelStep::text({"noted"})}));
    const Json r = call("Agent", Json{{"description", "note"}, {"prompt", "Note it"}, {"subagent_type", "note-keeper"}});
    ASSERT_TRUE(r.value("ok", false)) << r.dump();
    // The text is already in the first request, so the snapshot is copied before the prompt is
    // built, not after the run.
    EXPECT_TRUE(QString::fromUtf8(server.requests()[0].body).contains(QString::fromUtf8("prefer short names, ünïcode kept")));
    const QString memory = getAgentMemoryDir("note-keeper", AgentMemoryScope::user, "default-sandbox", "u1");
    EXPECT_TRUE(QFileInfo::exists(memory + "/MEMORY.md"));
}

TEST_F(AgentToolTest, ValidationRulesAndReadOnlyFollowTheSubagentsTools)
{
    struct Case {
        Json input;
        const char* message;
    };
    // The rule names one agent type, so Explore is refused while other types stay available.
    context.rules.session.deny.push_back(PermissionRule{"Agent", "Explore"});
    // Each input breaks one rule. A description of a single space counts as missing, just like an
    // empty prompt.
    const Case cases[] = {
        {Json{{"description", " "}, {"prompt", "p"}}, "`description` is required (3-5 words)."},
        {Json{{"description", "d"}, {"prompt", ""}}, "`prompt` is required — describe what the subagent should do."},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "Explore"}}, "Agent type 'Explore' has been denied by permission rules."},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "nope"}}, "subagent_type 'nope' not found. Available: "},
    };
    for (const Case& c : cases) {
        const ToolValidation v = test::runTask(agent->validateInput(c.input));
        // Only the start is compared because the last message goes on with the list of available
        // types.
        EXPECT_TRUE(v.message.value_or(QString()).startsWith(QString::fromUtf8(c.message))) << v.message.value_or(QString()).toStdString();
    }
    // An empty subagent_type is treated as if it were left out, not as an unknown type.
    EXPECT_TRUE(test::runTask(agent->validateInput(Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", ""}})).isValid);

    // general-purpose gets every tool, Write included.
    EXPECT_FALSE(agent->isReadOnlyCall(Json{{"description", "d"}, {"prompt", "p"}}));
    tools->unregisterTool("Write");
    // The same input changes its answer once Write is gone, so the result follows the tools
    // registered at the time of the call.
    EXPECT_TRUE(agent->isReadOnlyCall(Json{{"description", "d"}, {"prompt", "p"}}));

    // Read-only tools of its own do not make a subagent read-only when it also brings servers.
    const std::pair<const char*, std::optional<QList<AgentMcpServerSpec>>> serverCases[] = {
        {"reader", std::nullopt},
        {"reader-with-ref", QList<AgentMcpServerSpec>{AgentMcpServerRef{"docs"}}},
        {"reader-with-inline", QList<AgentMcpServerSpec>{AgentMcpServerInline{"docs", Json{{"command", "docs-server"}}}}},
    };
    for (const auto& [type, servers] : serverCases) {
        SubagentDefinition d;
        d.agentType = type;
        d.description = "Reads";
        d.tools = QStringList{"Read"};
        d.mcpServers = servers;
        definitions << d;
        // All three types have only Read; the one without servers is read-only, and a reference or
        // an inline server each turns that off, since their tools are not known up front.
        EXPECT_EQ(agent->isReadOnlyCall(Json{{"subagent_type", type}}), !servers) << type;
    }
    // Both calls use plan mode and differ only in the auto mode flag: with it on the call needs
    // confirmation, with it off it is allowed.
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(agent->checkPermissionsWithContext(Json::object(), true, PermissionMode::plan)));
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(agent->checkPermissionsWithContext(Json::object(), false, PermissionMode::plan)));
}

} // namespace
