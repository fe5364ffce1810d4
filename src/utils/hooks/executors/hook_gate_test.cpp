/*
 * Drives HookDispatcher with hooks that give no verdict and checks that the tool call they guard
 * is refused, while the same failure after the tool ran is not a refusal. The fixture owns a
 * temporary folder and a loopback server; failures() builds broken hooks on top of them, keyed by
 * hook type, and dispatch() runs one entry with the executor stored beside it. Command and HTTP
 * entries go through real processes and sockets, prompt and agent entries through lambdas set as
 * services. The later tests cover PowerShell guards, the rule each event has for a failed hook,
 * and a turn aborted before its hooks start.
 */
#include "utils/hooks/hook_dispatcher.h"

#include "tool_registry.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/hooks/executors/agent_executor.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/executors/http_executor.h"
#include "utils/hooks/executors/prompt_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_input.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::HttpReply;
using test::LoopbackHttpServer;
using test::runTask;

// One way a hook of some kind can fail to give its verdict.
struct Failure {
    // Label for the test trace; a raw pointer is enough because the entries pass string literals.
    const char* kind;
    HookConfigPtr hook;
    // Kept per entry because the prompt and agent failures mostly sit in the services given to the
    // executor, not in the hook's config.
    std::shared_ptr<const HookExecutor> executor;
};

HookConfigPtr hookOf(Json o)
{
    return HookConfig::fromJson(o);
}

// askJson ignores its arguments and calls answer inside the coroutine body, so an answer that
// throws acts as a failing model call. The coroutine reads answer from the lambda's closure, so
// the Services holding it must outlive the running task.
PromptHookExecutor::Services promptAnswering(std::function<Json()> answer)
{
    PromptHookExecutor::Services s;
    // A default AiModel will do, since askJson below never looks at the model it is given.
    s.smallFastModel = []() -> Task<std::optional<AiModel>> { co_return AiModel(); };
    s.askJson = [answer](AiModel, QString, QString, int, std::optional<AbortSignal>) -> Task<Json> { co_return answer(); };
    return s;
}

// Only run differs between agent entries. The tools lookup ignores its argument and returns one
// empty registry, which the captured shared_ptr keeps alive after this function returns.
AgentHookExecutor::Services verifier(std::function<Task<void>(AgentHookRun)> run)
{
    AgentHookExecutor::Services s;
    auto conversation = std::make_shared<ToolRegistry>();
    s.conversationTools = [conversation](const QString&) { return conversation; };
    s.runSubagent = std::move(run);
    return s;
}

// GoogleTest builds a new fixture for each test, so files in dir and routes on server never carry
// over from one test to the next.
class HookGateTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    LoopbackHttpServer server;

    void SetUp() override
    {
        HttpReply slow = HttpReply::json(200, "{}");
        // Only TearDown releases this gate, so the reply is held back for the whole test and the
        // hook's own timeout has to end the wait.
        slow.headerGate = QStringLiteral("never");
        server.route(QStringLiteral("POST"), QStringLiteral("/slow"), slow);
        HttpReply cut = HttpReply::json(200, R"({"decision":"approve","reason":"long enough to be cut"})");
        cut.drop = HttpReply::Drop::MidBody;
        // Splitting at 10 makes {"decision the first piece, and the connection drops after that
        // one piece. The full body would have been an approval, so a reply cut short must not be
        // taken for the answer it began.
        cut.pieces = test::splitAt(cut.body(), {10});
        cut.dropAfterPieces = 1;
        server.route(QStringLiteral("POST"), QStringLiteral("/cut"), cut);
        // This reply arrives whole and with status 200, so the unfinished JSON is the only thing
        // wrong with it, unlike the cut reply above.
        server.route(QStringLiteral("POST"), QStringLiteral("/garbled"), HttpReply::json(200, "{\"decision\":"));
    }
    // Lets go of a request still held at /slow before the server member is destroyed, which
    // happens after TearDown.
    void TearDown() override { server.release(QStringLiteral("never")); }

    // Call it from a test body: the entries use routes set in SetUp and files written into dir
    // here. The configs hold just paths and URLs, so the fixture must outlive each dispatch of
    // them.
    QMap<HookType, QList<Failure>> failures()
    {
        const auto command = std::make_shared<const CommandHookExecutor>();
        const auto http = std::make_shared<const HttpHookExecutor>([](const QString&, const QString&) { return QSet<QString>(); });
        // hookOf returns a pointer to const, so a clone is needed to set pluginRoot. The command
        // itself would succeed, which leaves the missing folder as the only cause of failure.
        std::shared_ptr<HookConfig> orphan = hookOf(Json{{"type", "command"}, {"command", "true"}})->clone();
        orphan->pluginRoot = dir.filePath(QStringLiteral("uninstalled-plugin"));
        // An allow whose text carries a byte that is not UTF-8 is no clean answer.
        const QString strayByte = dir.filePath(QStringLiteral("stray.sh"));
        QFile stray(strayByte);
        EXPECT_TRUE(stray.open(QIODevice::WriteOnly));
        // The doubled backslash leaves \377 in the script, and printf turns that into the byte
        // 0xFF, which occurs in no UTF-8 text. Without that byte the output would be a well-formed
        // approval.
        stray.write("printf '{\"decision\":\"approve\",\"reason\":\"ok \\377\"}'\n");
        stray.close();
        // A guard the shell cannot run: a script without its execute bit, named as the program.
        const QString unrunnable = dir.filePath(QStringLiteral("guard.py"));
        QFile guard(unrunnable);
        EXPECT_TRUE(guard.open(QIODevice::WriteOnly));
        // The script's text is in order, so the missing execute bit, not its content, is what
        // stops it from running.
        guard.write("#!/usr/bin/env python3\nprint('{}')\n");
        guard.close();

        // Each call wraps one answer in an executor of its own, so entries can share promptHook
        // and still fail in different ways.
        const auto prompt = [](std::function<Json()> answer) { return std::make_shared<const PromptHookExecutor>(promptAnswering(answer)); };
        const auto agent = [](std::function<Task<void>(AgentHookRun)> run) { return std::make_shared<const AgentHookExecutor>(verifier(run)); };
        const HookConfigPtr promptHook = hookOf(Json{{"type", "prompt"}, {"prompt", "Safe?"}});
        // The timeout is there for the time-out entry, whose run ends only when its signal is
        // aborted; the other agent entries come to an end without it.
        const HookConfigPtr agentHook = hookOf(Json{{"type", "agent"}, {"prompt", "Verify"}, {"timeout", 1}});
        // Ends in a slash, so url + "slow" gives the /slow route set in SetUp.
        const QString url = server.url(QStringLiteral("/")).toString();

        QMap<HookType, QList<Failure>> out;
        // In the signal entry $$ is the shell's own process id, so the shell kills itself and
        // leaves no exit code to read. The bad output is valid JSON with an unknown decision, so
        // parsing alone does not catch it.
        out[HookType::command] = {
            {"time-out", hookOf(Json{{"type", "command"}, {"command", "sleep 30"}, {"timeout", 1}}), command},
            {"signal", hookOf(Json{{"type", "command"}, {"command", "kill -KILL $$"}}), command},
            {"bad output", hookOf(Json{{"type", "command"}, {"command", "echo '{\"decision\":\"maybe\"}'"}}), command},
            {"stray byte in an allow", hookOf(Json{{"type", "command"}, {"command", strayByte.toStdString()}}), command},
            {"missing plugin folder", orphan, command},
            {"program not found", hookOf(Json{{"type", "command"}, {"command", dir.filePath(QStringLiteral("no-such-guard")).toStdString()}}), command},
            {"not executable", hookOf(Json{{"type", "command"}, {"command", unrunnable.toStdString()}}), command},
            {"start failure", hookOf(Json{{"type", "command"}, {"command", "true"}, {"shell", "powershell"}}), command},
        };
        out[HookType::http] = {
            {"time-out", hookOf(Json{{"type", "http"}, {"url", QString(url + "slow").toStdString()}, {"timeout", 1}}), http},
            {"cut off", hookOf(Json{{"type", "http"}, {"url", QString(url + "cut").toStdString()}}), http},
            {"bad output", hookOf(Json{{"type", "http"}, {"url", QString(url + "garbled").toStdString()}}), http},
            {"start failure", hookOf(Json{{"type", "http"}, {"url", "http://127.0.0.1:1/x"}}), http},
        };
        // The time-out is thrown as TimeoutError rather than waited for, so this entry costs no
        // real time. The bad output is valid JSON in which ok is the string "yes", not a boolean,
        // and the start failure has none of its services set.
        out[HookType::prompt] = {
            {"time-out", promptHook, prompt([]() -> Json { throw TimeoutError(QStringLiteral("slow")); })},
            {"crash", promptHook, prompt([]() -> Json { throw std::runtime_error("model client went away"); })},
            {"bad output", promptHook, prompt([] { return Json{{"ok", "yes"}}; })},
            {"start failure", promptHook, std::make_shared<const PromptHookExecutor>(PromptHookExecutor::Services{})},
        };
        out[HookType::agent] = {
            {"time-out", agentHook, agent([](AgentHookRun r) -> Task<void> {
                 Completer<void> stopped;
                 // The listener completes the future awaited below, so this run lasts until the
                 // hook's timeout aborts the request. Taking r by value keeps the request in the
                 // coroutine frame across that wait.
                 r.request.signal->addAbortListener([stopped]() mutable { stopped.complete(); });
                 co_await stopped.future();
             })},
            {"crash", agentHook, agent([](AgentHookRun) -> Task<void> {
                 throw std::runtime_error("subagent failed");
                 // Never reached, but its presence makes the lambda a coroutine; without it the
                 // exception would leave the call itself instead of the task.
                 co_return;
             })},
            {"ended without a verdict", agentHook, agent([](AgentHookRun) -> Task<void> { co_return; })},
            {"cancelled on its own", agentHook, agent([](AgentHookRun r) -> Task<void> {
                 // The run aborts its own signal and then returns normally. dispatch() passes no
                 // outer signal, so nobody cancelled the turn, and the gate must still refuse.
                 r.request.signal->abort();
                 co_return;
             })},
            {"start failure", agentHook, std::make_shared<const AgentHookExecutor>(AgentHookExecutor::Services{})},
        };
        return out;
    }

    // Passes no dispatch options, so a cancellation seen here comes from within the hook. The
    // lookup ignores the config and returns the entry's executor, which lets a failure built into
    // its services reach the dispatcher.
    AggregatedHookResult dispatch(const Failure& f, HookInputPtr input)
    {
        HookDispatcher::Callbacks cb;
        cb.executorFor = [executor = f.executor](const HookConfig&) { return executor; };
        const HookDispatcher dispatcher(std::move(cb));
        return runTask(dispatcher.dispatch(input, {}, QStringLiteral("Bash"), {}, {f.hook}), 30000);
    }
};

// Dispatches each entry twice with the same hook and executor, first before the tool and then
// after it, so the event is what makes the difference between a refusal and none.
TEST_F(HookGateTest, EveryKindOfHookThatGivesNoVerdictRefusesTheToolItGuardsAndOnlyThat)
{
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = QStringLiteral("gate-session");
    gate->toolName = QStringLiteral("Bash");
    gate->toolInput = Json{{"command", "rm -rf build"}};
    auto after = std::make_shared<PostToolUseInput>();
    after->sessionId = QStringLiteral("gate-session");
    after->toolName = QStringLiteral("Bash");

    const QMap<HookType, QList<Failure>> table = failures();
    // Walks the known type names rather than the table's keys, so a hook type without listed
    // failures stops the test instead of being passed over.
    for (const auto& [type, name] : hookTypeNames()) {
        ASSERT_TRUE(table.contains(type)) << "no failures listed for hooks of type " << name.toStdString();
        for (const Failure& f : table.value(type)) {
            SCOPED_TRACE(name.toStdString() + ": " + f.kind);
            const AggregatedHookResult refused = dispatch(f, gate);
            EXPECT_TRUE(refused.hasBlock());
            EXPECT_EQ(refused.permissionBehavior, HookPermissionBehavior::deny);
            // Trimming makes a reason of blanks count as no reason.
            EXPECT_FALSE(refused.permissionDecisionReason.value_or(QString()).trimmed().isEmpty()) << "the user is told why";

            // After the tool ran there is nothing to refuse: the failure is only reported.
            const AggregatedHookResult reported = dispatch(f, after);
            EXPECT_FALSE(reported.hasBlock());
            EXPECT_NE(reported.permissionBehavior, HookPermissionBehavior::deny);
        }
    }

    // A configured hook that nothing here knows how to run is no answer either.
    HookDispatcher::Callbacks none;
    // The callback is set but returns null. The command "true" would succeed if it ran, so the
    // block expected for gate can only come from the missing executor.
    none.executorFor = [](const HookConfig&) { return std::shared_ptr<const HookExecutor>(); };
    const HookConfigPtr hook = hookOf(Json{{"type", "command"}, {"command", "true"}});
    EXPECT_TRUE(runTask(HookDispatcher(none).dispatch(gate, {}, QStringLiteral("Bash"), {}, {hook})).hasBlock());
    EXPECT_FALSE(runTask(HookDispatcher(none).dispatch(after, {}, QStringLiteral("Bash"), {}, {hook})).hasBlock());
}

// PowerShell answers a program it cannot find or run with exit 1, as any failing hook does: a
// guard whose program cannot start is refused before PowerShell is looked for, and says why.
TEST_F(HookGateTest, APowerShellGuardWhoseProgramCannotStartRefusesTheTool)
{
    // An empty file created without an execute bit: the path exists, so this case differs from a
    // program that is not found.
    const QString notRunnable = dir.filePath(QStringLiteral("guard.exe"));
    QFile plain(notRunnable);
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = QStringLiteral("gate-session");
    gate->toolName = QStringLiteral("Bash");
    gate->toolInput = Json{{"command", "rm -rf build"}};
    const auto command = std::make_shared<const CommandHookExecutor>();
    // The program appears bare, followed by an argument, and quoted after the call operator &, so
    // the check has to pick it out of each form. The folder exists, yet is no program.
    const struct {
        const char* name;
        QString command;
        // True demands a block and the "could not be started" text. False checks only that this
        // text is absent, because whether such a guard blocks depends on PowerShell being
        // installed.
        bool cannotStart;
    } cases[] = {
        {"script not found", dir.filePath(QStringLiteral("no-such-guard.ps1")) + QStringLiteral(" -Strict"), true},
        {"program not found, called with &", QStringLiteral("& '") + dir.filePath(QStringLiteral("no-such-guard.exe")) + u'\'', true},
        {"program not executable", notRunnable, true},
        {"a folder", dir.path(), true},
        // A name PowerShell resolves itself, or a path built from its variables, is its to find.
        {"a cmdlet", QStringLiteral("Write-Error nope"), false},
        {"a path from a variable", QStringLiteral("& \"$env:DOVIVO_PROJECT_DIR/guard.ps1\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure f{c.name, hookOf(Json{{"type", "command"}, {"command", c.command.toStdString()}, {"shell", "powershell"}}), command};
        const AggregatedHookResult r = dispatch(f, gate);
        // Where no PowerShell is installed every such guard refuses; the reason tells which stop it met.
        const QString why = r.permissionDecisionReason.value_or(QString());
        if (c.cannotStart) {
            EXPECT_TRUE(r.hasBlock());
            EXPECT_EQ(r.permissionBehavior, HookPermissionBehavior::deny);
            EXPECT_TRUE(why.contains(QStringLiteral("could not be started"))) << why.toStdString();
        } else {
            EXPECT_FALSE(why.contains(QStringLiteral("could not be started"))) << why.toStdString();
        }
    }
}

// Any event's input, for what every event has in common.
class EventInput final : public HookInput {
public:
    explicit EventInput(HookEvent event) : HookInput(event) { sessionId = QStringLiteral("gate-session"); }

private:
    // Adds nothing, so the input carries only what HookInput itself provides for the event.
    void writeEventKeys(Json&) const override {}
};

// Every event of the list, each way a real command hook fails or blocks: a failure means at each
// event what failedHookMeaning says, and a block the hook gave is a block everywhere.
TEST_F(HookGateTest, EveryEventReadsAHookThatGaveNoVerdictByItsOwnRule)
{
    // extra holds optional settings: {"timeout": 0} becomes a config with timeout, type and
    // command. The last two are set afterwards and so win over equal keys in extra.
    const auto command = [](const char* text, Json extra = Json::object()) {
        extra["type"] = "command";
        extra["command"] = text;
        return hookOf(extra);
    };
    // The time-out case uses 0, so zero has to act as a limit that has run out, not as no limit;
    // it also keeps the loop over the events short.
    const struct {
        const char* kind;
        HookConfigPtr hook;
        bool failed; // no verdict, rather than one the hook gave
        bool quietElsewhere = false; // where a failure does not block, nothing is wrong either
    } cases[] = {
        {"time-out", command("sleep 30", {{"timeout", 0}}), true},
        {"crash", command("kill -KILL $$"), true},
        {"not one JSON object", command("echo '{\"decision\":'"), true},
        // What a hook echoes (a prompt, a reply) may open with this line: it is no verdict.
        {"asks for the background first", command("echo '{\"async\":true}'; sleep 5"), true},
        {"asks for the background as its whole answer", command("printf '\\n  {\"async\": true}  '"), true, true},
        // We put bash in front of a script path: a script it cannot run gave no verdict.
        {"a script bash cannot run", command("./no-such-guard.sh --strict"), true},
        {"exit 2", command("echo 'not here' >&2; exit 2"), false},
        {"a valid block", command("echo '{\"decision\":\"block\",\"reason\":\"not here\"}'"), false},
    };
    HookDispatcher::Callbacks cb;
    cb.executorFor = [](const HookConfig&) -> std::shared_ptr<const HookExecutor> { return std::make_shared<const CommandHookExecutor>(); };
    const HookDispatcher dispatcher(std::move(cb));
    for (const HookEvent event : HookEventX::values()) {
        const auto input = std::make_shared<EventInput>(event);
        for (const auto& c : cases) {
            SCOPED_TRACE(HookEventX::wireName(event).toStdString() + ": " + c.kind);
            const AggregatedHookResult r = runTask(dispatcher.dispatch(input, {}, QString(), {}, {c.hook}), 30000);
            // "exit 2" has failed false, so a block is expected at each event. A crash has failed
            // true, so the expectation follows failedHookBlocks(event). The test thus shows that
            // the dispatcher agrees with that function, not that the function picks the right
            // events.
            const bool blocks = !c.failed || failedHookBlocks(event);
            EXPECT_EQ(r.hasBlock(), blocks);
            // value(0) gives an empty string for an empty list, so a missing message fails the
            // check instead of reading out of range. A detached hook, or a case marked
            // quietElsewhere, needs no report.
            if (blocks)
                EXPECT_FALSE(r.blockingErrors.value(0).trimmed().isEmpty()) << "the block says why";
            else if (r.results.value(0).outcome != HookOutcome::asyncDetached && !c.quietElsewhere)
                EXPECT_FALSE(r.nonBlockingErrors.value(0).trimmed().isEmpty()) << "the failure is reported";
        }
    }
}

TEST_F(HookGateTest, AnAbortedTurnCancelsItsHooksWithoutARefusal)
{
    AbortSignal aborted;
    // Aborted before the dispatch begins, so the command, which would otherwise succeed, must not
    // settle the outcome.
    aborted.abort();
    auto gate = std::make_shared<PreToolUseInput>();
    gate->sessionId = QStringLiteral("gate-session");
    gate->toolName = QStringLiteral("Bash");
    HookDispatcher::Callbacks cb;
    cb.executorFor = [](const HookConfig&) -> std::shared_ptr<const HookExecutor> { return std::make_shared<const CommandHookExecutor>(); };
    HookDispatchOptions options;
    options.signal = aborted;
    const AggregatedHookResult r = runTask(HookDispatcher(std::move(cb))
                                               .dispatch(gate, {}, QStringLiteral("Bash"), {},
                                                         {hookOf(Json{{"type", "command"}, {"command", "true"}})}, options));
    // Ends the test on a wrong count, since results[0] would be out of range in an empty list. The
    // cancelled hook still has to leave its one result.
    ASSERT_EQ(r.results.size(), 1);
    EXPECT_EQ(r.results[0].outcome, HookOutcome::cancelled);
}

} // namespace
} // namespace tallisk
