/*
 * Exercises the tool registry from outside: small fake tools are registered, calls are sent as
 * argument text, and the answers are compared as exact JSON text. A Fixture owns the registry and
 * logs its success callback, while the shared pointer it hands back lets a test change a tool's
 * flags after registration. Calls are coroutines, so a test can start several and finish each with
 * runTask in the order it wants. Cancelled call ids and the diagnostics sink are reached through
 * free functions, not the registry, so whatever a test leaves there outlives its Fixture. The
 * schema checker is also compared with Ajv, which needs node and the ajv package.
 */
#include "tool_registry.h"
#include "tool_diagnostics_sink.h"
#include "test_paths.h"

#include "tests/support/async_test.h"
#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"
#include "utils/permissions/capability_context.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

using Body = std::function<Task<ToolOutcome>(Json)>;

// The fields are public and read at each call, so a test can change one through its shared pointer
// and the registered tool behaves differently from then on.
class FakeTool : public AiTool {
public:
    // The default schema asks only for an object, so tests that are not about schemas can send
    // whatever keys they like.
    FakeTool(QString name, Body body, Json schema = Json{{"type", "object"}})
        : name_(std::move(name)), body_(std::move(body)), schema_(std::move(schema))
    {
    }
    QString name() const override { return name_; }
    QString description() const override { return QStringLiteral("test tool"); }
    Json parametersSchema() const override { return schema_; }
    bool readOnly() const override { return readOnly_; }
    bool isMcpTool() const override { return mcp_; }
    // Enabled for all platforms but the made-up "nowhere", which gives the registration test a
    // capability context that makes registerTool skip the tool.
    bool isEnabled(const CapabilityContext& cap) const override { return cap.hostPlatform != u"nowhere"; }
    // Hidden only when both the flag and the headless session are set; either one alone leaves the
    // tool active.
    bool isActive(const SessionToolContext& ctx) const override { return !(headlessHidden_ && ctx.isHeadless); }
    bool isDestructive(const Json& input) const override { return input.value("destroy", false); }
    // Hands back the stored verdict whatever the input is. A default ToolValidation lets the call
    // proceed, so a test has to set one to get a refusal.
    Task<ToolValidation> validateInput(const Json& input) override { co_return validation_; }
    PermissionDecision checkPermissions(const Json& input) const override
    {
        if (permissionThrows_)
            throw std::runtime_error("rule store unavailable");
        return PermissionAllow{};
    }
    // Not a coroutine itself: it returns the task body_ makes. Captures of a lambda coroutine live
    // in the lambda, here inside body_, so this tool must outlive the running task.
    Task<ToolOutcome> execute(Json input) override { return body_(std::move(input)); }
    // Leaves a mark in the failure map, so the expected texts show which failures went through
    // this hook: those a body threw have it, the {"ok":false} map that Fail returns does not.
    void observeDispatchFailure(const Json&, Json& failure) override { failure["observed"] = true; }
    // Logs the id passed in beside the one current at that moment. "fast/fast" therefore proves
    // the hook still runs with its own call's values in place; "-" would mean they were already
    // gone.
    void finishToolCall(const QString& id) override { finished_ << (id + u'/' + currentToolUseId().value_or("-")); }
    std::optional<QString> searchHint() const override { return hint_; }
    // Only an unset facing_ falls back to the name. An empty string is passed on as it is, which
    // lets a test check how the title builder copes with it.
    QString userFacingName(const Json&) const override { return facing_.value_or(name_); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool) const override { return rendered_; }

    QString name_;
    Body body_;
    Json schema_;
    bool readOnly_ = true;
    bool mcp_ = false;
    bool headlessHidden_ = false;
    bool permissionThrows_ = false;
    ToolValidation validation_;
    std::optional<QString> hint_;
    std::optional<QString> facing_;
    // Starts as a present but empty text, not as nullopt, so the default permission title is the
    // bare name without parentheses.
    std::optional<QString> rendered_ = QString();
    QStringList finished_;
};

// Returns the arguments as the tool received them, which makes visible what dispatch changed on
// the way. The input is taken by value so that the coroutine frame owns it.
Task<ToolOutcome> echo(Json input)
{
    co_return ToolOutcome::fromData(std::move(input));
}

// The lambda keeps its own copy of data and copies it again for each call, so one tool can be
// dispatched repeatedly with the same outcome.
Body returning(Json data)
{
    return [data](Json) -> Task<ToolOutcome> { co_return ToolOutcome::fromData(data); };
}

template <typename E>
Body throwing(E error)
{
    return [error](Json) -> Task<ToolOutcome> {
        // E is the exact type given, so the copy thrown is not sliced to a base class. Dispatch
        // depends on that type: ToolArgumentError becomes "ArgumentError", the other two used here
        // "ExecutionError".
        throw error;
        // Never reached, yet needed: co_return is what makes the lambda a coroutine. Without it
        // the exception would leave the plain call instead of passing through the task.
        co_return ToolOutcome{};
    };
}

// Refuses all input in validateInput and counts runs of executeData, so a test can prove that a
// refused call does not get as far as the work.
class DataTool : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("Data"); }
    QString description() const override { return {}; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return false; }
    // Gives no message, so the result has to supply its own text, "validateInput failed".
    Task<ToolValidation> validateInput(const Json&) override { co_return ToolValidation::invalid(); }
    Task<Json> executeData(Json) override
    {
        ++executed;
        co_return Json::object();
    }
    int executed = 0;
};

struct Fixture {
    ToolRegistry registry;
    QStringList succeeded;
    // Returns the same object the registry holds. A second tool of the same name makes
    // registerTool throw, so nothing is returned then.
    std::shared_ptr<FakeTool> add(QString name, Body body, Json schema = Json{{"type", "object"}})
    {
        auto t = std::make_shared<FakeTool>(std::move(name), std::move(body), std::move(schema));
        registry.registerTool(t);
        return t;
    }
    // The callback captures this, so a Fixture must stay where it was built: a copy's registry
    // would still write to the first one's list.
    Fixture()
    {
        registry.onToolSucceeded = [this](const QString& name, const Json&, const Json&) { succeeded << name; };
    }
};

// One registry serves all cases, and the hint for the unknown tool "Nope" lists the names in the
// order they are added here. Adding or moving a tool changes that expected text.
TEST(ToolRegistry, DispatchTurnsEveryOutcomeIntoAResultMap)
{
    Fixture f;
    f.add("Echo", echo);
    f.add("Read", echo);
    f.add("Fail", returning(Json{{"ok", false}, {"error", "X"}, {"message", "m"}}));
    f.add("OkTrue", returning(Json{{"ok", true}}));
    f.add("ArgThrow", throwing(ToolArgumentError("file_path is required")));
    f.add("ExecThrow", throwing(ToolExecutionError("T", "boom")));
    f.add("Throw", throwing(std::runtime_error("disk full")));
    f.registry.registerTool(std::make_shared<DataTool>());

    // Blank arguments count as {}. A "_tool_use_id" sent in the arguments is not kept: with id
    // "t1" the value "fake" becomes "t1", and with an empty id the key is dropped. "read" finds
    // Read through the alias table.
    struct Case {
        const char* tool;
        const char* args;
        const char* id;
        // Compared as text, so the order of the keys matters as well as their values.
        const char* expected;
        // Whether onToolSucceeded fired. Data with "ok":false is the failure result itself and
        // does not fire it, while {"ok":true} is wrapped like other data, giving "ok" at both
        // levels.
        bool succeeded;
    } cases[] = {
        {"Echo", "  \n", "", R"({"ok":true,"data":{}})", true},
        {"Echo", R"({"a":1,"_tool_use_id":"fake"})", "t1", R"({"ok":true,"data":{"a":1,"_tool_use_id":"t1"}})", true},
        {"Echo", R"({"_tool_use_id":"fake","b":2})", "", R"({"ok":true,"data":{"b":2}})", true},
        {"read", R"({"p":1})", "", R"({"ok":true,"data":{"p":1}})", true},
        {"Fail", "{}", "", R"({"ok":false,"error":"X","message":"m"})", false},
        {"OkTrue", "{}", "", R"({"ok":true,"data":{"ok":true}})", true},
        {"ArgThrow", "{}", "", R"({"ok":false,"error":"ArgumentError","message":"file_path is required","observed":true})", false},
        {"ExecThrow", "{}", "", R"({"ok":false,"error":"ExecutionError","message":"ToolExecutionError[T]: boom","observed":true})", false},
        {"Throw", "{}", "", R"({"ok":false,"error":"ExecutionError","message":"disk full","observed":true})", false},
        {"Data", "{}", "", R"({"ok":false,"error":"ArgumentError","message":"validateInput failed"})", false},
        {"Nope", "{}", "", R"({"ok":false,"error":"Tool not found: Nope","hint":"Available tools: Echo, Read, Fail, OkTrue, ArgThrow, ExecThrow, Throw, Data"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + std::string(" ") + c.args);
        // The log is shared by the cases, so a success left from the case before would hide a
        // missing or wrong callback.
        f.succeeded.clear();
        DispatchResult r = runTask(f.registry.dispatch(nullptr, c.args, c.tool, c.id));
        // The stack differs between builds, so it is checked on its own and then erased before the
        // exact comparison. An ArgumentError has none, which its expected text confirms.
        if (r.result.value("error", "") == "ExecutionError") {
            // Up to three frames of the dispatch that caught the error, named without folders.
            const QStringList frames = QString::fromStdString(r.result["stack"].get<std::string>()).split(u'\n');
            EXPECT_EQ(frames.size(), 3) << frames.join(" | ").toStdString();
            for (const QString& frame : frames)
                EXPECT_TRUE(!frame.isEmpty() && !frame.contains(u'/')) << frame.toStdString();
            EXPECT_TRUE(frames.join(u'\n').contains("ToolRegistry::dispatch")) << frames.join(" | ").toStdString();
            r.result.erase("stack");
        }
        EXPECT_EQ(toJsonText(r.result), c.expected);
        EXPECT_EQ(!f.succeeded.isEmpty(), c.succeeded);
    }
}

// "[1]" and "\"text\"" are valid JSON but not objects, and are refused in the same way as the
// broken "{bad".
TEST(ToolRegistry, MalformedArgumentsAreReportedWithTheRawText)
{
    Fixture f;
    f.add("Echo", echo);
    for (const char* args : {"[1]", "{bad", "\"text\""}) {
        DispatchResult r = runTask(f.registry.dispatch(nullptr, args, "Echo", "t"));
        // The wording of details is left open, only that it is a non-empty string; it is then
        // removed so the rest can be compared exactly. ASSERT stops the test before get would fail
        // on a missing value.
        ASSERT_TRUE(r.result["details"].is_string()) << args;
        EXPECT_FALSE(r.result["details"].get<std::string>().empty());
        r.result.erase("details");
        EXPECT_EQ(toJsonText(r.result), QString(R"({"ok":false,"error":"Invalid JSON arguments","raw":%1})").arg(toJsonText(Json(args))));
    }
}

// Covers both sources of a refusal: the check against the schema, and the tool's own
// validateInput, whose results carry an empty "error" and an errorCode only when one was given.
TEST(ToolRegistry, ValidationResults)
{
    const Json schema = parseJson(QByteArray(R"({
        "type": "object",
        "properties": {
            "path": {"type": "string"},
            "mode": {"type": "string", "enum": ["r", "w"]},
            "opts": {"type": "object", "properties": {"depth": {"type": "integer"}}, "required": ["depth"]},
            "tags": {"type": "array", "minItems": 1, "maxItems": 2, "items": {"type": ["string", "null"]}},
            "pair": {"type": "array", "minItems": 2}
        },
        "required": ["path"],
        "additionalProperties": false
    })"));
    Fixture f;
    f.add("Files", echo, schema);
    auto mcp = f.add("mcp__srv__do", echo, schema);
    // Same schema as Files, but {"path":1} passes here and fails there: for a tool marked as MCP
    // the registry leaves the schema check out.
    mcp->mcp_ = true;
    auto own = f.add("Own", echo);
    own->validation_ = ToolValidation::invalid(QString("bad range"), 7);
    auto ownNoMessage = f.add("OwnBare", echo);
    ownNoMessage->validation_ = ToolValidation::invalid();

    // Unexpected parameters are listed first, then the declared ones: for
    // {"path":1,"extra":true,"mode":"x"} the issues come as extra, path, mode. One issue gives
    // "issue:", several give "issues:". An unknown tool or unreadable arguments yield no result,
    // since dispatch reports those.
    struct Case {
        const char* tool;
        const char* args;
        const char* expected; // "" = may proceed
    } cases[] = {
        {"Files", R"({"path":"a","mode":"r","opts":{"depth":2},"tags":["x",null]})", ""},
        {"Files", R"({})", R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issue:\nThe required parameter `path` is missing"})"},
        {"Files", R"({"path":1,"extra":true,"mode":"x"})",
         R"j({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issues:\nAn unexpected parameter `extra` was provided\nThe parameter `path` type is expected as `string` but provided as `integer`\nThe parameter `mode` must be one of `r`, `w` (provided `x`)"})j"},
        {"Files", R"({"path":"a","opts":"deep"})",
         R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issue:\nThe parameter `opts` type is expected as `object` but provided as `string`"})"},
        {"Files", R"({"path":"a","opts":{"depth":1.5}})",
         R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issue:\nThe parameter `opts.depth` type is expected as `integer` but provided as `number`"})"},
        {"Files", R"({"path":"a","opts":{}})",
         R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issue:\nThe required parameter `opts.depth` is missing"})"},
        {"Files", R"({"path":"a","tags":[],"pair":[1]})",
         R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issues:\nThe parameter `tags` must contain at least 1 item\nThe parameter `pair` must contain at least 2 items"})"},
        {"Files", R"({"path":"a","tags":["a",true,"c"]})",
         R"({"ok":false,"error":"InputValidationError","message":"Files failed due to the following issues:\nThe parameter `tags` must contain at most 2 items\nThe parameter `tags[1]` type is expected as `string | null` but provided as `boolean`"})"},
        {"mcp__srv__do", R"({"path":1})", ""},
        {"Own", "{}", R"({"ok":false,"error":"","errorCode":7,"message":"bad range"})"},
        {"OwnBare", "{}", R"({"ok":false,"error":"","message":"validateInput failed"})"},
        {"Nope", "{}", ""},
        {"Files", "{bad", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto r = runTask(f.registry.validateInputAsResult(c.args, c.tool));
        // No result becomes a null QString, which compares equal to the "" that stands for "may
        // proceed".
        EXPECT_EQ(r ? toJsonText(r->result) : QString(), c.expected);
    }
    // With no parameter name at the root, an element is called by its index `[0]`, a list as a
    // whole `array` and a single value `value`.
    EXPECT_EQ(toolSchemaIssues(Json::array({1}), Json{{"type", "array"}, {"items", {{"type", "string"}}}}),
              QStringList{"The parameter `[0]` type is expected as `string` but provided as `integer`"});
    EXPECT_EQ(toolSchemaIssues(Json::array(), Json{{"minItems", 1}}), QStringList{"The parameter `array` must contain at least 1 item"});
    // 1e300 has no fractional part, so it counts as an integer and fails only the maximum. Casting
    // it to a 64-bit integer first would be undefined.
    EXPECT_EQ(toolSchemaIssues(Json(1e300), Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}}),
              QStringList{"The parameter `value` must be at most 1000 (provided `1e+300`)"});
    EXPECT_EQ(toolSchemaIssues(Json("a"), Json{{"type", "number"}}),
              QStringList{"The parameter `value` type is expected as `number` but provided as `string`"});
}

// The checker and the reference validator must agree on what they accept, for every keyword
// the checker claims to understand.
TEST(ToolRegistry, SchemaCheckerAgreesWithReferenceValidator)
{
    // Each entry is a pair of schema and value. The huge numbers guard the range check:
    // 18446744073709551615 read as a signed 64-bit number would be -1 and wrongly pass
    // "maximum":1000. Keywords also meet values of other types, such as "minItems" on a string,
    // where they must not apply.
    const Json cases = parseJson(QByteArray(R"([
        [{"type":"string"}, "a"], [{"type":"string"}, 1], [{"type":"string"}, null],
        [{"type":"number"}, 1.5], [{"type":"number"}, 2], [{"type":"number"}, "2"],
        [{"type":"integer"}, 3], [{"type":"integer"}, 3.0], [{"type":"integer"}, 3.5], [{"type":"integer"}, true],
        [{"type":"boolean"}, false], [{"type":"boolean"}, 0],
        [{"type":"null"}, null], [{"type":"null"}, 0],
        [{"type":"array"}, []], [{"type":"array"}, {}], [{"type":"object"}, {}], [{"type":"object"}, []],
        [{"type":["string","integer"]}, 4], [{"type":["string","integer"]}, 4.2], [{"type":["null","boolean"]}, null],
        [{"enum":["a","b"]}, "a"], [{"enum":["a","b"]}, "c"], [{"enum":[1,2]}, 2.0], [{"enum":[{"k":1}]}, {"k":1}],
        [{"enum":[[1,2]]}, [2,1]], [{"type":"string","enum":["a"]}, 5],
        [{"type":"object","required":["a","b"]}, {"a":1}], [{"type":"object","required":["a"]}, {"a":null}],
        [{"required":["a"]}, "not an object"],
        [{"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false}, {"a":"x"}],
        [{"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false}, {"a":"x","b":1}],
        [{"type":"object","properties":{"a":{"type":"string"}}}, {"a":"x","b":1}],
        [{"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"integer"}}}}}, {"a":{"b":"no"}}],
        [{"type":"object","properties":{"a":{"type":"object","properties":{"b":{"type":"integer"}}}}}, {"a":{"b":7}}],
        [{"type":"integer","minimum":1,"maximum":5}, 1], [{"type":"integer","minimum":1,"maximum":5}, 5],
        [{"type":"integer","minimum":1,"maximum":5}, 0], [{"type":"integer","minimum":1,"maximum":5}, 6],
        [{"type":"integer","maximum":1000}, 1e300], [{"type":"integer","maximum":1000}, 9223372036854775807],
        [{"type":"integer","minimum":0}, -9223372036854775808], [{"type":"integer","maximum":1000}, 18446744073709551615],
        [{"type":"number","minimum":0,"maximum":0.5}, 0.25], [{"type":"number","minimum":0,"maximum":0.5}, 0.75],
        [{"minimum":3}, "a string has no range"],
        [{"type":"array","minItems":2}, [1]], [{"type":"array","minItems":2}, [1,2]],
        [{"type":"array","maxItems":1}, [1,2]], [{"type":"array","maxItems":1}, []],
        [{"type":"array","items":{"type":"integer"}}, [1,2,3]], [{"type":"array","items":{"type":"integer"}}, [1,"2"]],
        [{"type":"array","items":{"type":"object","required":["id"]}}, [{"id":1},{}]],
        [{"minItems":1}, "string is not a list"], [{}, {"anything":[1,{"x":null}]}],
        [{"type":"object","properties":{"list":{"type":"array","items":{"enum":["x","y"]}}},"required":["list"]}, {"list":["x","z"]}],
        [{"type":"object","properties":{"list":{"type":"array","items":{"enum":["x","y"]}}},"required":["list"]}, {"list":["y"]}]
    ])"));

    // Reads all of stdin before parsing and answers with one array of booleans in the order of the
    // cases. Strict mode is off because some schemas here, such as {"minimum":3}, name no type.
    const QString script = QStringLiteral(
        "const Ajv = require('ajv'); const ajv = new Ajv({strict: false});"
        "let input = ''; process.stdin.on('data', d => input += d);"
        "process.stdin.on('end', () => {"
        "  const out = JSON.parse(input).map(([schema, value]) => ajv.validate(schema, value));"
        "  process.stdout.write(JSON.stringify(out)); });");
    QProcess node;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A script given with -e has no folder of its own to find packages from, so the path to ajv is
    // passed in the environment.
    env.insert("NODE_PATH", (tallisk::test::npmDir() + QStringLiteral("/node_modules")));
    node.setProcessEnvironment(env);
    node.start("node", {"-e", script});
    ASSERT_TRUE(node.waitForStarted());
    node.write(toJsonBytes(cases));
    // The script starts its work at the end of its input. With the channel left open, node would
    // keep waiting until the 30 second limit fails the test.
    node.closeWriteChannel();
    ASSERT_TRUE(node.waitForFinished(30000));
    ASSERT_EQ(node.exitCode(), 0) << node.readAllStandardError().toStdString();
    const Json reference = parseJson(node.readAllStandardOutput());
    // Checked before the loop, which indexes both arrays with the same i.
    ASSERT_EQ(reference.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const QStringList issues = toolSchemaIssues(cases[i][1], cases[i][0]);
        // Only the verdicts are compared: no issues must mean valid. The wording of the issues is
        // covered by the validation test.
        EXPECT_EQ(issues.isEmpty(), reference[i].get<bool>())
            << toJsonText(cases[i]).toStdString() << " issues: " << issues.join(" / ").toStdString();
    }
}

TEST(ToolRegistry, PermissionCheckThatThrowsDenies)
{
    Fixture f;
    auto t = f.add("Guarded", echo);
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(f.registry.checkPermissions("{}", "Guarded")));
    t->permissionThrows_ = true;
    // The exception does not escape and does not allow the call: a check that cannot be completed
    // counts as a denial, with the reason in its message.
    const PermissionDecision d = f.registry.checkPermissions("{}", "Guarded");
    ASSERT_TRUE(std::holds_alternative<PermissionDeny>(d));
    EXPECT_EQ(std::get<PermissionDeny>(d).message, "Permission check of Guarded failed: rule store unavailable");
    // Calls the registry cannot judge are left to dispatch, which reports them.
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(f.registry.checkPermissions("{}", "Nope")));
    EXPECT_TRUE(std::holds_alternative<PermissionAllow>(f.registry.checkPermissions("[", "Guarded")));
}

// Reports what the call sees about itself. "turn" tells whether dispatch was given a turn signal,
// while "aborted" is read from the call's own signal.
Task<ToolOutcome> reportCallValues(Json input)
{
    const int waitMs = int(input.value("wait", 0));
    // Values are read after the wait, when another call may have run in between. Reading them
    // before it would miss values that get mixed up on resuming.
    co_await sleepFor(waitMs);
    Json seen{{"id", currentToolUseId().value_or("-")},
              {"agent", currentToolAgentId().value_or("-")},
              {"approved", currentToolUserApproved()},
              {"bypass", currentToolBypassApproved()},
              {"aborted", currentToolCallAbortSignal() && currentToolCallAbortSignal()->isAborted()},
              {"turn", currentToolAbortSignal() != nullptr}};
    co_return ToolOutcome::fromData(std::move(seen));
}

// The slow call starts first and waits 60 ms, the fast one 5 ms, so both are open at once and end
// in the opposite order.
TEST(ToolRegistry, OverlappingCallsSeeTheirOwnValues)
{
    Fixture f;
    auto tool = f.add("Probe", reportCallValues);
    DispatchOptions slowOptions;
    slowOptions.agentId = "task-1";
    slowOptions.userApproved = true;
    // A provider that throws must count as no bypass: the slow call still succeeds and reports
    // "bypass":false.
    slowOptions.bypassApprovalProvider = std::function<bool()>([]() -> bool { throw std::runtime_error("x"); });
    DispatchOptions fastOptions;
    fastOptions.bypassApprovalProvider = std::function<bool()>([] { return true; });
    auto turn = std::make_shared<AbortSignal>();

    auto slow = f.registry.dispatch(turn, R"({"wait":60})", "Probe", "slow", slowOptions);
    auto fast = f.registry.dispatch(nullptr, R"({"wait":5})", "Probe", "fast", fastOptions);
    // Both calls are suspended here, and neither may leave its id behind in the code that started
    // them.
    EXPECT_EQ(currentToolUseId(), std::nullopt);
    EXPECT_EQ(toJsonText(runTask(std::move(fast)).result),
              R"({"ok":true,"data":{"id":"fast","agent":"-","approved":false,"bypass":true,"aborted":false,"turn":false}})");
    EXPECT_EQ(toJsonText(runTask(std::move(slow)).result),
              R"({"ok":true,"data":{"id":"slow","agent":"task-1","approved":true,"bypass":false,"aborted":false,"turn":true}})");
    // Each call was finished once, in order of completion, with its own id current.
    EXPECT_EQ(tool->finished_, (QStringList{"fast/fast", "slow/slow"}));
}

// Aborting only sets a signal the tool can look at. The body still returns its data, so the tests
// read "aborted" from an ordinary successful result.
TEST(ToolRegistry, CancellationReachesTheCall)
{
    Fixture f;
    f.add("Probe", reportCallValues);

    // Cancelled before it registers: starts aborted.
    EXPECT_FALSE(cancelToolCall("early"));
    auto early = runTask(f.registry.dispatch(nullptr, "{}", "Probe", "early"));
    EXPECT_TRUE(early.result["data"]["aborted"].get<bool>());
    // The remembered id was consumed by that call.
    auto again = runTask(f.registry.dispatch(nullptr, "{}", "Probe", "early"));
    // Without this use-once rule, a later call with the same id would start out aborted.
    EXPECT_FALSE(again.result["data"]["aborted"].get<bool>());

    auto running = f.registry.dispatch(nullptr, R"({"wait":40})", "Probe", "running");
    // True means a running call was found, so dispatch must have registered it before handing back
    // the task, even though runTask has not been called yet.
    EXPECT_TRUE(cancelToolCall("running"));
    EXPECT_TRUE(runTask(std::move(running)).result["data"]["aborted"].get<bool>());

    auto turn = std::make_shared<AbortSignal>();
    auto inTurn = f.registry.dispatch(turn, R"({"wait":40})", "Probe", "in-turn");
    // No id is cancelled here: the abort of the turn has to reach the call's own signal.
    turn->abort();
    EXPECT_TRUE(runTask(std::move(inTurn)).result["data"]["aborted"].get<bool>());

    // After the call finished the id is remembered until a call with it appears.
    EXPECT_FALSE(cancelToolCall("running"));
    EXPECT_TRUE(runTask(f.registry.dispatch(nullptr, "{}", "Probe", "running")).result["data"]["aborted"].get<bool>());
}

TEST(ToolRegistry, EarlyCancelsForCallsThatNeverStartAreBounded)
{
    Fixture f;
    f.add("Probe", reportCallValues);
    for (int i = 0; i < 5000; ++i)
        cancelToolCall(QStringLiteral("never-%1").arg(i));
    // 5000 ids are cancelled without a call to use them up, and at most 256 may be kept, so memory
    // does not grow with stray cancels.
    EXPECT_LE(pendingEarlyCancelCount(), 256);
    // The newest is still honoured; the oldest was let go.
    EXPECT_TRUE(runTask(f.registry.dispatch(nullptr, "{}", "Probe", "never-4999")).result["data"]["aborted"].get<bool>());
    EXPECT_FALSE(runTask(f.registry.dispatch(nullptr, "{}", "Probe", "never-0")).result["data"]["aborted"].get<bool>());
}

TEST(ToolRegistry, RegistrationVisibilityAndClassification)
{
    Fixture f;
    CapabilityContext nowhere{"nowhere", {}};
    // Skipping is silent: no exception is thrown, and the lookup below simply finds nothing.
    f.registry.registerTool(std::make_shared<FakeTool>("Hidden", echo), &nowhere);
    EXPECT_EQ(f.registry.lookup("Hidden"), nullptr);
    f.add("Bash", echo)->readOnly_ = false;
    EXPECT_THROW(f.add("Bash", echo), std::logic_error);
    f.add("Plan", echo)->headlessHidden_ = true;
    f.add("mcp__a__x", echo);
    f.add("mcp__a__y", echo);
    f.add("mcp__b__x", echo);

    // Joins the visible names in registration order, so each expectation checks both which tools
    // remain and their order.
    auto visible = [&](QSet<QString> denied, bool headless) {
        ToolFilterContext ctx{std::move(denied), {headless, Json::object()}};
        QStringList names;
        for (const auto& t : f.registry.visibleTools(ctx))
            names << t->name();
        return names.join(',');
    };
    EXPECT_EQ(visible({}, false), "Bash,Plan,mcp__a__x,mcp__a__y,mcp__b__x");
    EXPECT_EQ(visible({}, true), "Bash,mcp__a__x,mcp__a__y,mcp__b__x");
    // A bare server entry hides all tools of that server, as does "mcp__a__*" below, while a full
    // tool name hides that one alone and "*" hides everything.
    EXPECT_EQ(visible({"mcp__a"}, false), "Bash,Plan,mcp__b__x");
    EXPECT_EQ(visible({"mcp__a__*"}, false), "Bash,Plan,mcp__b__x");
    EXPECT_EQ(visible({"mcp__a__x", "Bash"}, false), "Plan,mcp__a__y,mcp__b__x");
    EXPECT_EQ(visible({"*"}, false), "");

    using P = std::pair<bool, bool>;
    EXPECT_EQ(f.registry.classify("", "Plan"), P(true, false));
    // The alias "bash" reaches Bash, whose readOnly_ is false, so it is not concurrency-safe;
    // "destroy":true makes it destructive. Plan with empty arguments gives the reverse, (true,
    // false).
    EXPECT_EQ(f.registry.classify(R"({"destroy":true})", "bash"), P(false, true));
    // Arguments that are not an object cannot be judged, so even the read-only Plan loses its
    // concurrency-safe mark.
    EXPECT_EQ(f.registry.classify("[1]", "Plan"), P(false, false));
    EXPECT_EQ(f.registry.classify("{}", "Nope"), P(false, false));
}

TEST(ToolContract, DefaultsAndDerivedTexts)
{
    FakeTool t("Grep", echo);
    EXPECT_EQ(toJsonText(t.toDeferredStubSchema()),
              QString::fromUtf8(R"({"type":"function","function":{"name":"Grep","description":"Deferred tool — call ToolSearch to load its full definition.","parameters":{"type":"object","properties":{},"additionalProperties":false}}})"));
    t.hint_ = "search file contents";
    // With a hint set, the stub's description carries it and ends in a sentence of its own;
    // without one it is the shorter text checked above.
    EXPECT_EQ(t.toDeferredStubSchema()["function"]["description"],
              "Deferred tool — search file contents. Call ToolSearch to load its full definition.");
    EXPECT_EQ(toJsonText(t.toOpenAiSchema()),
              R"({"type":"function","function":{"name":"Grep","description":"test tool","parameters":{"type":"object"}}})");

    EXPECT_EQ(t.buildPermissionTitle(Json::object()), "Grep");
    // An empty display name is treated like a missing one, so the title falls back to "Grep"
    // instead of being blank.
    t.facing_ = "";
    EXPECT_EQ(t.buildPermissionTitle(Json::object()), "Grep");
    t.facing_ = "Search";
    t.rendered_ = "pattern: foo";
    EXPECT_EQ(t.buildPermissionTitle(Json::object()), "Search (pattern: foo)");

    // The qualified call goes past FakeTool's override to the base class, whose default neither
    // allows nor denies but passes the question on.
    EXPECT_TRUE(std::holds_alternative<PermissionPassthrough>(t.AiTool::checkPermissions(Json::object())));
    EXPECT_EQ(std::get<PermissionPassthrough>(t.AiTool::checkPermissions(Json::object())).message, "This action needs your confirmation.");

    DataTool data;
    EXPECT_EQ(data.toAutoClassifierInput(Json::object()), std::nullopt);
    // Called directly, without the registry: execute runs validateInput itself and throws on a
    // refusal before executeData, so the counter stays 0.
    EXPECT_THROW(runTask(data.execute(Json::object())), ToolArgumentError);
    EXPECT_EQ(data.executed, 0);
    // what() carries the type's name as a prefix, while the dispatch result for the same kind of
    // error shows only the bare message.
    EXPECT_STREQ(ToolArgumentError("x").what(), "ToolArgumentError: x");
}

// Case does not matter, and the name as a whole decides: "read_mcp_resource" is filed under "mcp"
// although it begins with "read".
TEST(ToolRegistry, DiagnosticPhases)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Read", "read"}, {"grep", "read"}, {"session_search_tool", "read"}, {"Edit", "write"}, {"bash", "bash"},
        {"PowerShell", "bash"}, {"Agent", "agent"}, {"taskstop", "task"}, {"read_mcp_resource", "mcp"},
        {"mcp__srv__tool", "mcp"}, {"Skill", "other"},
    };
    for (const auto& [name, phase] : cases)
        EXPECT_EQ(diagnosticToolPhase(name), phase) << name;
}

// Writes what dispatch reports as lines of a log.
class RecordingSink : public ToolDiagnosticsSink {
public:
    class Op : public Operation {
    public:
        // Holds a plain pointer to the sink's log, so the sink must outlive the operations it
        // starts.
        Op(QStringList* log, QString name) : log_(log), name_(std::move(name)) {}
        void finish(const QString& outcome, const Json& fields, std::exception_ptr error) noexcept override
        {
            *log_ << QStringLiteral("end %1 %2 %3%4").arg(name_, outcome, toJsonText(fields),
                                                          error ? QStringLiteral(" error") : QString());
        }

    private:
        QStringList* log_;
        QString name_;
    };
    // Keeps only the event and its reason, so other fields may change without breaking the
    // expected logs.
    void record(const QString& event, const Json& fields) noexcept override
    {
        log << QStringLiteral("%1 %2").arg(event, fields.value("reason", std::string()).c_str());
    }
    std::unique_ptr<Operation> startOperation(const QString& name, const Json& fields) noexcept override
    {
        // fields is const, so reading a key adds nothing to it; both "tool" and "phase" must
        // already be there.
        log << QStringLiteral("start %1 %2 %3").arg(name, textForm(fields["tool"]), textForm(fields["phase"]));
        return std::make_unique<Op>(&log, name);
    }
    // Other types become an empty text, because get<std::string> would throw, and these methods
    // are noexcept, so that would end the process.
    static QString textForm(const Json& v) { return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString(); }
    QStringList log;
};

// A call that reaches its tool logs a start and an end. One stopped earlier, by an unknown name or
// unreadable arguments, logs a single tool.dispatch_failure instead. A returned "ok":false ends as
// a failure that has a result; a thrown one ends with empty fields and the error.
TEST(ToolRegistry, DispatchReportsEachCallToTheInstalledSink)
{
    Fixture f;
    f.add("Read", echo);
    f.add("Fail", returning(Json{{"ok", false}}));
    f.add("Throw", throwing(std::runtime_error("disk full")));
    const struct {
        const char* tool;
        const char* args;
        QStringList log;
    } cases[] = {
        {"Read", "{}", {"start tool.execute Read read", R"(end tool.execute success {"has_result":true,"is_cancelled":false})"}},
        {"Fail", "{}", {"start tool.execute Fail other", R"(end tool.execute failure {"has_result":true,"is_cancelled":false})"}},
        {"Throw", "{}", {"start tool.execute Throw other", "end tool.execute failure {} error"}},
        {"Nope", "{}", {"tool.dispatch_failure unknown_tool"}},
        {"Read", "{bad", {"tool.dispatch_failure invalid_arguments"}},
    };
    auto sink = std::make_shared<RecordingSink>();
    // Installed for the whole process, not for this registry, so it has to be taken out again
    // below or later tests would report to it too.
    setToolDiagnosticsSink(sink);
    for (const auto& c : cases) {
        sink->log.clear();
        runTask(f.registry.dispatch(nullptr, c.args, c.tool, "t"));
        EXPECT_EQ(sink->log, c.log) << c.tool << " " << c.args;
    }
    // Without a sink dispatch records nothing and still answers.
    setToolDiagnosticsSink(nullptr);
    sink->log.clear();
    EXPECT_EQ(runTask(f.registry.dispatch(nullptr, "{}", "Read", "t")).result["ok"], true);
    EXPECT_TRUE(sink->log.isEmpty());
}

} // namespace
