/*
 * Runs conversation drivers, built through their providers, against a scripted model server and
 * checks what came out: recorded request bodies, a hook's output, change signals, permission
 * decisions and the runs asked of a subagent runner. A turn test sets its hooks or sources first,
 * then the endpoint, builds the driver, queues the model's replies in the order they will be asked
 * for, and only then sends. The suggestion and session memory tests put a recording runner in
 * place of the subagents, so no model replies are queued there. The last test needs no driver: it
 * runs a table of starting modes over bare scopes.
 */
#include "app/state/ai_service_provider.h"

#include "app/state/hook_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/conversation/session_memory_run.h"
#include "query_engine/state_staleness.h"
#include "tool.h"
#include "app/state/session_scope_providers.h"
#include "feature_flags.h"
#include "services/state/session_scope.h"
#include "tests/support/conversation_fixture.h"
#include "tests/support/skill_test_files.h"
#include "tool_registry.h"
#include "services/api/openai_client.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// The container, server, sources and settings used in these tests come from the base fixture; only
// the shortcuts for building a driver, running a turn and setting hooks are added here.
class TurnDriverTest : public ConversationFixture {
protected:
    std::shared_ptr<AiService> driver(const QString& id = QStringLiteral("c1"))
    {
        // The driver can be null when the conversation has no endpoint, so giveEndpoint comes
        // before this call and the tests assert the pointer before they use it.
        return runTask(firstAsyncData(*container, aiServiceProvider(id)), 20000);
    }

    // Runs one whole turn. The list belongs to the test and grows with the turn, so a second send
    // with the same list continues the conversation.
    void send(AiService& service, QList<MessagePtr>& history, const QString& prompt)
    {
        // sendMessage takes no prompt of its own; the new user message has to be the last of the
        // history before the call.
        history << std::make_shared<UserMessage>(prompt);
        runTask(service.sendMessage(TurnCancelToken(), history, true, [](const AgentEvent&) {}), 30000);
    }

    void hooks(const Json& config)
    {
        (void)container->read(hookDispatcherProvider);
        // The hooks are filed under "c1", the default id of driver(); a test of another
        // conversation would not see them.
        container->read(hookRegistryProvider)->updateUserHooks("c1", hooksSettingsFromJson(config));
    }
};

// One driver lives through both turns here. Three requests are expected: two for the first
// message, because of the tool call, and one for the second.
TEST_F(TurnDriverTest, ATurnRunsASkillInlineWithHooksAndEveryDecisionSeesTheRulesOfItsMoment)
{
    // The name in the front matter is what the scripted call asks for, and the body is the text
    // looked for in the second request.
    writeSkillFile(FileToolsSandbox::skillsPath("u1") + "/greet/SKILL.md",
                   "---\nname: greet\ndescription: Greets the user in French\n---\nSay hello in French, then stop.\n");
    QTemporaryDir dir;
    const QString seen = dir.filePath("pre-tool.json");
    const QString script = dir.filePath("hook.sh");
    // The hook copies its standard input to a file, which lets the test read afterwards what the
    // hook was told. The quotes keep a temporary path with spaces in one piece.
    writeSkillFile(script, QByteArray("cat >> '") + seen.toUtf8() + "'\n");
    // The matcher limits the hook to the Skill tool. Starting the script through bash means the
    // file needs no executable bit.
    hooks(Json{{"PreToolUse", Json::array({Json{{"matcher", "Skill"},
                                                 {"hooks", Json::array({Json{{"type", "command"}, {"command", QString("bash '" + script + "'").toStdString()}}})}}})}});
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);

    // One user message uses up both replies: the tool call makes the driver ask the model again
    // with the result, and the plain text ends the turn.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("call-1", "Skill", {"{\"skill\": \"greet\"}"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Bonjour !"})}));
    QList<MessagePtr> history;
    send(*service, history, "say hi");

    QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_TRUE(offeredTools(requests[0]).contains("Skill"));
    // The listing told the model about the skill; its prompt came back inline after the call.
    EXPECT_TRUE(QString::fromUtf8(requests[0].body).contains("greet"));
    EXPECT_TRUE(QString::fromUtf8(requests[1].body).contains("Say hello in French, then stop."));
    std::shared_ptr<SessionScope> scope = container->read(sessionScopeProvider("c1"));
    // No agent is named in the lookup, and the key then has nothing in front of its colon.
    EXPECT_TRUE(scope->skillState.getInvokedSkillsForAgent().contains(":greet"));
    QFile hookInput(seen);
    ASSERT_TRUE(hookInput.open(QIODevice::ReadOnly));
    EXPECT_TRUE(hookInput.readAll().contains("\"tool_name\":\"Skill\""));

    // A rule granted after the driver was built applies to the next request at once.
    scope->sessionRules->apply(AddRulesUpdate{SessionSource{}, "deny", {permissionRuleValueFromString("Skill")}});
    server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    send(*service, history, "again");
    // The earlier list is a copy from before the second turn, so it is fetched again. The server
    // keeps its record across turns, which makes the new request index 2.
    requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    // A denied tool is left out of the offer altogether, not merely refused when called; Read
    // still being there shows that the rest of the list survived.
    EXPECT_FALSE(offeredTools(requests[2]).contains("Skill"));
    EXPECT_TRUE(offeredTools(requests[2]).contains("Read"));
}

// A "no" from the hook keeps the turn going: the reason is sent to the model as feedback, and the
// turn ends only when a later verdict is "ok".
TEST_F(TurnDriverTest, APromptHookBlocksStopAndTheModelHearsWhy)
{
    smallFastModel = scriptedModel("custom:small");
    hooks(Json{{"Stop", Json::array({Json{{"hooks", Json::array({Json{{"type", "prompt"}, {"prompt", "Were the tests run? $ARGUMENTS"}}})}}})}});
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);

    // Conversation and hook draw from the same queue, so their replies alternate: answer, verdict
    // no, new answer, verdict yes. A change in the order of calls would hand a verdict to the
    // conversation.
    server.enqueue(ModelTurn::reply({ModelStep::text({"All done."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"{\"ok\": false, \"reason\": \"the tests were not run\"}"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Ran them: all green."})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"{\"ok\": true}"})}));
    QList<MessagePtr> history;
    send(*service, history, "fix the bug");

    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 4);
    // Request 1 is the hook's own question, with the conversation so far written into it as text.
    const QString verdictAsk = QString::fromUtf8(requests[1].body);
    EXPECT_TRUE(verdictAsk.contains("You are evaluating a hook in the app."));
    EXPECT_TRUE(verdictAsk.contains("assistant: All done."));
    // The body is compared as raw JSON, where a line break is a backslash and an n; hence the
    // doubled backslash.
    EXPECT_TRUE(QString::fromUtf8(requests[2].body).contains("Stop hook feedback:\\nPrompt hook condition was not met: the tests were not run"));
    EXPECT_EQ(history.last()->content().value_or(QString()), "Ran them: all green.");
}

// A domain tool that reports success or its own failure.
class DomainTool : public DataOnlyAiTool {
public:
    DomainTool(QString name, bool ok) : name_(std::move(name)), ok_(ok) {}
    QString name() const override { return name_; }
    QString description() const override { return name_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    // The change signals tested below fire although the tool calls itself read-only, so they do
    // not depend on this flag.
    bool readOnly() const override { return true; }

protected:
    // A failure is an ordinary result with "ok" false, not an exception, and a success carries no
    // "ok" at all. Code that tells them apart must treat a missing "ok" as success.
    Task<Json> executeData(Json) override { co_return ok_ ? Json{{"id", 1}} : Json{{"ok", false}, {"error", "no such item"}}; }

private:
    QString name_;
    bool ok_;
};

TEST_F(TurnDriverTest, SuccessfulToolCallsTellTheDomainsAndOtherWritesShowAtTheNextTurn)
{
    // Tools are given to the general domain alone, yet the workbench domain is told of the success
    // as well, as the expected list below shows.
    sources->domainTools = [](const QString& domain, const QString&, const QStringList&) {
        QList<std::shared_ptr<AiTool>> tools;
        if (domain == u"general")
            tools << std::make_shared<DomainTool>("g_inventory_add", true) << std::make_shared<DomainTool>("g_inventory_update", false);
        return tools;
    };
    QStringList told;
    // The callback holds a reference to the list, which therefore has to outlive the turns that
    // call it.
    sources->domainToolSucceeded = [&](const QString& domain, const QString& tool, const Json&) { told << domain + ":" + tool; };
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service);

    // Both calls come in one reply, so success and failure are told apart per call: "a" must raise
    // the change event to 1 and "b" must leave it there.
    server.enqueue(ModelTurn::reply({ModelStep::toolCall("a", "g_inventory_add", {"{}"}), ModelStep::toolCall("b", "g_inventory_update", {"{}"})}));
    server.enqueue(ModelTurn::reply({ModelStep::text({"Added."})}));
    QList<MessagePtr> history;
    send(*service, history, "add apples");
    ASSERT_TRUE(waitUntil([&] { return container->read(inventoryChangeEventProvider)->value() == 1; }));
    // The wait above ends as soon as the value is 1. This pause gives a wrong second signal, from
    // the failed update, time to arrive before the value is checked again.
    QTest::qWait(20);
    EXPECT_EQ(container->read(inventoryChangeEventProvider)->value(), 1);
    // office: the general and the workbench domains; the failed update tells no one.
    EXPECT_EQ(told, (QStringList{"general:g_inventory_add", "workbench:g_inventory_add"}));

    // Stands for a write made outside the conversation. The table is counted under its full name,
    // while the model reads "trees", without the "local_" prefix.
    container->read(stateStalenessHubProvider)->count("local_trees");
    server.enqueue(ModelTurn::reply({ModelStep::text({"ok"})}));
    send(*service, history, "anything new?");
    const QList<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    // Request 1 still belongs to the first turn and follows its own tool calls; the notice is due
    // only in request 2, the first after the outside write.
    EXPECT_FALSE(requests[1].body.contains("- Data changed since your last turn:"));
    EXPECT_TRUE(requests[2].body.contains("Data changed since your last turn: trees"));
}

// Records the runs the composition root asks of the subagent runner.
class RecordingRunner : public SubagentRunner {
public:
    // Answers at once without a model and keeps copies of both arguments, so a test can examine a
    // run after it has ended.
    Task<QString> run(SubagentRunContext context, SubagentRunRequest request) override
    {
        contexts << context;
        requests << request;
        co_return answer;
    }
    QList<SubagentRunContext> contexts;
    QList<SubagentRunRequest> requests;
    // The blanks around the text are deliberate: the suggestion test expects "run the tests",
    // which proves that the answer is trimmed.
    QString answer = QStringLiteral("  run the tests  ");
};

// Each conversation gets a server of its own, so the base URL in the recorded context tells whose
// endpoint a run would have used.
TEST_F(TurnDriverTest, APromptSuggestionRunsOnItsOwnConversation)
{
    ScriptedModelServer other;
    auto runner = std::make_shared<RecordingRunner>();
    sources->subagents = runner;
    giveEndpoint("c1", server);
    giveEndpoint("c2", other);
    ASSERT_TRUE(driver("c1"));
    ASSERT_TRUE(driver("c2")); // built last: nothing of c1's side runs may follow it
    // Two full exchanges are enough for a suggestion; the same list cut to its first exchange is
    // turned down further below.
    const QList<MessagePtr> history{std::make_shared<UserMessage>(QStringLiteral("fix the parser")),
                                    std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Fixed it."}}),
                                    std::make_shared<UserMessage>(QStringLiteral("and the lexer")),
                                    std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{"Done too."}})};
    auto offered = [&](const QString& id) { return container->read(promptSuggestionProvider(id))->value(); };

    const auto suggestion = runTask(runPromptSuggestion(*container, "c1", sandboxProject("p1"), history));
    EXPECT_EQ(suggestion, "run the tests");
    ASSERT_EQ(runner->contexts.size(), 1);
    const SubagentRunContext& run = runner->contexts[0];
    EXPECT_EQ(run.conversationId, "c1");
    EXPECT_EQ(run.projectId, "p1");
    ASSERT_TRUE(run.endpoint());
    EXPECT_EQ(run.endpoint()->openAi->config().baseUrl, server.openAiBaseUrl());
    EXPECT_EQ(run.permissionContext().projectId, "p1");
    // With no tools and a single turn, the agent can do nothing but answer in text.
    EXPECT_TRUE(run.toolRegistry->toolNames().isEmpty());
    EXPECT_EQ(runner->requests[0].maxTurns, 1);
    EXPECT_TRUE(runner->requests[0].prompt.startsWith("[SUGGESTION MODE: Suggest what the user might naturally type next into the app.]"));
    EXPECT_TRUE(runner->requests[0].prompt.endsWith("Reply with ONLY the suggestion, no quotes or explanation."));
    EXPECT_EQ(runner->requests[0].systemPrompt, "You are a helpful assistant.");
    EXPECT_TRUE(runner->requests[0].signal) << "the composer can stop it";
    EXPECT_EQ(runner->requests[0].forkContextMessages.size(), 4) << "the agent reads the conversation";
    ASSERT_TRUE(offered("c1"));
    EXPECT_EQ(offered("c1")->text, "run the tests");
    EXPECT_EQ(offered("c1")->promptId, "user_intent");
    EXPECT_FALSE(offered("c2"));

    // Blank, praising or too early: nothing new is offered.
    container->read(promptSuggestionProvider("c1"))->set(std::nullopt);
    // Both answers do reach the runner and are rejected afterwards, which takes the number of
    // recorded runs from 1 to 3.
    for (const char* answer : {"   ", "Looks good, thanks!"}) {
        runner->answer = answer;
        EXPECT_FALSE(runTask(runPromptSuggestion(*container, "c1", sandboxProject("p1"), history))) << answer;
    }
    // Only the first exchange is passed. The count stays at 3, so the refusal comes before the
    // runner is asked at all.
    EXPECT_FALSE(runTask(runPromptSuggestion(*container, "c1", sandboxProject("p1"), history.mid(0, 2))));
    EXPECT_EQ(runner->contexts.size(), 3) << "a conversation this young is not asked about";
    settings.ai.promptSuggestionEnabled = false;
    settingsTick.set(1);
    // This answer passed at the start of the test, so only the switched-off setting can hold it
    // back now. The unchanged count shows that the runner is not asked either.
    runner->answer = "run the tests";
    EXPECT_FALSE(runTask(runPromptSuggestion(*container, "c1", sandboxProject("p1"), history)));
    EXPECT_EQ(runner->contexts.size(), 3);
    EXPECT_FALSE(offered("c1"));
}

// The recording runner edits nothing itself; the test takes the tool registry from the recorded
// context and makes the calls an agent would make.
TEST_F(TurnDriverTest, TheSessionMemoryRunEditsOnlyItsFileForItsOwnConversation)
{
    ScriptedModelServer other;
    auto runner = std::make_shared<RecordingRunner>();
    sources->subagents = runner;
    giveEndpoint("c1", server);
    giveEndpoint("c2", other);
    ASSERT_TRUE(driver("c1"));
    ASSERT_TRUE(driver("c2"));
    const QString dir = FileToolsSandbox::sessionMemoryPath("u1", "default-sandbox");
    const QString memory = dir + "/c1.md";
    const QString elsewhere = dir + "/c2.md";
    // Both files hold the same text, so the same edit would fit either one and only the path can
    // decide the outcome.
    writeSkillFile(memory, "# Session\nold\n");
    writeSkillFile(elsewhere, "# Session\nold\n");

    SessionMemoryRunRequest request;
    request.memoryPath = memory;
    request.sessionId = "c1";
    request.userPrompt = "Update the notes";
    request.messages = {std::make_shared<UserMessage>(QStringLiteral("hello"))};
    runTask(runSessionMemory(*container, request));

    ASSERT_EQ(runner->contexts.size(), 1);
    const SubagentRunContext& run = runner->contexts[0];
    EXPECT_EQ(run.conversationId, "c1");
    EXPECT_EQ(run.endpoint()->openAi->config().baseUrl, server.openAiBaseUrl());
    EXPECT_EQ(runner->requests[0].agentId, "session-memory");
    EXPECT_EQ(runner->requests[0].toolNames, (QStringList{"Read", "Edit"}));
    EXPECT_EQ(runner->requests[0].maxTurns, 50);
    EXPECT_EQ(runner->requests[0].forkContextMessages.size(), 1);
    // Calls a tool of the run directly, with its input as JSON text, and returns the tool's JSON
    // result.
    auto call = [&](const char* tool, const Json& input) {
        return runTask(run.toolRegistry->dispatch(nullptr, QString::fromStdString(input.dump()), tool, "t"), 20000).result;
    };
    // Reading is allowed for both files. Doing it first also means that the refused edit cannot be
    // blamed on a missing or unread file.
    for (const QString& path : {memory, elsewhere})
        ASSERT_EQ(call("Read", Json{{"file_path", path.toStdString()}}).value("ok", false), true);
    const auto edit = [](const QString& path) { return Json{{"file_path", path.toStdString()}, {"old_string", "old"}, {"new_string", "new"}}; };
    // The fallback given to value() is the opposite of what is expected, here and in the next
    // check, so a result without "ok" fails the test.
    EXPECT_EQ(call("Edit", edit(elsewhere)).value("ok", true), false);
    EXPECT_EQ(call("Edit", edit(memory)).value("ok", false), true);
}

// The engine the driver is built with knows the user's own note places: a write there passes
// without a question; anywhere else, and through a link out of a note folder, it does not.
TEST_F(TurnDriverTest, WritesToTheUsersOwnNotesPassUnasked)
{
    giveEndpoint("c1", server);
    std::shared_ptr<AiService> service = driver();
    ASSERT_TRUE(service && service->permissionEngine());
    const std::optional<QvPermissionContext> context = service->permissionContext();
    ASSERT_TRUE(context);
    QTemporaryDir outside;
    const QString agentNotes = FileToolsSandbox::agentMemoryUserPath("u1", "reviewer");
    // The folder has to exist before links can be made in it.
    ASSERT_TRUE(QDir().mkpath(agentNotes));
    writeSkillFile(outside.filePath("target.md"), "elsewhere");
    ASSERT_TRUE(QFile::link(outside.filePath("target.md"), agentNotes + "/link.md"));
    // The target does not exist, but a write through the link would create it outside the notes. A
    // check that resolves only existing files would take this for a plain new note.
    ASSERT_TRUE(QFile::link(outside.filePath("not-yet.md"), agentNotes + "/dangling.md"));
    // The refused rows each leave the allowed places in one way: through a link, into the folder
    // of user "u2", into the project folder beside the notes, or to a path outside altogether.
    const struct {
        QString path;
        // The allow's reason; none: not allowed without the user.
        const char* allowedAs;
    } cases[] = {
        {agentNotes + "/style.md", "agent memory ("},
        {FileToolsSandbox::agentMemoryLocalPath("u1", "default-sandbox", "reviewer") + "/notes.md", "agent memory ("},
        {FileToolsSandbox::projectMemoryPath("u1", "default-sandbox") + "/editor.md", "memory note ("},
        {agentNotes + "/link.md", nullptr},
        {agentNotes + "/dangling.md", nullptr},
        {FileToolsSandbox::agentMemoryUserPath("u2", "reviewer") + "/style.md", nullptr},
        {FileToolsSandbox::projectDirPathSync("u1", "default-sandbox") + "/plan.md", nullptr},
        {outside.filePath("notes.md"), nullptr},
    };
    for (const auto& c : cases) {
        const QString input = QString::fromStdString(Json{{"file_path", c.path.toStdString()}, {"content", "note"}}.dump());
        // Only the decision is asked for; no Write is carried out, so the paths need no cleanup of
        // their own.
        const PermissionOutcome outcome = runTask(service->permissionEngine()->decide(*context, input, "Write"));
        const bool allowed = std::holds_alternative<PermissionAllow>(outcome.decision);
        // Asking the user and denying both count as not allowed here; the table does not tell them
        // apart.
        EXPECT_EQ(allowed, c.allowedAs != nullptr) << c.path.toStdString() << ": " << outcome.logReason.toStdString();
        if (c.allowedAs)
            EXPECT_TRUE(outcome.logReason.startsWith(QString::fromUtf8(c.allowedAs))) << outcome.logReason.toStdString();
    }
}

TEST(ScopePermissionMode, StartsOnlyInAModeAvailableNow)
{
    // With both flags on, the opt-in of each row decides whether auto mode is available.
    setFeatureFlagLocalOverride("auto_mode", true);
    setFeatureFlagLocalOverride("bypass_permissions_mode", true);
    struct Case {
        QString defaultMode;
        std::optional<ComposerPermissionMode> restored;
        bool autoOptIn;
        PermissionMode mode;
        bool autoActive;
        std::optional<PermissionMode> prePlan;
    };
    // Without the opt-in, "auto" falls back to the default mode. The last row restores plan mode
    // entered from auto: plan is kept, but the mode to return to becomes default, or leaving plan
    // would lead into an unavailable mode.
    const QList<Case> cases{
        {"auto", std::nullopt, false, PermissionMode::defaultMode, false, std::nullopt},
        {"auto", std::nullopt, true, PermissionMode::autoMode, true, std::nullopt},
        {"plan", std::nullopt, true, PermissionMode::plan, true, std::nullopt},
        {"default", ComposerPermissionMode{false, PermissionMode::bypassPermissions, std::nullopt}, true, PermissionMode::defaultMode, false,
         std::nullopt},
        {"default", ComposerPermissionMode{false, PermissionMode::plan, PermissionMode::autoMode}, false, PermissionMode::plan, false,
         PermissionMode::defaultMode},
    };
    for (const Case& k : cases) {
        // Every row needs a new scope, because a scope whose mode is already set is left alone.
        SessionScope scope("c1");
        scope.composerPermissionMode = k.restored;
        UserSettings s;
        s.permissions.defaultMode = k.defaultMode;
        // The final argument lets auto run during plan, which is why the third row expects plan
        // mode with auto active.
        initializeScopePermissionMode(scope, s, false, k.autoOptIn, true);
        EXPECT_EQ(scope.permissionMode(), k.mode) << k.defaultMode.toStdString();
        EXPECT_EQ(scope.autoModeActive(), k.autoActive) << k.defaultMode.toStdString();
        // A row without a previous mode leaves prePlanMode unchecked; it does not claim that it is
        // empty.
        if (k.prePlan)
            EXPECT_EQ(scope.prePlanMode(), k.prePlan);
        // The restored state is used up by the call, even where its mode was turned down, so it
        // cannot be applied later.
        EXPECT_FALSE(scope.composerPermissionMode);
    }
    // The overrides are not tied to this test's scope and would otherwise carry over into later
    // tests.
    resetFeatureFlagsForTests();
}

} // namespace
