#include "utils/hooks/executors/agent_executor.h"

#include "tests/support/async_test.h"
#include "utils/async/completer.h"
#include "tool_registry.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// A tool with nothing but a name, enough to see which names reach the verifier.
class Plain : public DataOnlyAiTool {
public:
    explicit Plain(QString n) : n_(std::move(n)) {}
    QString name() const override { return n_; }
    QString description() const override { return n_; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }

protected:
    Task<Json> executeData(Json) override { co_return Json::object(); }

private:
    QString n_;
};

// A verifier that makes the given StructuredOutput calls and then ends.
struct Script {
    // JSON argument texts, sent one after another in this order.
    QStringList calls;
    bool fail = false;
    // Takes effect before fail, so a script with both set throws when the hook's signal is already
    // aborted.
    bool abortHook = false;
};

class AgentHookTest : public ::testing::Test {
protected:
    std::optional<AgentHookRun> seen;
    // Grows with every run in a test; clear it before counting.
    QList<Json> results;
    AbortSignal hookSignal;

    HookExecutionResult run(const Script& script)
    {
        auto conversation = std::make_shared<ToolRegistry>();
        for (const char* n : {"Read", "Agent", "AskUserQuestion", "Bash", "ExitPlanMode"})
            conversation->registerTool(std::make_shared<Plain>(n));
        AgentHookExecutor::Services s;
        // Any session other than c1 gets no registry, which the executor answers without starting
        // a run.
        s.conversationTools = [conversation](const QString& id) { return id == u"c1" ? conversation : nullptr; };
        s.transcriptPath = [](const QString&) { return std::optional<QString>("/t/c1.jsonl"); };
        s.runSubagent = [this, script](AgentHookRun r) -> Task<void> {
            // Copied before the calls are made; the copy shares the registry and the signal with
            // the run itself.
            seen = r;
            for (const QString& call : script.calls) {
                // Dispatching by name reaches the verdict tool the executor registered, not a
                // double.
                DispatchResult d = co_await r.tools->dispatch(nullptr, call, "StructuredOutput", "v1");
                results << d.result;
            }
            if (script.abortHook)
                hookSignal.abort();
            if (script.fail)
                throw std::runtime_error("subagent cancelled");
        };
        auto config = std::make_shared<AgentHookConfig>();
        config->prompt = QStringLiteral("Verify the plan: $ARGUMENTS");
        auto input = std::make_shared<StopInput>();
        input->sessionId = "c1";
        return runTask(AgentHookExecutor(s).run(config, input, std::nullopt, {}, hookSignal));
    }
};

TEST_F(AgentHookTest, TheVerifiersLastVerdictDecides)
{
    struct Case {
        Script script;
        HookOutcome outcome;
        QString error;
    };
    // In the second case the later false replaces the earlier true, so the hook blocks. "no" is
    // not a boolean and leaves no answer, which ends as cancelled, just like making no call. The
    // throwing script gives a non-blocking error because the input is a stop event, not a tool's
    // gate.
    const QList<Case> cases{
        {{{"{\"ok\": true}"}}, HookOutcome::success, {}},
        {{{"{\"ok\": true}", "{\"ok\": false, \"reason\": \"lint fails\"}"}}, HookOutcome::blocking, "Agent hook condition was not met: lint fails"},
        {{{"{\"ok\": \"no\"}"}}, HookOutcome::cancelled, {}},
        {{{}}, HookOutcome::cancelled, {}},
        {{{}, true}, HookOutcome::nonBlockingError, "Agent hook execution failed: subagent cancelled"},
    };
    for (const Case& k : cases) {
        results.clear();
        const HookExecutionResult r = run(k.script);
        EXPECT_EQ(r.outcome, k.outcome) << k.script.calls.join(" | ").toStdString();
        // An unset error text compares as empty, matching the cases that expect none.
        EXPECT_EQ(r.errorText.value_or(QString()), k.error);
        EXPECT_FALSE(r.preventContinuation);
    }
    // A verdict of the wrong type is a failed call the verifier sees.
    run({{"{\"ok\": \"no\"}"}});
    // One result is enough proof here because the last case of the loop cleared the list and made
    // no calls.
    ASSERT_EQ(results.size(), 1);
    // The default of true makes a missing ok key fail this check too.
    EXPECT_EQ(results[0].value("ok", true), false);
}

TEST_F(AgentHookTest, TheVerifierGetsTheConversationsToolsButNeverAsks)
{
    run({{"{\"ok\": true}"}});
    // The copy also keeps the registry alive, and with it the verdict tool, so the weak pointer
    // behind continuationPrompt still finds the answer at the end of this test.
    ASSERT_TRUE(seen);
    // Of the five conversation tools Agent, AskUserQuestion and ExitPlanMode are filtered out;
    // StructuredOutput comes last, as it was registered last.
    EXPECT_EQ(seen->request.toolNames, (QStringList{"Read", "Bash", "StructuredOutput"}));
    EXPECT_TRUE(seen->request.agentId.startsWith("hook-agent-"));
    // The executor does not set maxTurns, so this pins the request's own default.
    EXPECT_EQ(seen->request.maxTurns, 50);
    EXPECT_TRUE(seen->request.prompt.startsWith("Verify the plan: {"));
    EXPECT_TRUE(seen->request.systemPrompt.contains("The conversation transcript is available at: /t/c1.jsonl\n"));
    QvPermissionContext conversation;
    // A rule the conversation already had, to show that the transcript rule is added to it and
    // does not replace it.
    conversation.alwaysAllowTools = {"Grep"};
    const QvPermissionContext ctx = seen->permissionContext(conversation);
    EXPECT_EQ(ctx.mode, PermissionMode::dontAsk);
    EXPECT_EQ(ctx.alwaysAllowTools, (QSet<QString>{"Grep", "Read(/t/c1.jsonl)"}));
    // After the verdict the runner is not pushed again.
    EXPECT_FALSE(seen->request.continuationPrompt());
}

TEST_F(AgentHookTest, AnAbortedHookIsCancelledAndMissingPartsFailSoftly)
{
    // The abort comes first and the exception second, so the same throw that was an error above
    // now counts as cancelled.
    const HookExecutionResult aborted = run({{}, true, true});
    EXPECT_EQ(aborted.outcome, HookOutcome::cancelled);
    // Shows that the caller's abort was passed on to the subagent's own signal.
    EXPECT_TRUE(seen->request.signal->isAborted());

    AgentHookExecutor bare(AgentHookExecutor::Services{});
    auto config = std::make_shared<AgentHookConfig>();
    auto input = std::make_shared<StopInput>();
    // With a session id set, the missing services are what stops this run.
    input->sessionId = "c1";
    EXPECT_EQ(runTask(bare.run(config, input, std::nullopt, {}, std::nullopt)).errorText,
              "Agent hook failed: LLM client or tool registry not initialized");
    // The config's type is checked before the services, so even an executor without any reports
    // the wrong type.
    EXPECT_EQ(runTask(bare.run(std::make_shared<PromptHookConfig>(), input, std::nullopt, {}, std::nullopt)).errorText,
              "AgentHookExecutor received non-agent config: PromptHookConfig");
}

TEST_F(AgentHookTest, AVerifierOutOfTimeRefusesOnlyAToolItGates)
{
    AgentHookExecutor::Services s;
    auto conversation = std::make_shared<ToolRegistry>();
    s.conversationTools = [conversation](const QString&) { return conversation; };
    // A verifier that never reaches a verdict, until it is stopped.
    s.runSubagent = [](AgentHookRun r) -> Task<void> {
        Completer<void> stopped;
        // Ends the wait by returning normally, not by throwing, so the executor reaches its
        // timeout branch and not its exception handler.
        r.request.signal->addAbortListener([stopped]() mutable { stopped.complete(); });
        co_await stopped.future();
    };
    auto config = std::make_shared<AgentHookConfig>();
    config->prompt = QStringLiteral("Verify");
    // Short, as both runs below wait it out in full.
    config->timeout = std::chrono::milliseconds(200);
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = "c1";
    auto stop = std::make_shared<StopInput>();
    stop->sessionId = "c1";
    // No caller signal is passed, so only the timer can stop the verifier.
    const HookExecutionResult refused = runTask(AgentHookExecutor(s).run(config, gate, std::nullopt, {}, std::nullopt));
    EXPECT_EQ(refused.outcome, HookOutcome::blocking);
    EXPECT_EQ(refused.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(refused.permissionDecisionReason, "Agent hook execution failed: timed out");
    // Same timeout, but a stop event gates no tool: the text is reported and nothing is denied.
    const HookExecutionResult reported = runTask(AgentHookExecutor(s).run(config, stop, std::nullopt, {}, std::nullopt));
    EXPECT_EQ(reported.outcome, HookOutcome::nonBlockingError);
    EXPECT_EQ(reported.errorText, "Agent hook execution failed: timed out");
}

} // namespace
