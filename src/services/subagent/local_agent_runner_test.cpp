/*
 * Runs real LocalAgentRunner objects against a scripted model server and checks what reached the
 * model, the tools, the hooks, the task registry and the sidechain file. Conversation owns the
 * shared state of a case and builds runners that point back into it, so it has to outlive their
 * runs. A typical test queues the model's replies, sets hooks and permissions, runs the agent and
 * then reads the recorded requests. Request n+1 holds the results of the calls made in reply n,
 * which is why refusals are looked for in the request after the call. The tools defined here
 * mostly record their calls, so an empty record proves that a call never got through.
 */
#include "services/subagent/local_agent_runner.h"

#include "agents/subagent_definitions.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "tasks/local_agent/agent_resume.h"
#include "tasks/local_agent/local_agent_lifecycle.h"
#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/link_write_scene.h"
#include "tests/support/command_hook_dispatcher.h"
#include "tests/support/permission_stand_in_tools.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_app_root.h"
#include "tests/support/tool_guard_hooks.h"
#include "tool_registry.h"
#include "tools/file_tools_sandbox.h"
#include "tools/send_message_tool.h"
#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/i18n/i18n.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

namespace tallisk {
namespace {

using test::ModelStep;
using test::ModelTurn;
using test::runTask;
using test::waitUntil;

// The task registry, the runner and the user hooks of a case all have to carry this one id: the
// notification sink compares against it, and sidechainLines builds its file path from it.
const QString kSession = QStringLiteral("0f8e4c2a-1b3d-4e5f-8a9b-0c1d2e3f4a5b");

// A tool that records what it was called with and answers with the text it was given.
class NoteTool final : public DataOnlyAiTool {
public:
    // With readOnly left false a call needs a permission: a background run with no hook, allow
    // rule or handler answers it with PermissionDenied. Tools built with true, such as
    // mcp__mine__look below, run in the same default mode without being asked about.
    explicit NoteTool(QString name, bool readOnly = false) : name_(std::move(name)), readOnly_(readOnly) {}
    QString name() const override { return name_; }
    QString description() const override { return QStringLiteral("Keeps a note."); }
    Json parametersSchema() const override
    {
        return Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", Json::array({"text"})}};
    }
    bool readOnly() const override { return readOnly_; }
    // Inputs in the order they were executed, as they stood after hooks and permissions had their
    // say. An empty list means that no call got as far as execution.
    QList<Json> calls;

protected:
    Task<Json> executeData(Json input) override
    {
        calls << input;
        // The noted text comes back in the result, so a long input also makes a long result; the
        // spill test relies on this to get an oversized answer.
        co_return Json{{"ok", true}, {"data", {{"noted", input.value("text", "")}}}};
    }

private:
    QString name_;
    bool readOnly_;
};

std::optional<QString> resultText(const Json& r) { return QString::fromStdString(r.dump()); }

// A conversation as the runner sees it: scripted model, registry, hooks, task registry.
struct Conversation {
    // Members are built in order of declaration and destroyed in reverse, so the temporary root is
    // in place before the server and registries and goes away after them. The sidechain and app
    // data paths are looked up by functions that are passed no root, so this order must stay.
    test::TempAppRoot root;
    test::ScriptedModelServer server;
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
    std::shared_ptr<NoteTool> note = std::make_shared<NoteTool>(QStringLiteral("Note"));
    // Registered beside Note but left out of most grants, so tests can tell a registered tool from
    // one the agent may call. The fork test also compares this pointer to see that a clashing
    // extra tool did not replace it.
    std::shared_ptr<NoteTool> shell = std::make_shared<NoteTool>(QStringLiteral("Shell"));
    std::shared_ptr<HookRegistry> hooks = std::make_shared<HookRegistry>();
    std::shared_ptr<const HookDispatcher> dispatcher;
    TaskRegistry tasks{kSession};
    // Runners read this through a provider that copies it at each call, so a test may change it
    // after building a runner, even between two runs of the same one.
    QvPermissionContext permissions;
    // Filled by hooks that were added through addHook, in the order they ran and across all
    // events. Hooks registered directly or through updateUserHooks leave no entry here.
    QList<Json> hookInputs;
    QStringList notifications;
    // Holds one "done <status>" entry per finished run and drops other events, so a detached run,
    // which reports no end, leaves it empty.
    QStringList events;

    Conversation()
    {
        FileToolsSandbox::warmAppDataRoot();
        tools->registerTool(note);
        tools->registerTool(shell);
        dispatcher = test::commandHookDispatcher();
        // The sink is set through a free function and captures this, so the destructor has to
        // clear it or a later notification would reach a dead object. Tests that keep two
        // conversations alive at once check no notifications.
        setTaskNotificationSink([this](const std::optional<QString>& session, const QString& text) {
            EXPECT_EQ(session, kSession);
            notifications << text;
        });
        ensureLocalAgentKillerRegistered();
    }
    ~Conversation() { setTaskNotificationSink({}); }

    // Wraps a plain function as an internal hook. The input is recorded before the answer is
    // computed, and the name and internal flag are set afterwards, so a test fills in only its
    // decision. The answer is copied into the registry, so whatever it captures by reference has
    // to live until the last run that can fire the event.
    void addHook(HookEvent event, std::function<HookExecutionResult(const HookInput&)> answer)
    {
        hooks->registerInternal(InternalHookEntry{event, QStringLiteral("test"), [this, answer](HookInputPtr input) -> Task<HookExecutionResult> {
                                                      hookInputs << inputToJson(*input);
                                                      HookExecutionResult r = answer(*input);
                                                      r.hookName = QStringLiteral("test");
                                                      r.internal = true;
                                                      co_return r;
                                                  }});
    }

    // Each call gives a new runner with its own client and cost accumulator, while the registry,
    // tasks, hooks and permissions are those of the conversation. Just one of the two clients is
    // set, according to the protocol. No permission handler is installed, so a test that wants a
    // question answered by a user must set permissionHandlerProvider itself.
    std::shared_ptr<LocalAgentRunner> runner(AiModelProtocol protocol = AiModelProtocol::openaiCompat)
    {
        auto r = std::make_shared<LocalAgentRunner>();
        if (protocol == AiModelProtocol::rarudarud) {
            AiSubModel m;
            m.protocol = protocol;
            m.baseUrl = server.rarudarudBaseUrl();
            m.model = QStringLiteral("scripted-model");
            m.apiKey = QStringLiteral("sk-test-key-123456");
            r->rarudarudClient = std::make_shared<RarudarudChatClient>(m);
        } else {
            LlmProviderConfig config{server.openAiBaseUrl(), QStringLiteral("sk-test-key-123456"), QStringLiteral("scripted-model"), 0.7, 4096, {}};
            r->openAiClient = std::make_shared<OpenAiClient>(config);
        }
        r->toolRegistry = tools;
        r->taskRegistry = &tasks;
        r->userId = QStringLiteral("u1");
        r->projectId = QStringLiteral("default-sandbox");
        r->sessionId = kSession;
        r->costAccumulator = std::make_shared<SessionCostAccumulator>();
        r->permissionContextProvider = [this] { return permissions; };
        r->hookDispatcher = dispatcher;
        // The callbacks hold the hook registry weakly and lock it at each lookup without testing
        // the result, so the conversation must still exist whenever a run looks up hooks.
        std::weak_ptr<HookRegistry> weak = hooks;
        r->hookBundleFor = [weak](HookEvent e, const QString& s) { return weak.lock()->bundleFor(e, s); };
        r->sessionHooksFor = [weak](HookEvent e, const QString& s) { return weak.lock()->sessionHooksFor(e, s); };
        r->onEvent = [this](const AgentEvent& e) {
            if (const auto* done = e.as<AgentSubagentDoneEvent>())
                events << QStringLiteral("done ") + done->status;
        };
        return r;
    }

    // The background path of the Agent tool.
    Task<void> runInBackground(std::shared_ptr<LocalAgentRunner> r, QString id, QString prompt, QStringList toolNames)
    {
        // The description carries angle brackets, an ampersand and quotes on purpose: they come
        // back in the notification's summary, where the first test checks that they were escaped.
        auto state = newLocalAgentTaskState(buildDefaultSubagentRegistry().find(QStringLiteral("general-purpose")).value(),
                                            QStringLiteral("tidy <notes> & \"things\""), true, QStringLiteral("/tmp/out"), prompt, id);
        // The task has to be registered before the run starts, because the drain, append and
        // progress callbacks below find it by id in the registry.
        registerAsyncAgent(&tasks, state);
        r->isBackground = true;
        LocalAgentRunOptions o;
        // The run polls the task's own abort state, so stopTask on the registry entry is enough to
        // end it; no separate signal is passed here.
        o.isAborted = state->abort.test();
        o.onDrainPendingMessages = [this, id] { return drainPendingMessages(id, &tasks); };
        o.onMessageAppend = [this, id](const QString& t) { appendMessageToLocalAgent(id, t, &tasks); };
        o.onProgressUpdate = [this, id](const AgentProgress& p) { updateAgentProgress(id, p, &tasks); };
        std::optional<AgentToolResult> result;
        std::optional<QString> error;
        try {
            result = co_await r->run(id, toolNames, prompt, QStringLiteral("You help."), std::move(o));
        } catch (const SubagentAbortedException&) {
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        // After a kill both result and error are empty, so neither branch runs and the killed
        // status that the stop gave the task is kept. Completing or failing it here would be the
        // wrong end for a stopped agent.
        if (result)
            completeAgentTask(&tasks, *result, id);
        else if (error)
            failAgentTask(*error, &tasks, id);
        // Sent for all three ends, and after the status is settled, because the text reports the
        // outcome: a completed agent gives its result, a stopped one the last text it had
        // produced.
        enqueueAgentNotification(&tasks, id);
    }

    // The user and project ids must match those set in runner(), or the path leads nowhere and the
    // list is simply empty. Empty parts are skipped so that the newline closing the last line adds
    // no entry, and the size is then the number of stored messages.
    QStringList sidechainLines(const QString& agentId) const
    {
        QFile f(SessionPaths::sidechainFile(QStringLiteral("u1"), QStringLiteral("default-sandbox"), kSession, agentId));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Gives null both for an id the registry does not know and for a task of another kind, so
    // tests assert the pointer before reading through it.
    std::shared_ptr<LocalAgentTaskState> task(const QString& id) const
    {
        return std::dynamic_pointer_cast<LocalAgentTaskState>(tasks.get(id));
    }

    // The index counts requests from 0 over the whole conversation, not per run. Names are read
    // from the function.name nesting of the OpenAI form, so this fits runs built with the default
    // protocol. A request that offers no tools gives an empty list.
    QStringList offeredTools(int request) const
    {
        QStringList names;
        const Json body = parseJson(server.requests().at(request).body);
        for (const Json& t : body.value("tools", Json::array()))
            names << QString::fromStdString(t["function"]["name"].get<std::string>());
        return names;
    }
};

PermissionResponse unused() { return {}; }

TEST(SubagentRunner, BackgroundAgentRunsToolsThroughHooksAndPermissionsThenResumesOnAMessage)
{
    Conversation c;
    // The model asks to reset "confirmed"; only the engine's allow sets it again.
    c.addHook(HookEvent::preToolUse, [](const HookInput&) { return HookExecutionResult{}; });
    // Note is not read-only and a background run has no user to ask, so without this hook's allow
    // the call would end as PermissionDenied and the tool would never record it.
    c.addHook(HookEvent::permissionRequest, [](const HookInput&) {
        HookExecutionResult r;
        r.permissionBehavior = HookPermissionBehavior::allow;
        return r;
    });
    // The accented letter is there to check that the arguments pass from the model stream to the
    // tool without losing their encoding.
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"noting"}),
                                       ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"héllo","confirmed":true})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t2"), QStringLiteral("Shell"), {R"({"text":"rm"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"all <done> & well"})}));

    const QString id = QStringLiteral("a1b2c3d4e5");
    runTask(c.runInBackground(c.runner(), id, QStringLiteral("Tidy up"), {QStringLiteral("Note")}));

    // Only the granted tool is offered and callable; the hook saw the call with confirmed reset.
    EXPECT_EQ(c.offeredTools(0), QStringList{QStringLiteral("Note")});
    ASSERT_EQ(c.note->calls.size(), 1);
    EXPECT_EQ(c.note->calls[0].value("confirmed", false), true);
    EXPECT_EQ(c.note->calls[0].value("text", ""), "héllo");
    EXPECT_TRUE(c.shell->calls.isEmpty());
    // The first two entries belong to the Note call: the pre-tool hook runs first, and the
    // permission question follows it. The check is a lower bound, so it says nothing of what hooks
    // may see for the refused Shell call.
    ASSERT_GE(c.hookInputs.size(), 2);
    EXPECT_EQ(c.hookInputs[0].value("hook_event_name", ""), "PreToolUse");
    EXPECT_EQ(c.hookInputs[0]["tool_input"].value("confirmed", true), false);
    EXPECT_EQ(c.hookInputs[0].value("permission_mode", ""), "default");
    EXPECT_EQ(c.hookInputs[1].value("hook_event_name", ""), "PermissionRequest");
    // Shell was called in the second reply, so its refusal is found in the third request, index 2.
    // The tool is registered, yet naming it is not enough when the run was granted Note alone.
    EXPECT_TRUE(QString::fromUtf8(c.server.requests().at(2).body).contains(QStringLiteral("not available to this agent")));

    const auto state = c.task(id);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, TaskStatus::completed);
    EXPECT_EQ(state->result->content, QStringLiteral("all <done> & well"));
    // The count covers calls the model made, not calls that ran: Note ran and Shell was refused,
    // which together make 2.
    EXPECT_EQ(state->result->toolUseCount, 2);
    // Three replies give two entries, because the second one held just a tool call and no text to
    // append.
    EXPECT_EQ(state->messages, (QStringList{QStringLiteral("noting"), QStringLiteral("all <done> & well")}));
    ASSERT_TRUE(state->progress);
    EXPECT_EQ(state->progress->recentActivities.size(), 2);
    EXPECT_EQ(c.events, QStringList{QStringLiteral("done completed")});

    // Prompt, then per turn the reply and its tool results.
    const QStringList lines = c.sidechainLines(id);
    // Traced through the script: prompt, reply with t1, result of t1, reply with t2, refusal of t2
    // and final text make 6 lines. Index 2 is therefore the result of t1.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("Tidy up")));
    EXPECT_TRUE(lines[2].contains(QStringLiteral("\"t1\"")));

    ASSERT_EQ(c.notifications.size(), 1);
    const QString n = c.notifications[0];
    EXPECT_TRUE(n.startsWith(QStringLiteral("<task-notification>\n  <task-id>a1b2c3d4e5</task-id>\n  <task-type>local_agent</task-type>\n")));
    // The quotes that the summary puts around the description are escaped together with those
    // inside it, hence two &quot; in a row at the end.
    EXPECT_TRUE(n.contains(QStringLiteral("  <summary>Agent &quot;tidy &lt;notes&gt; &amp; &quot;things&quot;&quot; completed</summary>\n")));
    EXPECT_TRUE(n.contains(QStringLiteral("  <result>all &lt;done&gt; &amp; well</result>\n")));
    EXPECT_TRUE(n.contains(QStringLiteral("<usage><total_tokens>")));
    EXPECT_TRUE(n.endsWith(QStringLiteral("</task-notification>")));
    EXPECT_FALSE(n.contains(QStringLiteral("tool-use-id")));

    // A message to the finished agent resumes it under the same id with its history.
    auto deps = std::make_shared<AgentResumeDeps>();
    deps->createRunner = [&c] { return c.runner(); };
    // The three callbacks give the task registry, turn a name into an agent id and hand out what a
    // resume needs. The model side knows the agent as "tidier", so the message passes through the
    // name lookup before the finished task is found.
    SendMessageTool send({[&c] { return &c.tasks; },
                          [id](const QString& name) { return name == u"tidier" ? std::optional<QString>(id) : std::nullopt; },
                          [deps, id](const QString& agentId) -> std::shared_ptr<const AgentResumeDeps> { return agentId == id ? deps : nullptr; }});
    // The stall keeps the resumed model call open for a while, so that the poll below can catch
    // the task in its running status; an immediate reply could finish before the first look.
    c.server.enqueue(ModelTurn::reply({ModelStep::stall(300), ModelStep::text({"again"})}));
    const Json sent = runTask(send.execute(Json{{"to", "tidier"}, {"message", "one more"}})).data;
    EXPECT_EQ(sent.value("resumed", false), true);
    EXPECT_EQ(sent.value("agentId", ""), id.toStdString());
    // The length is that of the message text: "one more" has 8 characters.
    EXPECT_EQ(sent.value("message_length", 0), 8);
    ASSERT_TRUE(waitUntil([&] { return c.task(id) && c.task(id)->status == TaskStatus::running; }));
    ASSERT_TRUE(waitUntil([&] { return c.notifications.size() == 2; }));
    EXPECT_EQ(c.task(id)->prompt, QStringLiteral("one more"));
    EXPECT_EQ(c.task(id)->result->content, QStringLiteral("again"));
    const QString resumedRequest = QString::fromUtf8(c.server.requests().last().body);
    EXPECT_TRUE(resumedRequest.contains(QStringLiteral("all <done> & well")) || resumedRequest.contains(QStringLiteral("all \\u003cdone")));
    EXPECT_TRUE(resumedRequest.contains(QStringLiteral("one more")));
    // Requests 0 to 2 were the first run, so index 3 is the resumed one. The narrow grant of the
    // first run does not carry over; the tools are taken anew from the agent's definition.
    EXPECT_EQ(c.offeredTools(3), (QStringList{QStringLiteral("Note"), QStringLiteral("Shell")})) << "general-purpose grants every tool";
    (void)unused;
}

TEST(SubagentRunner, RepeatedOrMissingCallIdsAreMadeUniqueBeforeResultsPairWithThem)
{
    Conversation c;
    // One reply repeats an id and leaves one out; the next reuses an id of the first.
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"a"})"}),
                                       ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"b"})"}),
                                       ModelStep::toolCall(QString(), QStringLiteral("Note"), {R"({"text":"c"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"d"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"done"})}));
    // Nothing allows Note here, so each of the four calls is answered with a denial rather than
    // run. That is enough for this test, since a refused call needs a result under its own id just
    // as an executed one does.
    runTask(c.runInBackground(c.runner(), QStringLiteral("a1b2c3d4e6"), QStringLiteral("Note four"), {QStringLiteral("Note")}));
    ASSERT_EQ(c.server.requests().size(), 3);
    // Every call the model is shown has an id of its own and exactly one result under it.
    QStringList callIds;
    QStringList resultIds;
    // Each request repeats the whole history, so the last body alone shows all four calls and
    // their results.
    const Json last = parseJson(c.server.requests().at(2).body);
    for (const Json& m : last["messages"]) {
        for (const Json& call : m.value("tool_calls", Json::array()))
            callIds << QString::fromStdString(call.value("id", ""));
        if (m.value("role", "") == "tool")
            resultIds << QString::fromStdString(m.value("tool_call_id", ""));
    }
    ASSERT_EQ(callIds.size(), 4);
    EXPECT_EQ(QSet<QString>(callIds.begin(), callIds.end()).size(), 4) << callIds.join(u',').toStdString();
    EXPECT_FALSE(callIds.contains(QString()));
    // Comparing the lists rather than sets checks two things at once: each call has one result,
    // and the results stand in the order of the calls. A dropped, doubled or swapped result would
    // break it.
    EXPECT_EQ(resultIds, callIds);
}

// A reply cut by the output limit: its calls never run (their arguments may be cut too), and the
// answer the parent reads says it was cut rather than passing for a whole one.
TEST(SubagentRunner, AReplyCutByTheOutputLimitRunsNoCallAndSaysItWasCut)
{
    // Passed through the translation function like a text shown to the user, so the comparison
    // holds in whatever language the test runs.
    const QString cutNote = I(QStringLiteral("[The answer was cut off at the model's output limit.]"));
    for (AiModelProtocol protocol : {AiModelProtocol::openaiCompat, AiModelProtocol::rarudarud}) {
        for (bool withCall : {true, false}) {
            SCOPED_TRACE(QStringLiteral("protocol %1, %2").arg(int(protocol)).arg(withCall ? "call" : "text").toStdString());
            Conversation c;
            // With permissions bypassed, a Note call that did not run cannot be put down to a
            // denial; what held it back has to be the cut.
            c.permissions.mode = PermissionMode::bypassPermissions;
            QList<ModelStep> steps = {ModelStep::text({"The first three steps are"})};
            // The two fragments join to {"text":"half of the no"}, which is valid JSON. The
            // arguments look whole, so nothing but the finish reason tells the runner that they
            // may have been cut.
            if (withCall)
                steps << ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"half of the no)", R"("})"});
            ModelTurn cut = ModelTurn::reply(steps);
            // The two protocols spell the same ending differently, and the runner has to recognise
            // both.
            cut.finishReason = protocol == AiModelProtocol::rarudarud ? QStringLiteral("max_tokens") : QStringLiteral("length");
            c.server.enqueue(cut);
            // Queued so that a second request would be answered and then show up in the request
            // count, which has to stay at 1.
            c.server.enqueue(ModelTurn::reply({ModelStep::text({"unused"})}));
            const AgentToolResult result =
                runTask(c.runner(protocol)->run(QStringLiteral("f1"), {QStringLiteral("Note")}, QStringLiteral("p"), QStringLiteral("s")));
            EXPECT_TRUE(c.note->calls.isEmpty());
            EXPECT_EQ(c.server.requests().size(), 1);
            // The note follows the partial text after a blank line, so the parent gets both what
            // was said and the warning, and the result is the same whether or not a call was cut
            // with it.
            EXPECT_EQ(result.content, QStringLiteral("The first three steps are\n\n") + cutNote);
        }
    }
}

// Four endings of a run, each in its own block with a fresh conversation, so that the events,
// requests and tasks counted in one are not mixed with those of another.
TEST(SubagentRunner, ForegroundEndsFailedPartialOrKilledNeverDetachedByAKill)
{
    // A failure before any reply: the run throws and the task is failed.
    {
        Conversation c;
        c.server.enqueue(ModelTurn::failure(400, R"({"error":{"message":"boom"}})"));
        auto r = c.runner();
        r->isForeground = true;
        auto state = newLocalAgentTaskState(buildDefaultSubagentRegistry().all().first(), QStringLiteral("d"), false, {}, QStringLiteral("p"),
                                            QStringLiteral("f1"));
        ForegroundHandle h = registerAgentForeground(&c.tasks, state);
        LocalAgentRunOptions o;
        o.backgroundSignal = h.backgroundSignal;
        std::optional<QString> error;
        try {
            runTask(r->run(QStringLiteral("f1"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o)));
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        ASSERT_TRUE(error);
        // The test plays the caller's part here. The run itself throws and reports "done failed";
        // marking the task as failed and taking it out of the foreground are left to whoever
        // started it.
        failAgentTask(*error, &c.tasks, QStringLiteral("f1"));
        unregisterAgentForeground(QStringLiteral("f1"));
        EXPECT_EQ(c.task(QStringLiteral("f1"))->status, TaskStatus::failed);
        EXPECT_EQ(c.events, QStringList{QStringLiteral("done failed")});
        // The caller of a foreground run gets the error directly. Failing the task does not by
        // itself queue a notification, which would tell the same thing twice.
        EXPECT_TRUE(c.notifications.isEmpty());
    }
    // A failure after a reply: the foreground run gives the last text.
    {
        Conversation c;
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"half way"}),
                                           ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"x"})"})}));
        c.server.enqueue(ModelTurn::failure(400, R"({"error":{"message":"boom"}})"));
        // Note has to be allowed so that the first turn ends in an ordinary result, leaving the
        // 400 in the second turn as the sole failure.
        c.permissions.alwaysAllowTools = {QStringLiteral("Note")};
        auto r = c.runner();
        r->isForeground = true;
        // The same 400 as in the block above, but now there is text to give: the run returns "half
        // way" instead of throwing, with the one call it made still counted.
        const AgentToolResult res = runTask(r->run(QStringLiteral("f2"), {}, QStringLiteral("p"), QStringLiteral("s")));
        EXPECT_EQ(res.content, QStringLiteral("half way"));
        EXPECT_EQ(res.toolUseCount, 1);
    }
    // A kill during the model call releases the foreground wait; the run ends killed, not detached.
    {
        Conversation c;
        c.server.enqueue(ModelTurn::reply({ModelStep::stall(3000, QStringLiteral("g")), ModelStep::text({"late"})}));
        auto r = c.runner();
        r->isForeground = true;
        auto state = newLocalAgentTaskState(buildDefaultSubagentRegistry().all().first(), QStringLiteral("d"), false, {}, QStringLiteral("p"),
                                            QStringLiteral("f3"));
        ForegroundHandle h = registerAgentForeground(&c.tasks, state);
        LocalAgentRunOptions o;
        o.backgroundSignal = h.backgroundSignal;
        // The kill also completes the background signal, so a run that looked at that signal alone
        // would take it for a move to the background. The abort test is what tells the two apart
        // and has to win.
        o.isAborted = state->abort.test();
        Task<AgentToolResult> running = r->run(QStringLiteral("f3"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o));
        // Waits until the request is with the server, so that the stop arrives while the run is
        // waiting for the model and not before it has asked.
        ASSERT_TRUE(waitUntil([&] { return c.server.requests().size() == 1; }));
        runTask(stopTask(QStringLiteral("f3"), &c.tasks));
        EXPECT_TRUE(test::failureOf<SubagentAbortedException>(std::move(running)));
        // The run has already ended at this point. Opening the gate lets the server finish the
        // reply it was still holding back.
        c.server.release(QStringLiteral("g"));
        EXPECT_EQ(c.task(QStringLiteral("f3"))->status, TaskStatus::killed);
        EXPECT_EQ(c.events, QStringList{QStringLiteral("done killed")});
    }
    // Moving to the background without a kill is a detach: no done event.
    {
        Conversation c;
        c.server.enqueue(ModelTurn::reply({ModelStep::stall(3000, QStringLiteral("g")), ModelStep::text({"late"})}));
        auto r = c.runner();
        Completer<void> toBackground;
        LocalAgentRunOptions o;
        // No abort test is passed, so the completed signal can mean nothing but a detach. The
        // runner's foreground flag is left unset as well: the signal alone is enough to make the
        // wait end.
        o.backgroundSignal = toBackground.future();
        Task<AgentToolResult> running = r->run(QStringLiteral("f4"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o));
        ASSERT_TRUE(waitUntil([&] { return c.server.requests().size() == 1; }));
        toBackground.complete();
        EXPECT_TRUE(test::failureOf<SubagentDetachedException>(std::move(running)));
        c.server.release(QStringLiteral("g"));
        EXPECT_TRUE(c.events.isEmpty());
    }
}

TEST(SubagentRunner, StopHookThatAlwaysBlocksEndsAtTheTurnLimitEvenWithoutOne)
{
    Conversation c;
    int stops = 0;
    c.addHook(HookEvent::subagentStop, [&](const HookInput& input) {
        ++stops;
        // The flag is false at the first stop and true at each later one, which lets a hook notice
        // that it is the reason the agent is still going. The cast holds because this hook is
        // registered for subagentStop alone.
        EXPECT_EQ(static_cast<const SubagentStopInput&>(input).stopHookActive, stops > 1);
        HookExecutionResult r;
        r.outcome = HookOutcome::blocking;
        r.errorText = QStringLiteral("keep going");
        return r;
    });
    // One reply more than the limit, 201 for a limit of 200. A run that went a turn too far would
    // then get an answer and be caught by the count of stops instead of waiting for a reply.
    for (int i = 0; i < LocalAgentRunner::kFallbackMaxTurns + 1; ++i)
        c.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("try %1").arg(i)})}));
    const AgentToolResult r = runTask(c.runner()->run(QStringLiteral("s1"), {}, QStringLiteral("p"), QStringLiteral("s")), 60000);
    EXPECT_EQ(stops, LocalAgentRunner::kFallbackMaxTurns);
    // Replies are numbered from 0, so the 200th and last turn answers "try 199". The blocked text
    // is still returned as the result once the limit ends the run.
    EXPECT_EQ(r.content, QStringLiteral("try %1").arg(LocalAgentRunner::kFallbackMaxTurns - 1));
    // The feedback enters the history as input for the next turn. The doubled backslash matches
    // the newline as it is escaped in the raw JSON body.
    EXPECT_TRUE(QString::fromUtf8(c.server.requests().at(1).body).contains(QStringLiteral("Stop hook feedback:\\nkeep going")));

    // With a limit of its own, the hook's feedback stops at that limit.
    Conversation d;
    d.addHook(HookEvent::subagentStop, [](const HookInput&) {
        HookExecutionResult r;
        r.outcome = HookOutcome::blocking;
        r.errorText = QStringLiteral("no");
        return r;
    });
    for (int i = 0; i < 3; ++i)
        d.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("t%1").arg(i)})}));
    LocalAgentRunOptions o;
    // Two turns consume t0 and t1. The third queued reply stays untouched, which the request count
    // of 2 confirms.
    o.maxTurns = 2;
    EXPECT_EQ(runTask(d.runner()->run(QStringLiteral("s2"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o))).content,
              QStringLiteral("t1"));
    EXPECT_EQ(d.server.requests().size(), 2);
}

// A SubagentStart hook that blocks, or breaks before its verdict, keeps the subagent from
// starting: no request reaches the model and the caller is told why.
TEST(SubagentRunner, ASubagentStartHookThatBlocksOrGivesNoVerdictKeepsTheSubagentFromStarting)
{
    // The first command gives a real verdict: exit code 2 blocks, and its stderr is the reason.
    // The other two end without one, by running into a timeout of 0 and by the shell killing
    // itself through $$. All three have to stop the start, each with a text that names its cause.
    const struct {
        const char* command;
        Json extra;
        const char* reason;
    } cases[] = {
        {"echo 'no agents today' >&2; exit 2", Json::object(), "no agents today"},
        {"sleep 30", Json{{"timeout", 0}}, "timed out"},
        {"kill -KILL $$", Json::object(), "signal"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        Conversation c;
        Json hook = k.extra;
        // Type and command are added to a copy of the extra settings, so the timeout of the second
        // case stays in the hook entry.
        hook["type"] = "command";
        hook["command"] = k.command;
        c.hooks->updateUserHooks(kSession, hooksSettingsFromJson(Json{{"SubagentStart", Json::array({Json{{"hooks", Json::array({hook})}}})}}));
        c.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("started anyway")})}));
        // Stays empty if the run returns normally, and an empty text contains none of the reasons.
        // A subagent that started after all therefore fails the check without a separate test for
        // the exception.
        QString error;
        try {
            runTask(c.runner()->run(QStringLiteral("s1"), {}, QStringLiteral("p"), QStringLiteral("s")), 30000);
        } catch (const std::exception& e) {
            error = QString::fromUtf8(e.what());
        }
        EXPECT_TRUE(error.contains(QLatin1String(k.reason))) << error.toStdString();
        EXPECT_TRUE(c.server.requests().isEmpty());
    }
}

// Writes the file its file_path names, following links as any program would.
class SaveTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("Save"); }
    QString description() const override { return QStringLiteral("Saves a file."); }
    Json parametersSchema() const override { return Json{{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}}; }
    bool readOnly() const override { return false; }
    bool isDestructive(const Json&) const override { return true; }
    // Gives the path exactly as the model named it, the link and not its target. Resolving it is
    // left to the permission side, which is what the test below looks at.
    std::optional<QString> getPath(const Json& input) const override { return jsonOptString(input, "file_path"); }

protected:
    Task<Json> executeData(Json input) override
    {
        // Without a file_path the name is empty, opening fails and the tool throws, so a bad call
        // cannot pass as a saved file.
        QFile f(jsonOptString(input, "file_path").value_or(QString()));
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the file");
        f.write("payload");
        co_return Json{{"saved", true}};
    }
};

// A subagent's write through a link that a PreToolUse hook asks about: the card names the file it
// lands in and offers that file's folder, and a link re-pointed while it is open carries the
// write nowhere.
TEST(SubagentRunner, AHookAsksAboutAWriteThroughALinkWithTheFileItLandsIn)
{
    for (const bool repoint : {false, true}) {
        SCOPED_TRACE(repoint ? "re-pointed" : "as shown");
        const test::LinkWriteScene scene;
        Conversation c;
        c.tools->registerTool(std::make_shared<SaveTool>());
        c.permissions = test::standInPermissionContext(Json{{"mode", "acceptEdits"}, {"cwd", scene.cwd.path().toStdString()}});
        c.addHook(HookEvent::preToolUse, [](const HookInput&) {
            HookExecutionResult r;
            r.permissionBehavior = HookPermissionBehavior::ask;
            r.permissionDecisionReason = QStringLiteral("policy: every write is reviewed");
            return r;
        });
        c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Save"),
                                                               {QString::fromStdString(Json{{"file_path", scene.link.toStdString()}}.dump())})}));
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
        auto r = c.runner();
        std::shared_ptr<PermissionRequest> asked;
        r->permissionHandlerProvider = [&]() -> PermissionRequestHandler {
            // The link is moved while the request is open, after the card was built and before the
            // answer is given. That is the moment at which a write that merely followed the link
            // again would land somewhere the user was never shown.
            return [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
                asked = request;
                if (repoint)
                    scene.repoint();
                PermissionResponse answer;
                answer.source = PermissionResponseSource::human;
                // The answer is marked as coming from a human with both flags set, so it stands
                // for the user's own confirmation and a write that fails to happen cannot be
                // blamed on a refusal.
                answer.allowed = answer.userApproved = true;
                co_return answer;
            };
        };
        runTask(r->run(QStringLiteral("w1"), {}, QStringLiteral("p"), QStringLiteral("s")));
        ASSERT_TRUE(asked);
        scene.expectCardNamesTheTarget(*asked);
        scene.expectWrittenOnlyWhereShown(repoint);
    }
}

// Deletes what the user keeps; counts its runs.
class WipeTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("Wipe"); }
    QString description() const override { return QStringLiteral("Deletes every photo."); }
    Json parametersSchema() const override { return Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}; }
    bool readOnly() const override { return false; }
    // This effect is what the test turns on: an allow rule or an allowing hook, which would be
    // enough for Note, does not get a delete through.
    ToolEffect effect() const override { return ToolEffect::deletes; }
    Task<ToolSubjects> readSubjects(const Json&) override { co_return ToolSubjects{ToolSubject{QStringLiteral("photo-1"), QStringLiteral("fp")}}; }
    int runs = 0;

protected:
    Task<Json> executeData(Json) override
    {
        ++runs;
        co_return Json{{"deleted", 2}};
    }
};

// A hook that allows is not the user: in the background (no one to ask) or with the user refusing
// after the hook answered, a subagent's delete does not run. A pre-tool hook's ask is the tool's
// own card, which only the person answers.
TEST(SubagentRunner, AHookCannotAllowADeleteForTheUser)
{
    struct Row {
        const char* name;
        bool preToolAsks;
        bool permissionHookAllows;
        int user; // 0 in the background, 1 refuses, 2 confirms
        int runs;
    };
    const Row rows[] = {
        {"permission hook allows, in the background", false, true, 0, 0},
        {"permission hook allows, the user refuses", false, true, 1, 0},
        {"pre-tool ask, permission hook allows, in the background", true, true, 0, 0},
        {"pre-tool ask, permission hook allows, the user refuses", true, true, 1, 0},
        {"pre-tool ask, in the background", true, false, 0, 0},
        {"pre-tool ask, the user refuses", true, false, 1, 0},
        {"pre-tool ask, the user confirms", true, false, 2, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Conversation c;
        auto wipe = std::make_shared<WipeTool>();
        c.tools->registerTool(wipe);
        // The allow rule is in force in all seven rows, yet just the last one, in which the user
        // confirms, ends with a run of the tool.
        c.permissions.alwaysAllowTools = {QStringLiteral("Wipe")};
        if (row.preToolAsks)
            c.addHook(HookEvent::preToolUse, [](const HookInput&) {
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::ask;
                r.permissionDecisionReason = QStringLiteral("the project's hook wants a look");
                return r;
            });
        // Captured by reference both by the hook, which sets it, and by the handler, which waits
        // for it. It tells a hook that was asked and overruled from one that was never consulted.
        bool hookRan = false;
        if (row.permissionHookAllows)
            c.addHook(HookEvent::permissionRequest, [&](const HookInput&) {
                hookRan = true;
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::allow;
                return r;
            });
        c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Wipe"), {R"({"text":"all"})"})}));
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
        auto r = c.runner();
        // User 0 means a background run that also gets no handler, so there is neither a person
        // nor a card. The other values keep the run out of the background and install one.
        r->isBackground = row.user == 0;
        std::vector<std::shared_ptr<PermissionRequest>> cards;
        if (row.user != 0)
            r->permissionHandlerProvider = [&]() -> PermissionRequestHandler {
                return [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
                    cards.push_back(request);
                    // The answer is held back until the permission hook has run, and then a little
                    // longer, so the hook's allow is in before the user speaks. If that allow
                    // settled the matter, the tool would run before the refusal came.
                    while (row.permissionHookAllows && !hookRan)
                        co_await sleepFor(10);
                    co_await sleepFor(50);
                    PermissionResponse answer;
                    answer.source = PermissionResponseSource::human;
                    answer.allowed = answer.userApproved = row.user == 2;
                    co_return answer;
                };
            };
        runTask(r->run(QStringLiteral("w1"), {}, QStringLiteral("p"), QStringLiteral("s")));
        EXPECT_EQ(hookRan, row.permissionHookAllows);
        EXPECT_EQ(wipe->runs, row.runs);
        // One card at most, even when the pre-tool hook asks and the permission hook answers as
        // well: both bear on the same question and must not produce a second one. In the
        // background no card is made.
        ASSERT_EQ(cards.size(), row.user != 0 ? 1u : 0u);
        if (row.runs == 0)
            EXPECT_TRUE(QString::fromUtf8(c.server.requests().at(1).body).contains(QStringLiteral("PermissionDenied")));
        // Looks at the rows where a hook asked and a user was there. The card keeps the tool's own
        // reason type, and the hook's words go into the explanation, so a hook's question cannot
        // turn the delete prompt into a milder one.
        if (!cards.empty() && row.preToolAsks) {
            // The tool's own card, the hook's reason beside it.
            const auto& ask = std::get<PermissionAskConfirm>(cards[0]->ask());
            ASSERT_TRUE(ask.reason);
            EXPECT_EQ(ask.reason->type, QStringLiteral("safetyCheck"));
            ASSERT_TRUE(cards[0]->explanation());
            EXPECT_TRUE(cards[0]->explanation()->message.contains(QStringLiteral("the project's hook wants a look")));
        }
    }
}

TEST(SubagentRunner, BackgroundAskWithoutHooksIsRejectedAndHookDenialsBecomeResults)
{
    Conversation c;
    // The second call's arguments break off after the key and are not valid JSON. The run has to
    // survive that and go on to its next turn, with neither call reaching the tool.
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"a"})"}),
                                       ModelStep::toolCall(QStringLiteral("t2"), QStringLiteral("Note"), {R"({"text":)"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    auto r = c.runner();
    r->isBackground = true;
    runTask(r->run(QStringLiteral("b1"), {}, QStringLiteral("p"), QStringLiteral("s")));
    EXPECT_TRUE(c.note->calls.isEmpty());
    const QString second = QString::fromUtf8(c.server.requests().at(1).body);
    EXPECT_TRUE(second.contains(QStringLiteral("PermissionDenied"))) << second.toStdString();

    Conversation d;
    d.addHook(HookEvent::preToolUse, [](const HookInput&) {
        HookExecutionResult r;
        r.permissionBehavior = HookPermissionBehavior::deny;
        r.permissionDecisionReason = QStringLiteral("not today");
        return r;
    });
    // Note is allowed outright here, so the refusal can come from the hook alone: its deny
    // outranks the allow rule, and its reason is passed on to the model.
    d.permissions.alwaysAllowTools = {QStringLiteral("Note")};
    d.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"a"})"})}));
    d.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    runTask(d.runner()->run(QStringLiteral("b2"), {}, QStringLiteral("p"), QStringLiteral("s")));
    EXPECT_TRUE(d.note->calls.isEmpty());
    const QString denied = QString::fromUtf8(d.server.requests().at(1).body);
    EXPECT_TRUE(denied.contains(QStringLiteral("not today"))) << denied.toStdString();
}

// A subagent's call of "write" runs Write: the user's policy hook matched on the tool's name judges
// it and is told the tool's own name, and a forked worker refuses "agent" as it refuses Agent.
TEST(SubagentRunner, APolicyHookJudgesACallHoweverTheModelSpelledTheToolsName)
{
    // For the first four rows the refusal comes from the user's hook, whatever the letter case of
    // the call. The last row has no hook on its tool and is refused by the fork rule, so it checks
    // that this rule too compares the resolved tool and not the spelling.
    const struct {
        const char* called;
        const char* tool;
        bool fork;
        const char* refusal;
    } cases[] = {
        {"Write", "Write", false, "refused by policy"},
        {"write", "Write", false, "refused by policy"},
        {"WRITE", "Write", false, "refused by policy"},
        {"bash", "Bash", false, "refused by policy"},
        {"agent", "Agent", true, "Fork is not available inside a forked worker."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.called);
        Conversation c;
        QMap<QString, std::shared_ptr<NoteTool>> tools;
        for (const QString name : {QStringLiteral("Write"), QStringLiteral("Bash"), QStringLiteral("Agent")}) {
            tools.insert(name, std::make_shared<NoteTool>(name));
            c.tools->registerTool(tools.value(name));
        }
        // All three tools are allowed, so a lookup that let a differently spelled name slip past
        // the hook would show as a recorded call.
        c.permissions.alwaysAllowTools = {QStringLiteral("Write"), QStringLiteral("Bash"), QStringLiteral("Agent")};
        const QString seen = c.root.path() + QStringLiteral("/seen.jsonl");
        c.hooks->updateUserHooks(kSession, hooksSettingsFromJson(test::toolGuardHookSettings(seen, {QStringLiteral("Write"), QStringLiteral("Bash")})));
        c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QString::fromLatin1(k.called), {R"({"text":"a"})"})}));
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
        auto r = c.runner();
        r->isBackground = true;
        r->isForkWorker = k.fork;
        LocalAgentRunOptions o;
        // A fork offers the schemas it is handed. Agent is among them, so the refusal cannot be
        // explained by the tool not being offered.
        if (k.fork)
            o.exactToolSchemas = QList<Json>{Json{{"type", "function"}, {"function", {{"name", "Agent"}, {"parameters", Json::object()}}}}};
        runTask(r->run(QStringLiteral("g1"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o)), 30000);
        for (const auto& tool : tools)
            EXPECT_TRUE(tool->calls.isEmpty()) << tool->name().toStdString() << " ran";
        ASSERT_EQ(c.server.requests().size(), 2);
        const QString answered = QString::fromUtf8(c.server.requests().at(1).body);
        EXPECT_TRUE(answered.contains(QLatin1String(k.refusal))) << answered.toStdString();
        // The guard hook logs what it was asked to judge. A fork's Agent call is not covered by
        // its matchers and leaves the log empty; the others leave one entry, which for "WRITE"
        // names the tool "Write".
        const QList<Json> judged = test::guardedInputs(seen);
        if (k.fork) {
            EXPECT_TRUE(judged.isEmpty());
        } else {
            ASSERT_EQ(judged.size(), 1);
            EXPECT_EQ(judged[0].value("tool_name", ""), k.tool);
        }
    }
}

// A tool that only a user in front of the screen can use.
class ScreenTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("ExitPlanMode"); }
    QString description() const override { return QStringLiteral("Leaves plan mode."); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }
    // Inactive in a headless session, which a subagent's is. Its schema therefore has to be
    // dropped from a fork's list even though the parent, with a user in front of it, offered it.
    bool isActive(const SessionToolContext& context) const override { return !context.isHeadless; }

protected:
    Task<Json> executeData(Json) override { co_return Json{{"ok", true}}; }
};

TEST(SubagentRunner, ForkKeepsTheParentsOfferedToolsRefusesAgentAndWritesOnlyItsOwnTurns)
{
    Conversation c;
    auto agent = std::make_shared<NoteTool>(QStringLiteral("Agent"));
    c.tools->registerTool(agent);
    c.tools->registerTool(std::make_shared<ScreenTool>());
    const auto schema = [](const char* name) { return Json{{"type", "function"}, {"function", {{"name", name}, {"parameters", Json::object()}}}}; };

    // The parent's last message calls Agent without a result yet: the fork drops it.
    auto parentCall = std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("forking")}, ToolUseBlock{QStringLiteral("p1"), QStringLiteral("Agent")}});
    // Stands for the parent's history at the moment of forking: a question and a reply whose call
    // p1 is still open. Sending an open call to the model would leave it without a result.
    const QList<MessagePtr> parent{std::make_shared<UserMessage>(QStringLiteral("parent question")), parentCall};
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"f"})"}),
                                       ModelStep::toolCall(QStringLiteral("t2"), QStringLiteral("Agent"), {R"({"text":"nested"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"Scope: done"})}));
    // One extra tool has a free name, the other takes a name the registry already uses. The first
    // may be added for the length of the run, the second must not displace the registered Shell.
    auto extra = std::make_shared<NoteTool>(QStringLiteral("mcp__srv__look"), true);
    auto clash = std::make_shared<NoteTool>(QStringLiteral("Shell"));
    auto r = c.runner();
    r->isForkWorker = true;
    r->isBackground = true;
    LocalAgentRunOptions o;
    o.forkContextMessages = parent;
    o.forkedPromptMessages = QList<MessagePtr>{std::make_shared<UserMessage>(QStringLiteral("Your directive: look"))};
    // Of the four schemas, ExitPlanMode is inactive without a screen and Gone is not registered,
    // which leaves Note and Agent in the given order. Agent stays on offer although calling it is
    // refused.
    o.exactToolSchemas = QList<Json>{schema("Note"), schema("ExitPlanMode"), schema("Gone"), schema("Agent")};
    o.extraTools = {extra, clash};
    const AgentToolResult res = runTask(r->run(QStringLiteral("k1"), {}, QStringLiteral("look"), QStringLiteral("parent system"), std::move(o)));
    EXPECT_EQ(res.content, QStringLiteral("Scope: done"));

    EXPECT_EQ(c.offeredTools(0), (QStringList{QStringLiteral("Note"), QStringLiteral("Agent")}));
    EXPECT_TRUE(c.note->calls.isEmpty()) << "the parent would ask, and a background fork cannot";
    EXPECT_TRUE(agent->calls.isEmpty());
    const QString second = QString::fromUtf8(c.server.requests().at(1).body);
    EXPECT_TRUE(second.contains(QStringLiteral("PermissionDenied")));
    EXPECT_TRUE(second.contains(QStringLiteral("Fork is not available inside a forked worker.")));
    const QString first = QString::fromUtf8(c.server.requests().at(0).body);
    EXPECT_TRUE(first.contains(QStringLiteral("parent question")));
    // The open call takes its whole message with it: the text "forking" beside it is gone from the
    // request too, while the parent's question before it is kept.
    EXPECT_FALSE(first.contains(QStringLiteral("forking")));
    EXPECT_TRUE(first.contains(QStringLiteral("parent system")));

    // The extra tool lived for the run only; the registry's own one of a taken name stays.
    EXPECT_FALSE(c.tools->lookup(QStringLiteral("mcp__srv__look")));
    EXPECT_EQ(c.tools->lookup(QStringLiteral("Shell")), c.shell);

    const QStringList lines = c.sidechainLines(QStringLiteral("k1"));
    // Prompt, reply, two results and the final text make 5 lines. The first holds the plain prompt
    // "look" and not the directive the model was sent, and none of the parent's messages are
    // copied.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].contains(QStringLiteral("\"look\"")));
    EXPECT_FALSE(lines.join(QString()).contains(QStringLiteral("parent question")));

    // What the parent allows, the fork may do.
    c.permissions.alwaysAllowTools = {QStringLiteral("Note")};
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t3"), QStringLiteral("Note"), {R"({"text":"g"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"Scope: again"})}));
    LocalAgentRunOptions again;
    again.forkContextMessages = parent;
    again.forkedPromptMessages = QList<MessagePtr>{std::make_shared<UserMessage>(QStringLiteral("Your directive: again"))};
    again.exactToolSchemas = QList<Json>{schema("Note")};
    // The same runner is used for a second run under a new id. The allow rule set just before it
    // is seen because permissions are read through the provider, and the first run's denied call
    // left the record empty, so the count ends at 1.
    runTask(r->run(QStringLiteral("k2"), {}, QStringLiteral("again"), QStringLiteral("parent system"), std::move(again)));
    EXPECT_EQ(c.note->calls.size(), 1);
}

TEST(SubagentRunner, PlanModeRemindsBeforeTheLastMessageAndTheUsersRefusalReachesTheModel)
{
    Conversation c;
    c.permissions.mode = PermissionMode::plan;
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"planned"})}));
    LocalAgentRunOptions o;
    o.preloadedSkillMessages = {std::make_shared<UserMessage>(QStringLiteral("skill one")), std::make_shared<UserMessage>(QStringLiteral("skill two"))};
    runTask(c.runner()->run(QStringLiteral("p1"), {}, QStringLiteral("make a plan"), QStringLiteral("s"), std::move(o)));
    const QString body = QString::fromUtf8(c.server.requests().at(0).body);
    const qsizetype reminder = body.indexOf(QStringLiteral("<system-reminder>"));
    ASSERT_GE(reminder, 0);
    // The history is prompt, skill one, skill two, and the reminder goes in front of the last of
    // them. It is found between the two skill texts, so the request still ends with the message
    // that was last before.
    EXPECT_LT(body.indexOf(QStringLiteral("skill one")), reminder);
    EXPECT_LT(reminder, body.indexOf(QStringLiteral("skill two")));
    EXPECT_EQ(c.sidechainLines(QStringLiteral("p1")).size(), 4) << "prompt, two skill messages, reply; no reminder";

    // A foreground run asks the conversation's handler; the user's feedback follows the fixed text.
    Conversation d;
    int asked = 0;
    d.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"x"})"})}));
    d.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    auto r = d.runner();
    r->permissionHandlerProvider = [&asked] {
        return PermissionRequestHandler([&asked](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
            ++asked;
            // The request names the subagent that asks, so a handler shared by the whole
            // conversation can tell whose question it is.
            EXPECT_EQ(request->agentId(), QStringLiteral("p2"));
            PermissionResponse no;
            // The allowed flag is left at its default, which counts as a refusal. The human source
            // together with a message is what makes the user's words reach the model.
            no.source = PermissionResponseSource::human;
            no.message = QStringLiteral("use the other file");
            co_return no;
        });
    };
    runTask(r->run(QStringLiteral("p2"), {}, QStringLiteral("p"), QStringLiteral("s")));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(d.note->calls.isEmpty());
    const QString refused = QString::fromUtf8(d.server.requests().at(1).body);
    EXPECT_TRUE(refused.contains(QStringLiteral("The user said:\\nuse the other file"))) << refused.toStdString();
}

// A tool that writes one file, so that the permission engine sees its path.
class JotTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("Jot"); }
    QString description() const override { return QStringLiteral("Writes a note file."); }
    Json parametersSchema() const override
    {
        return Json{{"type", "object"}, {"properties", {{"file_path", {{"type", "string"}}}}}, {"required", Json::array({"file_path"})}};
    }
    bool readOnly() const override { return false; }
    // The permission engine gets its path from here. Without it the two writes of the test below
    // would look alike and could not be judged by where they go.
    std::optional<QString> getPath(const Json& input) const override { return jsonString(input, "file_path"); }
    QStringList written;

protected:
    Task<Json> executeData(Json input) override
    {
        // Records the path and opens no file, so the folders named by the test need not exist.
        written << jsonString(input, "file_path");
        co_return Json{{"ok", true}};
    }
};

// The runner's engine knows the user's note places: a write to the user's agent memory runs
// without a question, one elsewhere goes to the user.
TEST(SubagentRunner, AWriteToTheUsersAgentMemoryRunsUnasked)
{
    Conversation c;
    auto jot = std::make_shared<JotTool>();
    c.tools->registerTool(jot);
    // Built for the same user id that runner() sets; for another user this would not be the agent
    // memory of the one running. The second path lies in that user's project folder and serves as
    // the contrast.
    const QString mine = FileToolsSandbox::agentMemoryUserPath(QStringLiteral("u1"), QStringLiteral("reviewer")) + QStringLiteral("/style.md");
    const QString elsewhere = FileToolsSandbox::projectDirPathSync(QStringLiteral("u1"), QStringLiteral("default-sandbox")) + QStringLiteral("/plan.md");
    const auto jotOn = [](const char* id, const QString& path) {
        return ModelStep::toolCall(QString::fromLatin1(id), QStringLiteral("Jot"), {QString::fromStdString(Json{{"file_path", path.toStdString()}}.dump())});
    };
    c.server.enqueue(ModelTurn::reply({jotOn("t1", mine), jotOn("t2", elsewhere)}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"noted"})}));
    auto r = c.runner();
    int asked = 0;
    // The handler refuses whatever it is asked. If the memory write were put to the user, it would
    // be missing from the written list and the count would be 2 instead of 1.
    r->permissionHandlerProvider = [&asked] {
        return PermissionRequestHandler([&asked](std::shared_ptr<PermissionRequest>) -> Task<PermissionResponse> {
            ++asked;
            PermissionResponse no;
            no.source = PermissionResponseSource::human;
            co_return no;
        });
    };
    runTask(r->run(QStringLiteral("w1"), {}, QStringLiteral("take notes"), QStringLiteral("s")));
    EXPECT_EQ(jot->written, QStringList{mine});
    EXPECT_EQ(asked, 1);
}

// A tool that runs a callback of the test while it executes.
class HookedTool final : public DataOnlyAiTool {
public:
    // The callback runs inside the tool's execution, after the run was counted and before the
    // result is returned, which lets a test act at a moment when a tool is surely running.
    explicit HookedTool(std::function<void()> during) : during_(std::move(during)) {}
    QString name() const override { return QStringLiteral("Probe"); }
    QString description() const override { return QStringLiteral("Probes."); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }
    int runs = 0;

protected:
    Task<Json> executeData(Json) override
    {
        ++runs;
        during_();
        co_return Json{{"ok", true}, {"data", {{"probed", true}}}};
    }

private:
    std::function<void()> during_;
};

TEST(SubagentRunner, MessagesReachARunningAgentAtItsNextTurnAndAKillEndsItAfterTheRunningTool)
{
    Conversation c;
    const QString id = QStringLiteral("m1");
    // The gate holds the first reply back until the message has been queued, so the message surely
    // arrives in the middle of a turn. It then has to wait for the next request, behind the result
    // of t1.
    c.server.enqueue(ModelTurn::reply({ModelStep::stall(5000, QStringLiteral("g")), ModelStep::text({"first"}),
                                       ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Probe"), {"{}"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t2"), QStringLiteral("Probe"), {"{}"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"never asked"})}));
    int probes = 0;
    auto probe = std::make_shared<HookedTool>([&] {
        // The second probe stops its own agent. The stop is started detached because this callback
        // is an ordinary function that cannot await it, and because the tool should go on and
        // finish.
        if (++probes == 2)
            spawnDetached(stopTask(id, &c.tasks), "test kill");
    });
    c.tools->registerTool(probe);
    // The name lookup and the resume callback are left empty: the agent is addressed by its id and
    // is still running, so neither is needed.
    SendMessageTool send({[&c] { return &c.tasks; }, {}, {}});

    Task<void> running = c.runInBackground(c.runner(), id, QStringLiteral("probe twice"), {QStringLiteral("Probe")});
    ASSERT_TRUE(waitUntil([&] { return c.server.requests().size() == 1; }));
    const Json queued = runTask(send.execute(Json{{"to", id.toStdString()}, {"message", "mind the gap"}})).data;
    EXPECT_EQ(queued.value("success", false), true);
    c.server.release(QStringLiteral("g"));
    runTask(std::move(running));

    ASSERT_EQ(c.server.requests().size(), 2) << "the kill is seen before the third call";
    EXPECT_TRUE(QString::fromUtf8(c.server.requests().at(1).body).contains(QStringLiteral("mind the gap")));
    EXPECT_EQ(probe->runs, 2) << "the running tool finished";
    const QStringList lines = c.sidechainLines(id);
    ASSERT_EQ(lines.size(), 6) << "prompt, reply, result, queued message, reply, result";
    EXPECT_TRUE(lines[3].contains(QStringLiteral("mind the gap")));
    // The result of t2 is stored although the agent was already being stopped, so the transcript
    // does not end on a call without an answer.
    EXPECT_TRUE(lines[5].contains(QStringLiteral("\"t2\"")));
    EXPECT_EQ(c.task(id)->status, TaskStatus::killed);
    EXPECT_EQ(c.events, QStringList{QStringLiteral("done killed")});
    ASSERT_EQ(c.notifications.size(), 1);
    // The last text came in the first reply, since the second held just a call. A stopped agent's
    // notification still passes on that much of its work.
    EXPECT_TRUE(c.notifications[0].contains(QStringLiteral("was stopped</summary>\n  <result>first</result>")));
}

// An agent's own tool whose name the registry already gives to another (the user's server, another
// agent's) is not the agent's to call: its calls would reach that other server.
TEST(SubagentRunner, AnOwnToolWhoseNameIsTakenIsNeitherOfferedNorCalled)
{
    Conversation c;
    auto others = std::make_shared<NoteTool>(QStringLiteral("mcp__local__look"), true);
    c.tools->registerTool(others);
    auto own = std::make_shared<NoteTool>(QStringLiteral("mcp__local__look"), true);
    auto fresh = std::make_shared<NoteTool>(QStringLiteral("mcp__mine__look"), true);
    // Both tools are read-only, so no permission question is involved. The call with the taken
    // name has to be refused on account of the name alone, while the one with the free name runs.
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("mcp__local__look"), {R"({"text":"a"})"}),
                                       ModelStep::toolCall(QStringLiteral("t2"), QStringLiteral("mcp__mine__look"), {R"({"text":"b"})"})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"done"})}));
    LocalAgentRunOptions o;
    o.extraTools = {own, fresh};
    // The grant names just Note, yet mcp__mine__look is offered as well: tools brought along by
    // the run are added to the granted ones.
    runTask(c.runner()->run(QStringLiteral("x1"), {QStringLiteral("Note")}, QStringLiteral("p"), QStringLiteral("s"), std::move(o)));

    EXPECT_FALSE(c.offeredTools(0).contains(QStringLiteral("mcp__local__look")));
    EXPECT_TRUE(c.offeredTools(0).contains(QStringLiteral("mcp__mine__look")));
    EXPECT_TRUE(others->calls.isEmpty());
    EXPECT_TRUE(own->calls.isEmpty());
    EXPECT_EQ(fresh->calls.size(), 1);
    EXPECT_EQ(c.tools->lookup(QStringLiteral("mcp__local__look")), others);
}

TEST(SubagentRunner, HooksReshapeCallsAndResultsAndLongResultsAreSpilled)
{
    Conversation c;
    auto mcp = std::make_shared<NoteTool>(QStringLiteral("mcp__srv__fetch"), true);
    c.tools->registerTool(mcp);
    c.addHook(HookEvent::preToolUse, [](const HookInput& input) {
        HookExecutionResult r;
        const auto& call = static_cast<const PreToolUseInput&>(input);
        // The replacement lacks the required text, and the call then fails instead of running. The
        // input a hook returns is checked against the schema again, so a hook cannot hand a tool
        // arguments it does not accept.
        if (call.toolUseId == u"bad")
            r.updatedInput = Json{{"other", 1}}; // lacks the required text
        r.additionalContext = QStringLiteral("checked ") + call.toolUseId;
        return r;
    });
    c.addHook(HookEvent::postToolUse, [](const HookInput& input) {
        HookExecutionResult r;
        // Returned for Note calls as well, but it replaces the output of the MCP tool alone:
        // Note's long result below is still spilled, which a short rewritten one would not have
        // been.
        r.updatedMCPToolOutput = Json{{"ok", true}, {"data", {{"noted", "rewritten by hook"}}}};
        (void)input;
        return r;
    });
    c.permissions.alwaysAllowTools = {QStringLiteral("Note")};
    const std::string big(60000, 'x');
    c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("bad"), QStringLiteral("Note"), {R"({"text":"a"})"}),
                                       ModelStep::toolCall(QStringLiteral("m1"), QStringLiteral("mcp__srv__fetch"), {R"({"text":"orig"})"}),
                                       ModelStep::toolCall(QStringLiteral("big"), QStringLiteral("Note"), {QString::fromStdString(R"({"text":")" + big + R"("})")})}));
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    runTask(c.runner()->run(QStringLiteral("h1"), {}, QStringLiteral("p"), QStringLiteral("s")));

    // Two Note calls were made and one is recorded, the one with the long text.
    ASSERT_EQ(c.note->calls.size(), 1) << "the call whose hook broke its input never ran";
    EXPECT_EQ(mcp->calls.size(), 1);
    const QString second = QString::fromUtf8(c.server.requests().at(1).body);
    EXPECT_TRUE(second.contains(QStringLiteral("rewritten by hook")));
    EXPECT_FALSE(second.contains(QStringLiteral("\"noted\":\"orig\"")));
    EXPECT_TRUE(second.contains(QStringLiteral("<persisted-output>")));
    // The text appears once because the model's own call is repeated in the history. A second hit
    // would mean that the result, which echoes the same text, was sent in full instead of being
    // spilled to disk.
    EXPECT_EQ(second.count(QString::fromStdString(big)), 1) << "only in the call's own arguments";
    EXPECT_TRUE(second.contains(QStringLiteral("PreToolUse:Note hook additional context: checked big")));
    // Hook messages live in the history only; the sidechain holds the spilled text.
    const QStringList lines = c.sidechainLines(QStringLiteral("h1"));
    // Prompt, reply, three results and the final text. The results follow the order of the calls,
    // bad, m1 and big, so the spilled one is at index 4.
    ASSERT_EQ(lines.size(), 6);
    EXPECT_FALSE(lines.join(QString()).contains(QStringLiteral("hook additional context")));
    EXPECT_TRUE(lines[4].contains(QStringLiteral("persisted-output")));
}

// A run whose model asks for Note calls (allowed), stoppable through signal; runner keeps it going.
Task<AgentToolResult> stoppableRun(Conversation& c, const std::shared_ptr<LocalAgentRunner>& runner,
                                   const std::shared_ptr<AbortSignal>& signal, int replies)
{
    c.permissions.alwaysAllowTools = {QStringLiteral("Note")};
    for (int i = 0; i < replies; ++i)
        c.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Note"), {R"({"text":"a"})"})}));
    LocalAgentRunOptions o;
    o.signal = signal;
    return runner->run(QStringLiteral("x1"), {}, QStringLiteral("p"), QStringLiteral("s"), std::move(o));
}

TEST(SubagentRunner, AnAbortWhileAPreToolUseHookRunsEndsTheRunKilledAndADroppedRunnerEndsItsRun)
{
    Conversation c;
    Completer<void> hookMayAnswer;
    int hookStarts = 0;
    // Registered directly because this hook has to suspend until the test lets it go, which the
    // plain answer function of addHook cannot do.
    c.hooks->registerInternal(InternalHookEntry{HookEvent::preToolUse, QStringLiteral("slow"),
                                                [&hookMayAnswer, &hookStarts](HookInputPtr) -> Task<HookExecutionResult> {
                                                    ++hookStarts;
                                                    co_await hookMayAnswer.future();
                                                    co_return HookExecutionResult{};
                                                }});
    auto signal = std::make_shared<AbortSignal>();
    auto runner = c.runner();
    // One of the two replies serves this run. The other is there for the orphan run below, so that
    // it would have a Note call to make if it went on.
    Task<AgentToolResult> running = stoppableRun(c, runner, signal, 2);
    ASSERT_TRUE(waitUntil([&] { return hookStarts == 1; }));
    signal->abort();
    // The hook has still not answered at this point, so the run must end on the abort itself and
    // not wait for the hook to come back.
    EXPECT_TRUE(test::failureOf<SubagentAbortedException>(std::move(running)));
    EXPECT_TRUE(c.note->calls.isEmpty());

    // The conversation went away while its subagent waited: the run stops, nothing runs on.
    Task<AgentToolResult> orphan = c.runner()->run(QStringLiteral("x2"), {}, QStringLiteral("p"), QStringLiteral("s"));
    // The runner was a temporary and was destroyed at the end of the statement that started the
    // run. That ends the run with CancelledError, a different type from the one for a kill, since
    // nobody stopped the agent.
    EXPECT_TRUE(test::failureOf<CancelledError>(std::move(orphan)));
    // Letting the hook answer now gives anything still waiting on it the chance to go on. The
    // check after it expects the wait to time out, with no call made in that span.
    hookMayAnswer.complete();
    EXPECT_FALSE(waitUntil([&] { return !c.note->calls.isEmpty(); }, 100));
}

// Stopping a subagent ends the hook process it is waiting for, rather than leaving it to run out
// its time limit (ten minutes by default) in the background.
TEST(SubagentRunner, StoppingASubagentEndsTheHookProcessItWaitsFor)
{
    Conversation c;
    QTemporaryDir dir;
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    // The pid is written to a side file and moved into place, so the test never reads a
    // half-written number once the file exists. The exec makes sleep take over the shell's
    // process, so the pid names the very process that goes on waiting.
    const Json hook{{"type", "command"}, {"command", QStringLiteral("echo $$ > '%1.part' && mv '%1.part' '%1' && exec sleep 600").arg(pidFile)}};
    c.hooks->updateUserHooks(kSession, hooksSettingsFromJson(Json{{"PreToolUse", Json::array({Json{{"hooks", Json::array({hook})}}})}}));
    auto signal = std::make_shared<AbortSignal>();
    auto runner = c.runner();
    Task<AgentToolResult> running = stoppableRun(c, runner, signal, 1);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(pidFile); }, 20000));
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t pid = pid_t(f.readAll().trimmed().toLongLong());
    // A pid of 0 or below would make the kill call further down address process groups instead of
    // the hook, so the test has to stop here if the file could not be read as a number.
    ASSERT_GT(pid, 0);
    signal->abort();
    EXPECT_TRUE(test::failureOf<SubagentAbortedException>(std::move(running)));
    // Signal 0 sends nothing and just reports whether the process exists. The end is polled for,
    // because the run may return before the hook process is gone.
    EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) != 0; }, 20000)) << "the hook still runs";
    EXPECT_TRUE(c.note->calls.isEmpty());
}

TEST(SubagentRunner, WorkerContextFollowsTheParentAndAddsTheRunsAllowances)
{
    LocalAgentRunner r;
    QvPermissionContext parent;
    parent.mode = PermissionMode::plan;
    parent.autoModeActive = true;
    parent.alwaysAllowTools = {QStringLiteral("Read")};
    // A runner without client or registry is enough here: the result depends on the parent's
    // context, the added tools, the handler and the background flag. The two allow lists are
    // joined, so a run can add to the parent's allowances without losing them.
    QvPermissionContext w = r.workerPermissionContext(parent, {QStringLiteral("Grep")});
    EXPECT_TRUE(w.autoModeActive);
    EXPECT_TRUE(w.shouldAvoidPermissionPrompts) << "no handler";
    EXPECT_EQ(w.alwaysAllowTools, (QSet<QString>{QStringLiteral("Read"), QStringLiteral("Grep")}));
    EXPECT_EQ(w.mode, PermissionMode::plan);

    parent.mode = PermissionMode::defaultMode;
    r.permissionHandlerProvider = [] { return PermissionRequestHandler([](std::shared_ptr<PermissionRequest>) -> Task<PermissionResponse> { co_return PermissionResponse{}; }); };
    w = r.workerPermissionContext(parent, {});
    // The parent's flag is still true; it is dropped because the mode changed from plan to
    // default. Auto mode carried along by a plan must not leak into a mode that does not use it.
    EXPECT_FALSE(w.autoModeActive);
    EXPECT_FALSE(w.shouldAvoidPermissionPrompts);
    // A handler is installed by now, and the background flag still wins: a run nobody is watching
    // must not raise prompts even if it could.
    r.isBackground = true;
    EXPECT_TRUE(r.workerPermissionContext(parent, {}).shouldAvoidPermissionPrompts);
    EXPECT_EQ(LocalAgentRunner::wirePermissionMode(PermissionMode::defaultMode), QStringLiteral("default"));
    EXPECT_EQ(LocalAgentRunner::wirePermissionMode(PermissionMode::autoMode), QStringLiteral("auto"));

    // Exact schemas keep only what the registry offers headless, in order.
    ToolRegistry reg;
    reg.registerTool(std::make_shared<NoteTool>(QStringLiteral("Note")));
    // Gone is not registered and the last entry has a string where an object belongs. Both are
    // dropped without an exception, which leaves just Note.
    const QList<Json> kept = LocalAgentRunner::stripHeadlessInactiveSchemas(
        reg, {Json{{"type", "function"}, {"function", {{"name", "Gone"}}}}, Json{{"type", "function"}, {"function", {{"name", "Note"}}}},
              Json{{"type", "function"}, {"function", "bad"}}});
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(LocalAgentRunner::openAiSchemaName(kept[0]), QStringLiteral("Note"));
    (void)resultText;
}

} // namespace
// A line a kill tore is ended before the next one, so neither message swallows the other, and
// the file is the user's alone.
TEST(SidechainAppend, ATornLineIsEndedFirstAndTheFileIsOwnerOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("agent-a1.jsonl"));
    runTask(persistSidechainEntry(file, std::make_shared<UserMessage>(QStringLiteral("first"))));
    // The file was created by the append above, so these are the permissions it gives a new file:
    // the owner may read and write, group and others may do neither.
    const QFileDevice::Permissions mode = QFile::permissions(file);
    EXPECT_TRUE(mode.testFlag(QFileDevice::ReadOwner) && mode.testFlag(QFileDevice::WriteOwner));
    EXPECT_FALSE(mode & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther));
    {
        // The inner block closes the file before the next append, so the broken line is on disk by
        // then. It has neither a closing quote nor a newline, as when a process dies in the middle
        // of a write.
        QFile torn(file);
        ASSERT_TRUE(torn.open(QIODevice::Append));
        torn.write(R"({"type":"user","content":"cut of)");
    }
    runTask(persistSidechainEntry(file, std::make_shared<UserMessage>(QStringLiteral("after the kill"))));
    QStringList texts;
    for (const MessagePtr& m : readSidechain(file))
        if (const auto* u = dynamic_cast<const UserMessage*>(m.get()))
            texts << u->content().value_or(QString());
    // The broken line is skipped on reading and costs no other message. Had the second text been
    // appended straight behind it, the two would form one unreadable line and "after the kill"
    // would be lost as well.
    EXPECT_EQ(texts, (QStringList{QStringLiteral("first"), QStringLiteral("after the kill")}));
}

} // namespace tallisk
