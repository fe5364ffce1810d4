/*
 * Tests the folding of hook results, the matching of conditions and the whole dispatch. The
 * folding and condition tests call the free functions directly on hand-made values. The dispatch
 * tests use a fixture whose executor only records the hooks it is given, so filtering and start
 * order can be read from one list of strings. The last test uses the real command and HTTP
 * executors, with scripts in a temporary directory and a loopback server, and checks timing, order
 * and the input that reaches a script and the server.
 */
#include "utils/hooks/hook_dispatcher.h"

#include "tool_registry.h"
#include "utils/async/timeout.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/executors/http_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"

#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// Sets a verdict and a reason but leaves the outcome at its default, so tests built on it exercise
// the verdict alone.
HookExecutionResult result(HookPermissionBehavior b, std::optional<QString> reason = std::nullopt)
{
    HookExecutionResult r;
    r.hookName = QStringLiteral("h");
    r.permissionBehavior = b;
    r.permissionDecisionReason = std::move(reason);
    return r;
}

// The first case is the subtle one: ask with "A" is followed by a deny that has no reason, so the
// verdict rises to deny while "A" stays. In the second the deny brings "B" and replaces it. Equal
// rank keeps "X", and a weaker allow changes nothing after a deny.
TEST(HookAggregateTest, StrongestVerdictWinsAndTheFirstReasonOfItsRankStays)
{
    using B = HookPermissionBehavior;
    struct Case {
        QList<HookExecutionResult> results;
        B behavior;
        std::optional<QString> reason;
    } cases[] = {
        {{result(B::ask, QStringLiteral("A")), result(B::deny)}, B::deny, QStringLiteral("A")},
        {{result(B::ask, QStringLiteral("A")), result(B::deny, QStringLiteral("B"))}, B::deny, QStringLiteral("B")},
        {{result(B::allow, QStringLiteral("X")), result(B::allow, QStringLiteral("Y"))}, B::allow, QStringLiteral("X")},
        {{result(B::deny, QStringLiteral("D")), result(B::allow, QStringLiteral("E"))}, B::deny, QStringLiteral("D")},
        {{result(B::allow), result(B::ask), result(B::deny, QStringLiteral("no")), result(B::passthrough)}, B::deny, QStringLiteral("no")},
    };
    for (const Case& c : cases) {
        const AggregatedHookResult a = aggregateHookResults(c.results);
        EXPECT_EQ(a.permissionBehavior, c.behavior);
        EXPECT_EQ(a.permissionDecisionReason, c.reason);
    }
    // Folding no results must equal the default, the value dispatch returns when nothing is
    // configured.
    EXPECT_EQ(aggregateHookResults({}), AggregatedHookResult());
}

TEST(HookAggregateTest, BlocksErrorsAndLastOneWinsFields)
{
    HookExecutionResult blockNoText = HookExecutionResult::of(QStringLiteral("command:lint.sh"), HookOutcome::blocking);
    // Placed after edit in the list below, so its {"a": 1} would win as the later value if denying
    // results were not left out.
    HookExecutionResult deniedEdit = result(HookPermissionBehavior::deny);
    deniedEdit.updatedInput = Json{{"a", 1}};
    HookExecutionResult edit = result(HookPermissionBehavior::passthrough);
    edit.updatedInput = Json{{"b", 2}};
    edit.stopReason = QStringLiteral("first");
    edit.watchPaths = QStringList{QStringLiteral("/x")};
    HookExecutionResult later = HookExecutionResult::error(QStringLiteral("h2"), QStringLiteral("broke"));
    later.stopReason = QStringLiteral("second");
    later.preventContinuation = true;
    later.watchPaths = QStringList{QStringLiteral("/y")};
    later.stdoutText = QStringLiteral("out");
    // Order matters here: later stands behind edit, so "second" replaces "first", while the watch
    // paths of both are joined in list order.
    const AggregatedHookResult a = aggregateHookResults({blockNoText, edit, deniedEdit, later});
    EXPECT_EQ(a.blockingErrors, QStringList{QStringLiteral("[command:lint.sh] hook blocked")});
    EXPECT_EQ(a.blockingHookName, QStringLiteral("command:lint.sh"));
    EXPECT_EQ(a.updatedInput, (Json{{"b", 2}})) << "a denying result's input never counts";
    EXPECT_EQ(a.stopReason, QStringLiteral("second"));
    EXPECT_TRUE(a.preventContinuation);
    EXPECT_EQ(a.watchPaths, (QStringList{"/x", "/y"}));
    EXPECT_EQ(a.nonBlockingErrors, QStringList{QStringLiteral("broke")});
    EXPECT_EQ(a.outputs, QStringList{QStringLiteral("out")});
    // Holds through the deny verdict alone, since this result adds no blocking error.
    EXPECT_TRUE(aggregateHookResults({deniedEdit}).hasBlock());
}

// Records what it was asked to run and answers from a script.
class RecordingExecutor final : public HookExecutor {
public:
    mutable QStringList ran;
    std::function<HookExecutionResult(const HookConfig&)> answer = [](const HookConfig& c) {
        return HookExecutionResult::of(hookConfigName(c), HookOutcome::success);
    };
    Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr, std::optional<int> index, HookPromptRequester,
                                  std::optional<AbortSignal>) const override
    {
        // Recorded as display text and start index, for example "audit#0"; a call without an index
        // would show as -1. The entry is written before the answer is made, so the list gives
        // start order.
        ran << hookDisplayText(*config) + QLatin1Char('#') + QString::number(index.value_or(-1));
        co_return answer(*config);
    }
};

// Only its name matters: the condition check looks the tool up in the registry and then reads the
// command from the call's input, not from the tool.
class BashTool final : public AiTool {
public:
    QString name() const override { return QStringLiteral("Bash"); }
    QString description() const override { return {}; }
    Json parametersSchema() const override { return Json::object(); }
    bool readOnly() const override { return false; }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }
};

class PathTool final : public AiTool {
public:
    explicit PathTool(QString name) : name_(std::move(name)) {}
    QString name() const override { return name_; }
    QString description() const override { return {}; }
    Json parametersSchema() const override { return Json::object(); }
    bool readOnly() const override { return false; }
    std::optional<QString> getPath(const Json& input) const override
    {
        // Lets a test check that a throwing getPath counts as no path: "Edit(/w/a.ts)" then has
        // nothing to match and does not hold.
        if (input.contains("explode"))
            throw std::runtime_error("no path");
        return jsonOptString(input, "file_path");
    }
    Task<ToolOutcome> execute(Json) override { co_return ToolOutcome{}; }

private:
    QString name_;
};

TEST(HookConditionTest, RulesMatchTheCallsPathDomainOrCommand)
{
    ToolRegistry tools;
    tools.registerTool(std::make_shared<PathTool>(QStringLiteral("Edit")));
    tools.registerTool(std::make_shared<PathTool>(QStringLiteral("WebFetch")));
    tools.registerTool(std::make_shared<BashTool>());
    // Builds a PostToolUse input, while the fixture below uses PreToolUse, so conditions are tried
    // on both kinds of tool call.
    auto call = [](const char* tool, const Json& input) {
        auto in = std::make_shared<PostToolUseInput>();
        in->toolName = QString::fromLatin1(tool);
        in->toolInput = input;
        return in;
    };
    // Some cases are worth tracing. The second WebFetch url has the wanted name only in its path,
    // and the host decides, so the rule fails. "echo hi && git push" holds because one part of the
    // command line matches. An empty command fails before any matching. Grep fails although rule
    // and call agree, because the registry lacks it.
    struct Case {
        const char* condition;
        HookInputPtr input;
        bool holds;
    } cases[] = {
        {"Edit", call("Edit", Json{{"file_path", "/w/a.ts"}}), true},
        {"Edit(/w/a.ts)", call("Edit", Json{{"file_path", "/w/a.ts"}}), true},
        {"Edit(/w/*)", call("Edit", Json{{"file_path", "/w/b.ts"}}), true},
        {"Edit(/w/a.ts)", call("Edit", Json{{"file_path", "/w/b.ts"}}), false},
        {"Edit(/w/a.ts)", call("Edit", Json{{"explode", true}}), false},
        {"Write", call("Edit", Json{{"file_path", "/w/a.ts"}}), false},
        {"WebFetch(domain:example.com)", call("WebFetch", Json{{"url", "https://example.com/x?y=1"}}), true},
        {"WebFetch(domain:example.com)", call("WebFetch", Json{{"url", "https://evil.test/example.com"}}), false},
        {"Bash(git push:*)", call("Bash", Json{{"command", "git push origin main"}}), true},
        {"Bash(git push:*)", call("Bash", Json{{"command", "echo hi && git push"}}), true},
        {"Bash(git push:*)", call("Bash", Json{{"command", ""}}), false},
        {"Grep", call("Grep", Json::object()), false}, // not a registered tool
    };
    for (const Case& c : cases)
        EXPECT_EQ(hookConditionHolds(QString::fromLatin1(c.condition), *c.input, &tools), c.holds) << c.condition;
    EXPECT_FALSE(hookConditionHolds(QStringLiteral("Edit"), *call("Edit", Json::object()), nullptr)) << "no registry, no condition";
}

// The callbacks read the fixture's members when a dispatch runs, so a test may set sessionHooks or
// register tools at any point before it. They capture this, and must not be called once the test
// has ended.
struct DispatcherFixture : ::testing::Test {
    std::shared_ptr<RecordingExecutor> executor = std::make_shared<RecordingExecutor>();
    HookConfigList sessionHooks;
    QList<HookConfigPtr> removed;
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();

    HookDispatcher dispatcher()
    {
        HookDispatcher::Callbacks cb;
        cb.executorFor = [this](const HookConfig&) -> std::shared_ptr<const HookExecutor> { return executor; };
        cb.toolRegistryFor = [this](const QString&) -> std::shared_ptr<const ToolRegistry> { return tools; };
        cb.sessionHooksFor = [this](HookEvent, const QString&) { return sessionHooks; };
        cb.onOnceHookSucceeded = [this](const HookConfigPtr& c, const QString&) { removed << c; };
        return HookDispatcher(std::move(cb));
    }
    // The json must describe a valid hook, since the parsed result is dereferenced without a
    // check. The source matters to duplicates: the policy hook below is not replaced by a
    // plugin's.
    static HookConfigPtr hook(const char* json, HookSource source = HookSource::user)
    {
        return hookWithSource(*HookConfig::fromJson(parseJson(QByteArray(json))), source);
    }
    static HookInputPtr bash(const char* command)
    {
        auto in = std::make_shared<PreToolUseInput>();
        in->sessionId = QStringLiteral("s");
        in->toolName = QStringLiteral("Bash");
        in->toolInput = Json{{"command", command}};
        return in;
    }
};

TEST_F(DispatcherFixture, NothingConfiguredRunsNothing)
{
    const AggregatedHookResult a = runTask(dispatcher().dispatch(bash("ls"), {}, QStringLiteral("Bash"), {}, {}));
    EXPECT_EQ(a, AggregatedHookResult());
    EXPECT_TRUE(executor->ran.isEmpty());
}

TEST_F(DispatcherFixture, CandidatesAreFilteredAndDeduplicated)
{
    // Without Bash in the registry the "tests" hook would be left out of each run, as its
    // condition could not be judged.
    tools->registerTool(std::make_shared<BashTool>());
    sessionHooks = {hook(R"j({"type":"command","command":"shared","matcher":"Edit"})j", HookSource::session)};
    // The merged order is shared, audit, tests, bad, judge. The session's shared (matcher Edit)
    // takes the user's first place, and the policy audit (matcher Bash) withstands the plugin's.
    const HookConfigList user = {
        hook(R"j({"type":"command","command":"shared","matcher":"Bash"})j"),
        hook(R"j({"type":"command","command":"audit","matcher":"Bash"})j", HookSource::policy),
        hook(R"j({"type":"command","command":"tests","if":"Bash(npm test*)"})j"),
        hook(R"j({"type":"command","command":"bad","matcher":"Bash("})j"),
    };
    const HookConfigList plugin = {hook(R"j({"type":"command","command":"audit","matcher":"Edit"})j", HookSource::plugin),
                                   hook(R"j({"type":"prompt","prompt":"judge"})j", HookSource::plugin)};

    // For the query Bash, shared falls out on its matcher, and so does bad, whose pattern "Bash("
    // does not match the name. The condition holds for "npm test -- --watch", so three hooks
    // start, numbered 0 to 2.
    runTask(dispatcher().dispatch(bash("npm test -- --watch"), {}, QStringLiteral("Bash"), plugin, user));
    EXPECT_EQ(executor->ran, (QStringList{"audit#0", "tests#1", "judge#2"}))
        << "the session hook replaced the user's at its place; the plugin could not replace the policy hook";
    executor->ran.clear();
    runTask(dispatcher().dispatch(bash("npm run build"), {}, QStringLiteral("Bash"), plugin, user));
    EXPECT_EQ(executor->ran, (QStringList{"audit#0", "judge#1"}));
    executor->ran.clear();
    runTask(dispatcher().dispatch(bash("x"), {}, QStringLiteral("Edit"), plugin, user));
    EXPECT_EQ(executor->ran, (QStringList{"shared#0", "judge#1"}));

    executor->ran.clear();
    auto stop = std::make_shared<StopInput>();
    HookDispatchOptions outside;
    outside.outsideLoop = true;
    runTask(dispatcher().dispatch(stop, {}, {}, plugin, user, outside));
    EXPECT_EQ(executor->ran, (QStringList{"shared#0", "audit#1", "bad#2"}))
        << "an empty query runs every matcher; conditions never hold without a tool call; no prompt hook outside the loop";

    executor->ran.clear();
    auto start = std::make_shared<SessionStartInput>();
    // The url is not contacted: the recording executor takes the place of the HTTP one, and the
    // empty list shows the hook was filtered out before reaching it.
    runTask(dispatcher().dispatch(start, {}, QStringLiteral("startup"), {}, {hook(R"j({"type":"http","url":"http://127.0.0.1:1/"})j")}));
    EXPECT_TRUE(executor->ran.isEmpty()) << "no HTTP hook on SessionStart";
}

TEST_F(DispatcherFixture, InternalBlockStopsAndOnceHooksReportSuccess)
{
    // Its blocking result has no error text, so the one blocking error counted below is the
    // fallback built from the hook's name.
    InternalHookEntry scanner{HookEvent::postSampling, QStringLiteral("secret_scanner"), [](HookInputPtr) -> Task<HookExecutionResult> {
                                  HookExecutionResult r = HookExecutionResult::of(QStringLiteral("secret_scanner"), HookOutcome::blocking);
                                  r.internal = true;
                                  co_return r;
                              }};
    const HookConfigList user = {hook(R"j({"type":"command","command":"after"})j")};
    const AggregatedHookResult blocked = runTask(dispatcher().dispatch(std::make_shared<PostSamplingInput>(), {scanner}, {}, {}, user));
    EXPECT_TRUE(executor->ran.isEmpty());
    EXPECT_EQ(blocked.blockingErrors.size(), 1);
    EXPECT_EQ(blocked.blockingHookName, QStringLiteral("secret_scanner"));

    InternalHookEntry thrower{HookEvent::postSampling, QStringLiteral("boom"), [](HookInputPtr) -> Task<HookExecutionResult> {
                                  // The co_return below is not reached, but it makes the lambda a
                                  // coroutine, so the exception comes through the task and not
                                  // from the call itself.
                                  throw std::runtime_error("kaput");
                                  co_return HookExecutionResult();
                              }};
    sessionHooks = {hook(R"j({"type":"command","command":"once","once":true})j", HookSource::session)};
    const AggregatedHookResult a = runTask(dispatcher().dispatch(std::make_shared<PostSamplingInput>(), {thrower}, {}, {}, user));
    ASSERT_EQ(a.nonBlockingErrors.size(), 1);
    EXPECT_TRUE(a.nonBlockingErrors[0].startsWith(QStringLiteral("internal hook \"boom\" threw: kaput\n")));
    // An internal error does not block, so the configured hooks still run, user before session.
    // Only the hook marked once is then reported as having succeeded.
    EXPECT_EQ(executor->ran, (QStringList{"after#0", "once#1"}));
    EXPECT_EQ(removed, HookConfigList{sessionHooks[0]});
}

// A PreToolUse with two real bash scripts and an HTTP endpoint, all running at once.
TEST(HookDispatchEndToEnd, TwoScriptsAndAnEndpointRunTogetherAndDenyWins)
{
    QTemporaryDir dir;
    auto writeScript = [&](const char* name, const QByteArray& body) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        // Closed when the lambda returns, so the script is fully written before a hook runs it.
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
        return path;
    };
    const QString seen = dir.filePath(QStringLiteral("seen.json"));
    // Copies its standard input to the file named by its first argument, then waits a second and
    // prints an ask verdict.
    const QString ask = writeScript("ask.sh", "cat > \"$1\"; sleep 1\n"
                                              "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"ask\","
                                              "\"permissionDecisionReason\":\"check\"}}'\n");
    // Blocks by exit code 2, with the text on standard error as the reason; no JSON is printed.
    const QString deny = writeScript("deny.sh", "sleep 1; echo 'rm is not allowed here' >&2; exit 2\n");

    test::LoopbackHttpServer server;
    server.route(QStringLiteral("POST"), QStringLiteral("/hook"), [](const test::RecordedRequest&) {
        test::HttpReply reply = test::HttpReply::json(200, R"j({"decision":"approve","reason":"endpoint ok"})j");
        reply.headerDelayMs = 1000;
        return reply;
    });

    const auto command = std::make_shared<const CommandHookExecutor>();
    const auto http = std::make_shared<const HttpHookExecutor>();
    HookDispatcher::Callbacks cb;
    cb.executorFor = [&](const HookConfig& c) -> std::shared_ptr<const HookExecutor> {
        if (c.type() == HookType::command)
            return command;
        return http;
    };
    HookDispatcher dispatcher(std::move(cb));
    // The group lists the endpoint, then ask, then deny. The indices into a.results below rely on
    // that order.
    const HooksConfig config = hooksSettingsFromJson(Json{
        {"PreToolUse",
         Json::array({Json{{"matcher", "Bash"},
                           {"hooks", Json::array({Json{{"type", "http"}, {"url", server.url(QStringLiteral("/hook")).toString()}},
                                                  Json{{"type", "command"}, {"command", QString(ask + QStringLiteral(" '") + seen + QStringLiteral("'")).toStdString()}},
                                                  Json{{"type", "command"}, {"command", deny.toStdString()}}})}}})}});
    auto input = std::make_shared<PreToolUseInput>();
    input->sessionId = QStringLiteral("s-1");
    input->toolName = QStringLiteral("Bash");
    // The non-ASCII note makes the later comparisons also cover the text encoding on both routes.
    input->toolInput = Json{{"command", "rm -rf build"}, {"note", "ünï 注"}};
    input->toolUseId = QStringLiteral("t1");

    QStringList progress;
    HookDispatchOptions options;
    // Called twice per hook, without an outcome at the start and with one at the end, which gives
    // six entries for three hooks.
    options.progressListener = [&](HookEvent, const QString& name, const QString&, std::optional<HookOutcome> outcome) {
        progress << name + (outcome ? QStringLiteral(" done") : QStringLiteral(" start"));
    };
    QElapsedTimer clock;
    clock.start();
    const AggregatedHookResult a =
        runTask(dispatcher.dispatch(input, {}, QStringLiteral("Bash"), {}, hookGroupsFor(config, QStringLiteral("PreToolUse"))[0].hooks, options), 20000);
    // Run one after another, the hooks would need at least 3000 ms, so staying under 2800 ms
    // proves an overlap.
    EXPECT_LT(clock.elapsed(), 2800) << "the three one-second hooks overlap";

    ASSERT_EQ(a.results.size(), 3);
    // The HTTP executor names its result by host and path, while hookConfigName keeps the whole
    // url.
    EXPECT_TRUE(a.results[0].hookName.startsWith(QStringLiteral("http:127.0.0.1/hook")));
    EXPECT_EQ(a.results[0].permissionBehavior, HookPermissionBehavior::allow);
    EXPECT_EQ(a.results[1].permissionBehavior, HookPermissionBehavior::ask);
    EXPECT_EQ(a.results[2].outcome, HookOutcome::blocking);
    // Allow, ask and deny arrive from three hooks; deny ranks highest, so its reason also replaces
    // "check".
    EXPECT_EQ(a.permissionBehavior, HookPermissionBehavior::deny);
    EXPECT_EQ(a.permissionDecisionReason, QStringLiteral("[") + deny + QStringLiteral("]: rm is not allowed here"));
    EXPECT_EQ(a.blockingErrors, QStringList{a.permissionDecisionReason.value()});
    EXPECT_EQ(a.blockingCommands.value(0), deny);
    EXPECT_TRUE(a.hasBlock());
    EXPECT_EQ(progress.size(), 6);

    QFile f(seen);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(parseJson(f.readAll()), inputToJson(*input)) << "the script got the input on its standard input";
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(parseJson(server.requests()[0].body), inputToJson(*input));
}

} // namespace
} // namespace tallisk
