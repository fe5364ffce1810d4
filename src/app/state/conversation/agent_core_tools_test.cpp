/*
 * Runs the conversation's core tools end to end against a scripted model server and an in-memory
 * settings store. Some tests call a tool straight from the registry; others queue model replies,
 * send a prompt and examine the recorded requests, where a tool's answer shows up in the request
 * after the call. They cover settings layers, subagents with their own servers, blocking task
 * hooks, result cards and snipping. Replies are used up in the order they were queued, so the
 * number and order of requests is part of what is tested.
 */
#include "app/state/conversation/agent_core_tools.h"

#include "app/settings/settings_target.h"
#include "app/state/conversation/conversation_tool_registry.h"
#include "app/state/ai_providers.h"
#include "app/state/conversation/installed_conversation_sources.h"
#include "app/state/hook_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/conversation/local_subagent_runner.h"
#include "app/state/todo_providers.h"
#include "agents/subagent_definitions.h"
#include "tasks/task_registry.h"
#include "tests/support/node_peer_process.h"
#include "query_engine/ai_service.h"
#include "app/state/ai_service_provider.h"
#include "app/state/session_scope_providers.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/todo_controller.h"
#include "services/state/session_scope.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/interface_language.h"
#include "tests/support/memory_settings.h"
#include "tests/support/tool_call.h"
#include "tool_registry.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/permissions/permission_update.h"

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimer>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A layer with nothing stored, or one that is not an object, becomes an empty object, so that the
// caller can set a key on it.
Json layerObject(const std::optional<Json>& stored) { return stored && stored->is_object() ? *stored : Json::object(); }

// Puts an in-memory settings store and buildAgentCoreTool into the base fixture, and offers two
// ways in: driver for whole turns with the model, tools for direct calls on the registry.
class AgentCoreToolsTest : public ConversationFixture {
protected:
    // Shared with the container, so a test can seed and inspect the very store the tools write to.
    std::shared_ptr<MemorySettingsStore> store = std::make_shared<MemorySettingsStore>();

    void SetUp() override
    {
        // The base goes first, as the container and the sources used below come from it.
        ConversationFixture::SetUp();
        auto st = store;
        container->overrideWith(settingsStoreProvider, [st](StateContainer&) { return std::shared_ptr<SettingsStore>(st); });
        // The callback is stored inside sources itself, so a strong pointer in it would form a
        // cycle that keeps the object alive for good. Once sources is gone, lock() gives null and
        // the Agent tool is not built.
        std::weak_ptr<const ConversationSources> weak = sources;
        sources->coreTool = [weak](const QString& name, const CoreToolContext& ctx) { return buildAgentCoreTool(name, ctx, weak.lock()); };
    }

    std::shared_ptr<AiService> driver(const QString& id = QStringLiteral("c1"))
    {
        return runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000);
    }
    QStringList spawnWaiter(SubagentSource source, const QString& id);
    // The registry override reads this each time it is rebuilt, so changing it and then
    // invalidating the provider gives the same agent another source.
    SubagentSource waiterSource = SubagentSource::user;
    bool waiterRegistered = false;
    // The peer script runs under node and speaks over stdio; NODE_PATH lets it find its modules.
    // The agent's definition and the approval check both use this entry, so the configurations
    // they compare are the same.
    static Json tailoredServer()
    {
        const Json args = Json::array({mcpPeerScript("tailored_server.cjs").toStdString(), "stdio"});
        return Json{{"command", "node"}, {"args", args}, {"env", {{"NODE_PATH", npmModulePath(QString()).toStdString()}}}};
    }
    // Building the registry also builds the settings tool, which records the conversation's
    // project for later hook refreshes.
    std::shared_ptr<ToolRegistry> tools(const QString& id = QStringLiteral("c1"))
    {
        return runTask(firstAsyncData(*container, toolRegistryProvider(id)), 20000);
    }
    void send(AiService& service, QList<MessagePtr>& history, const QString& prompt)
    {
        // The list belongs to the test, so a second send with the same list carries on the same
        // conversation.
        history << std::make_shared<UserMessage>(prompt);
        runTask(service.sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 30000);
    }
    // A layer that was not stored comes back as a null Json, which differs from a stored empty
    // object.
    Json layer(SettingSource source, const QString& projectId = QStringLiteral("default-sandbox"))
    {
        return runTask(store->load(source, projectId, QStringLiteral("u1"))).value_or(Json());
    }
};

TEST_F(AgentCoreToolsTest, TheModelWritesAndReadsBackAProjectLayer)
{
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    // Seeds a key that the model's update does not mention, so that a replacing write can be told
    // from a merging one.
    runTask(store->save(SettingSource::projectSettings, Json{{"ai", Json{{"keep", true}}}}, "default-sandbox", "u1"));
    // Allows the tool by name for this session, so the scripted turn does not depend on anyone
    // answering an approval question.
    PermissionRule allow;
    allow.toolName = "update_user_settings";
    container->read(sessionScopeProvider("c1"))->sessionRules->apply(AddRulesUpdate{SessionSource{}, "allow", {allow}});

    // The script is a write to the project layer, a read of the local one and a closing text. Each
    // reply answers one request, which makes three.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall(
        "a", "update_user_settings", {R"({"action": "update", "target": "project", "updates": {"ai": {"x": 1}, "list": [2]}})"})}));
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("b", "update_user_settings", {R"({"action": "get", "target": "local"})"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Done."})}));
    QList<MessagePtr> history;
    send(*service, history, "set ai.x to 1 for this project");

    // The merge goes into nested objects: {"ai": {"keep": true}} with {"ai": {"x": 1}, "list":
    // [2]} gives ai both keys. A merge of the top level alone would have lost keep.
    EXPECT_EQ(layer(SettingSource::projectSettings), Json::parse(R"({"ai": {"keep": true, "x": 1}, "list": [2]})"));
    // Reading the local layer must not create it.
    EXPECT_EQ(layer(SettingSource::localSettings), Json());
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    // The write answers with the merged layer; the local layer reads back as stored (nothing).
    EXPECT_TRUE(requests[1].body.contains(R"(\"keep\":true)")) << requests[1].body.toStdString();
    // The tool's JSON sits inside a string of the request's JSON, so its quotes appear with a
    // backslash. The raw literals match those backslashes as they stand.
    EXPECT_TRUE(requests[2].body.contains(R"({\"ok\":true,\"target\":\"local\",\"settings\":{}})")) << requests[2].body.toStdString();
}

TEST_F(AgentCoreToolsTest, LayerWritesNeedAUserAndAKnownProjectAndRefreshTheConversationsHooks)
{
    std::shared_ptr<ToolRegistry> registry = tools();
    ASSERT_TRUE(registry->lookup("update_user_settings"));
    const Json hooks = Json::parse(R"({"Stop": [{"hooks": [{"type": "command", "command": "echo stop"}]}]})");
    // Only conversations that already have a snapshot are refreshed after a write, so c1 gets an
    // empty one here. Hooks found in it later must have come from the layer write.
    captureHooksConfigSnapshot("c1", HooksConfig());

    {
        // The refusal reads in the interface language (the sign-in one below in English).
        auto chinese = test::chineseUntilDone();
        // The project id is given with spaces around it and the message quotes it without them, so
        // it has been trimmed by the time it is refused.
        const Json unknown = callTool(*registry, "update_user_settings",
                                      Json{{"action", "update"}, {"target", "local"}, {"project_id", " nope "}, {"updates", Json{{"a", 1}}}});
        EXPECT_NE(toJsonText(unknown).indexOf(QString::fromUtf8("未知项目 \\\"nope\\\"")), -1) << toJsonText(unknown).toStdString();
    }
    // The unknown project is refused before the write reaches the store.
    EXPECT_EQ(store->saves, 0);

    // A hooks change is applied as approved, and the running conversation's hooks follow it.
    const Json update{{"action", "update"}, {"target", "local"}, {"updates", Json{{"hooks", hooks}}}};
    // The approved input differs from the requested one only in confirmed. It is passed
    // separately, as the input the call goes ahead with.
    Json approved = update;
    approved["confirmed"] = true;
    const Json written = callTool(*registry, "update_user_settings", update, approved);
    EXPECT_EQ(written["data"]["ok"], true) << written.dump();
    EXPECT_EQ(layer(SettingSource::localSettings)["hooks"], hooks);
    ASSERT_TRUE(waitUntil([] {
        const std::optional<HooksConfig> h = hooksConfigSnapshot("c1");
        return h && !h->empty();
    }));

    // The registry was built while a user was signed in. The refusal shows that the settings tool
    // looks up the user on each call and does not keep the one from its building.
    userId.reset();
    container->read(currentUserIdProvider).set(std::nullopt);
    const Json signedOut = callTool(*registry, "update_user_settings", Json{{"action", "update"}, {"target", "project"}, {"updates", Json{{"a", 1}}}});
    EXPECT_NE(toJsonText(signedOut).indexOf(QStringLiteral("Sign in first")), -1) << toJsonText(signedOut).toStdString();
    // Snapshots are reached by session id through free functions and not through the container, so
    // c1's is dropped here to keep it from tests that use the same id.
    evictHooksConfigSnapshot("c1");
}

TEST_F(AgentCoreToolsTest, AnAgentLayerWriteQueuesBehindAScreensWriteAndOpenScreensReadItAgain)
{
    std::shared_ptr<ToolRegistry> registry = tools();
    const SettingsTarget target{QStringLiteral("default-sandbox"), SettingSource::localSettings};
    // Loads the layer once before the writes, as an open screen would. Without this the last read
    // could be the provider's first, and would say nothing about invalidation.
    EXPECT_EQ(runTask(firstAsyncData(*container, settingsTargetProvider(target))), Json::object());

    // A screen's write in flight: it has read the layer and saves once the gate opens.
    Completer<void> gate;
    std::shared_ptr<MemorySettingsStore> st = store;
    std::shared_ptr<SettingsTargetWriter> writer = container->read(settingsTargetWriterProvider);
    // The load comes before the gate and the save after it. Without the queue the agent could save
    // {"agent": 1} in between, and the screen would then overwrite it with {"screen": 1}.
    Task<void> screen = writer->run(target, [st, open = gate.future()]() -> Task<void> {
        Json next = layerObject(co_await st->load(SettingSource::localSettings, "default-sandbox", "u1"));
        co_await open;
        next["screen"] = 1;
        co_await st->save(SettingSource::localSettings, next, "default-sandbox", "u1");
    });
    // A zero timer fires only once the event loop runs, so the gate is still shut when the tool
    // call below starts. A gate opened right here would not leave the screen's write hanging.
    QTimer::singleShot(0, [&gate] { gate.complete(); });
    const Json update{{"action", "update"}, {"target", "local"}, {"updates", Json{{"agent", 1}}}};
    Json approved = update;
    approved["confirmed"] = true;
    EXPECT_EQ(callTool(*registry, "update_user_settings", update, approved)["data"]["ok"], true);
    runTask(std::move(screen));

    // The screen's write first, the agent's on top of it.
    const Json both{{"screen", 1}, {"agent", 1}};
    EXPECT_EQ(layer(SettingSource::localSettings), both);
    // The provider that gave an empty object at the start now gives both keys, so the agent's
    // write has made it read the layer again.
    EXPECT_EQ(runTask(firstAsyncData(*container, settingsTargetProvider(target))), both);
}

// A "waiter" agent of the given source with a server of its own (and one that does not read);
// the model spawns it once in the conversation. The tools the subagent was offered.
QStringList AgentCoreToolsTest::spawnWaiter(SubagentSource source, const QString& id)
{
    // buildAgentCoreTool gives no Agent tool without a subagent runner, so this must be set before
    // driver builds the conversation.
    sources->subagents = std::make_shared<LocalSubagentRunner>(*container);
    SubagentDefinition waiter;
    waiter.agentType = "waiter";
    waiter.description = "Waits on request";
    waiter.getSystemPrompt = [] { return QStringLiteral("You wait."); };
    waiter.tools = QStringList{"Read"};
    // The second entry cannot be read as a server. It shows that one bad entry is skipped while
    // the good one beside it is still handled.
    waiter.mcpServers = QList<AgentMcpServerSpec>{AgentMcpServerInline{"tailored", tailoredServer()},
                                                  AgentMcpServerInline{"broken", Json{{"type", 42}}}};
    waiterSource = source;
    // The override is installed once. Later calls invalidate the provider, which runs the same
    // lambda again, and the new waiterSource then takes effect.
    if (waiterRegistered)
        container->invalidate(subagentRegistryProvider);
    else
        container->overrideWith(subagentRegistryProvider, [waiter, this](StateContainer&) {
            // The waiter is added to the default agents and does not replace them. Its source is
            // stamped on the copy in the list, so the captured definition stays as it was.
            QList<SubagentDefinition> all = buildDefaultSubagentRegistry().all();
            all << waiter;
            all.last().source = waiterSource;
            return SubagentRegistry(all);
        });
    waiterRegistered = true;
    giveEndpoint(id, server);
    std::shared_ptr<AiService> service = driver(id);
    if (!service)
        return {"no service"};
    // The server may already hold requests from an earlier run in the same test, so only those
    // after this count are examined.
    const int before = server.requests().size();
    // The replies are used in this order: the conversation calls Agent, the subagent answers, and
    // the conversation closes. So request 0 is the conversation's, 1 the subagent's, and 2 carries
    // the subagent's answer back.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-a", "Agent", {R"({"description": "wait", "prompt": "Wait for it", "subagent_type": "waiter"})"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Waited well."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"The subagent waited."})}));
    QList<MessagePtr> history;
    history << std::make_shared<UserMessage>(QStringLiteral("have it wait"));
    QStringList started;
    // Each start event is noted as call id and agent type, giving "call-a waiter" for this script.
    // The list also shows that just one subagent was started.
    runTask(service->sendMessage(TurnCancelToken(), history, true,
                                 [&](const AgentEvent& e) {
                                     if (const auto* start = e.as<AgentSubagentStartEvent>())
                                         started << start->parentToolCallId + " " + start->agentType;
                                 }),
            40000);
    const QList<RecordedRequest> requests = server.requests().mid(before);
    EXPECT_EQ(requests.size(), 3);
    EXPECT_EQ(started, QStringList{"call-a waiter"});
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // this return protects the indexing below.
    if (requests.size() != 3)
        return {};
    EXPECT_TRUE(requests[1].body.contains("You wait."));
    EXPECT_TRUE(requests[2].body.contains("Waited well."));
    return offeredTools(requests[1]);
}

TEST_F(AgentCoreToolsTest, TheModelStartsASubagentWithTheServersOfItsDefinition)
{
    // Subagent transcripts sit beside the conversation's, so its id is a session id.
    const QString id = QStringLiteral("3c5e6b1a-2d4f-4a8b-9c0d-1e2f3a4b5c6d");
    const QStringList offered = spawnWaiter(SubagentSource::user, id);
    // Read is in the definition's list and Write is not, so Write must be missing. The wait tool
    // comes from the agent's own server, whose name is part of the tool's name; a user's
    // definition needs no approval for it.
    EXPECT_TRUE(offered.contains("Read")) << offered.join(",").toStdString();
    EXPECT_TRUE(offered.contains("mcp__tailored__wait")) << offered.join(",").toStdString();
    EXPECT_FALSE(offered.contains("Write"));
    const QList<std::shared_ptr<TaskStateBase>> agents = container->read(tasksProvider(id))->snapshot().values();
    // The subagent is kept as one background task of the parent conversation, and it has finished
    // by the time the turn ends.
    ASSERT_EQ(agents.size(), 1);
    EXPECT_EQ(agents[0]->status, TaskStatus::completed);
}

// A project's or a plugin's agent file is the project's to write: its own server starts only once
// approved on this machine, through the project's approvals, and waits in its settings until then.
TEST_F(AgentCoreToolsTest, AProjectOrPluginAgentsOwnServerWaitsForTheProjectsApproval)
{
    // Each run's replies are the subagent's alone.
    settings.ai.promptSuggestionEnabled = false;
    const QString project = QStringLiteral("default-sandbox");
    // One conversation per run, each a session id.
    const QStringList ids = {QStringLiteral("4d6f7c2b-3e5a-4b9c-8d1e-2f3a4b5c6d7e"), QStringLiteral("5e7a8d3c-4f6b-4cad-9e2f-3a4b5c6d7e8f"),
                             QStringLiteral("6f8b9e4d-5a7c-4dbe-8f3a-4b5c6d7e8f90"), QStringLiteral("7a9c0f5e-6b8d-4ecf-9a4b-5c6d7e8f9012")};
    const SubagentSource sources[] = {SubagentSource::project, SubagentSource::plugin};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(subagentSourceName(sources[i]).toStdString());
        std::shared_ptr<McpConfigLoader> loader = container->read(mcpConfigLoaderProvider);
        const McpServerConfig config = McpServerConfig::fromJson(tailoredServer(), ConfigScope::dynamic);
        // The starting point of each round. In the second round it holds because the first removed
        // the approvals file at its end.
        ASSERT_FALSE(loader->forProject(project).isAgentServerApproved("tailored", config));

        // Each source takes two ids, one before the approval and one after: i = 0 uses 0 and 1, i
        // = 1 uses 2 and 3. A fresh conversation means that the servers are decided on anew.
        QStringList offered = spawnWaiter(sources[i], ids[2 * i]);
        EXPECT_TRUE(offered.contains("Read")) << offered.join(",").toStdString();
        // The agent still runs with its other tools; only the unapproved server's tool is missing.
        EXPECT_FALSE(offered.contains("mcp__tailored__wait")) << offered.join(",").toStdString();
        const McpServerMap awaiting = container->read(mcpAgentServersAwaitingApprovalProvider).of(project);
        ASSERT_TRUE(awaiting.contains("tailored"));
        // The broken entry fails to parse before the approval check, so there is nothing to offer
        // for approval.
        EXPECT_FALSE(awaiting.contains("broken"));

        // The approval is the one project servers get: bound to the entry as it stands.
        loader->forProject(project).setAgentServerApproved("tailored", *awaiting.find("tailored"));
        // The approval was given for the configuration taken from the waiting list, so this run
        // connects the server and its tool is offered.
        offered = spawnWaiter(sources[i], ids[2 * i + 1]);
        EXPECT_TRUE(offered.contains("mcp__tailored__wait")) << offered.join(",").toStdString();
        // Both sources use the same project and server name, so an approval left behind would let
        // the plugin round start already approved.
        QFile::remove(loader->forProject(project).approvalsPath());
    }
}

// The hook reads its input from stdin and looks for session c2. There it kills its own shell; for
// any other session it writes to stderr and exits with 2. One stored layer thus gives both a
// refusal and a hook that breaks off.
TEST_F(AgentCoreToolsTest, ABlockingTaskCreatedHookUndoesTheNewTask)
{
    // The project's own layer carries the hook; each conversation takes it when it is built. In
    // the second conversation the hook breaks before its verdict, which keeps the todo out as a
    // refusal does.
    runTask(store->save(SettingSource::localSettings, Json::parse(R"({"hooks": {"TaskCreated": [{"hooks": [{"type": "command",
            "command": "case \"$(cat)\" in *'\"session_id\":\"c2\"'*) kill -KILL $$;; esac; echo 'tasks are frozen' >&2; exit 2"}]}]}})"),
                        "default-sandbox", "u1"));
    // Pairs each conversation with the words the model must be told: the hook's own message for
    // c1, and the way the process ended for c2.
    const struct {
        const char* conversation;
        const char* told;
    } cases[] = {{"c1", "tasks are frozen"}, {"c2", "ended by a signal"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conversation);
        // A server for each case, so that the request count below starts at zero.
        test::ScriptedModelServer model;
        giveEndpoint(c.conversation, model);
        std::shared_ptr<AiService> service = driver(c.conversation);
        ASSERT_TRUE(service);

        model.enqueue(ModelTurn::reply({ModelStep::toolCall("t", "TaskCreate", {R"({"subject": "Ship it", "description": "Ship the release"})"})}));
        model.enqueue(ModelTurn::reply({ModelStep::text({"Could not add it."})}));
        QList<MessagePtr> history;
        send(*service, history, "track the release");

        const QList<RecordedRequest> requests = model.requests();
        ASSERT_EQ(requests.size(), 2);
        const QByteArray answer = requests[1].body;
        // The feedback travels in the request that follows the tool call. Its line break is
        // escaped in the JSON body, so the raw literal looks for a backslash and an n.
        EXPECT_TRUE(answer.contains(R"(TaskCreated hook feedback:\n)") && answer.contains(c.told)) << answer.toStdString();
        EXPECT_TRUE(container->read(todosProvider(c.conversation))->list(true).isEmpty());
    }
}

// Goes through agentToolCardBuilder and not the core table alone: Glob is missing from that table
// and must still have a card.
TEST_F(AgentCoreToolsTest, EveryAgentToolHasItsCard)
{
    for (const char* name : {"TaskOutput", "TaskStop", "EnterPlanMode", "ExitPlanMode", "AskUserQuestion", "CronCreate", "CronDelete",
                             "CronList", "session_search_tool", "Agent", "Glob"})
        EXPECT_NE(agentToolCardBuilder(name), nullptr) << name;
    // The snip tool can be built but has no card, so the lookup answers null.
    EXPECT_EQ(agentToolCardBuilder("snip_tool"), nullptr);
}

TEST_F(AgentCoreToolsTest, TheModelSnipsAnEarlierMessageByItsShortId)
{
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);
    QList<MessagePtr> history;
    // The first turn puts a message into the history, so that the second has something earlier to
    // remove.
    server.enqueue(ModelTurn::reply({ModelStep::text({"Searched, found nothing."})}));
    send(*service, history, "find the zebra file");
    // The id the model was shown with the message.
    const QRegularExpressionMatch tag =
        QRegularExpression(QStringLiteral(R"(find the zebra file\\n\[id:([0-9a-f]{8})\])")).match(QString::fromUtf8(server.requests()[0].body));
    // The pattern runs on the raw request body, where the line break after the prompt is written
    // as a backslash and an n. The captured id is eight lowercase hex digits.
    ASSERT_TRUE(tag.hasMatch());
    const QString shortId = tag.captured(1);

    // The same id is given twice, with an unknown one after it. A single arg() fills both places
    // marked %1.
    const QString call = QStringLiteral(R"({"message_ids": ["%1", "%1", "ffffffff"], "reason": "dead end"})").arg(shortId);
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("s", "snip_tool", {call})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Pruned."})}));
    send(*service, history, "drop that search");

    const QList<RecordedRequest> requests = server.requests();
    // One request for the first turn and two for the second: the prompt, then the follow-up with
    // the tool's answer.
    ASSERT_EQ(requests.size(), 3);
    // The message is still sent in the request that leads to the snip, and is missing only from
    // the one after it.
    EXPECT_TRUE(requests[1].body.contains("find the zebra file"));
    const QByteArray after = requests[2].body;
    EXPECT_FALSE(after.contains("find the zebra file")) << after.toStdString();
    // The repeated id is reported as removed once.
    EXPECT_TRUE(after.contains(QStringLiteral(R"(\"removed\":[\"%1\"])").arg(shortId).toUtf8())) << after.toStdString();
    // The unknown id is reported with a reason and does not stop the valid one from being removed.
    EXPECT_TRUE(after.contains(R"(\"id\":\"ffffffff\",\"reason\":\"unknown short id\")")) << after.toStdString();
}

} // namespace
