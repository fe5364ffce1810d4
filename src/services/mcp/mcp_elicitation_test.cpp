/*
 * Checks the path of an elicitation from raw params to the answer sent back. Parsing and answer
 * checking are tested as plain functions, with a canned responder in place of the user. The
 * controller tests play the user instead: they start a task, wait until `state()` shows a pending
 * elicitation, then call `submit`, `cancel` or a confirm method and read the task's result. The
 * hook tests do the same with real shell commands, registered under one session id in process-wide
 * state that the fixture sets up and takes down. Short time limits given to the controller let
 * timeouts be seen without long waits.
 */
#include "services/mcp/mcp_elicitation.h"

#include "services/mcp/mcp_json_rpc.h"
#include "tests/support/async_test.h"
#include "utils/failures.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "utils/json_schema.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// Each property covers a different parsing case: a title with spaces around it, a numeric minimum,
// an enum without a type that mixes a number and text, a default with a padded description, and an
// empty schema. Only `name` is required, so `{"name":"Ann"}` is a complete answer.
const Json kForm = Json::parse(R"({"message":"Who are you?","requestedSchema":{"type":"object",
  "properties":{"name":{"type":"string","title":" Name "},"age":{"type":"integer","minimum":0},"level":{"enum":[1,"two"]},
                "ok":{"type":"boolean","default":true,"description":"  agree  "},"blank":{}},
  "required":["name"]}})");

// An empty result means the task did not end in time. For `handle()` the result is therefore an
// optional inside an optional: the outer one says that the task ended, the inner one whether there
// was an answer. `result()` is read only once the task is done.
template <typename T>
std::optional<T> settle(Task<T>& task, int timeoutMs = 5000)
{
    if (!waitUntil([&] { return task.isDone(); }, timeoutMs))
        return std::nullopt;
    return task.result();
}

TEST(McpElicitationRequest, ParsesFormsAndUrlsAndRefusesTheRest)
{
    const McpElicitationRequest form = McpElicitationRequest::fromParams(kForm);
    EXPECT_EQ(form.mode, McpElicitationMode::form);
    const QList<McpElicitationField> fields = mcpElicitationFields(form.requestedSchema);
    ASSERT_EQ(fields.size(), 5);
    // The values follow the member order of the struct: key, title, type, required, description,
    // enumValues, defaultValue. The title " Name " comes out trimmed.
    EXPECT_EQ(fields[0], (McpElicitationField{"name", "Name", McpElicitationFieldType::string, true, {}, {}, {}}));
    EXPECT_EQ(fields[1].type, McpElicitationFieldType::integer);
    EXPECT_EQ(fields[2].type, McpElicitationFieldType::string) << "no type reads as text";
    // Enum values are kept as text, so the number 1 becomes "1".
    EXPECT_EQ(fields[2].enumValues, (QStringList{"1", "two"}));
    EXPECT_EQ(fields[3].description, "agree");
    EXPECT_EQ(fields[3].defaultValue, Json(true));
    // A property without a title is shown under its key.
    EXPECT_EQ(fields[4].title, "blank");

    const McpElicitationRequest url = McpElicitationRequest::fromParams(
        Json{{"message", " Sign in "}, {"mode", "url"}, {"url", " https://example.test/a "}, {"elicitationId", "e1"}});
    EXPECT_EQ(url.message, "Sign in");
    EXPECT_EQ(url.url, "https://example.test/a");
    EXPECT_EQ(url.elicitationId, "e1");

    // The exact message matters, as it shows which check speaks first. The first row lacks a
    // schema as well as a message, yet the message is what gets reported. The rows without a mode
    // are read as forms, which is why they fail on `requestedSchema`.
    const struct {
        Json params;
        const char* error;
    } bad[] = {
        {Json{{"message", "  "}}, "elicitation/create missing message"},
        {Json{{"message", "m"}, {"mode", "url"}}, "elicitation/create (url mode) missing url"},
        {Json{{"message", "m"}, {"mode", "url"}, {"url", "file:///etc/passwd"}}, "elicitation/create (url mode) url must be an http or https address"},
        {Json{{"message", "m"}, {"mode", "url"}, {"url", "javascript:alert(1)"}}, "elicitation/create (url mode) url must be an http or https address"},
        {Json{{"message", "m"}}, "requestedSchema.type must be object"},
        {Json{{"message", "m"}, {"requestedSchema", {{"type", "object"}}}}, "requestedSchema.properties must be an object"},
    };
    for (const auto& b : bad) {
        try {
            McpElicitationRequest::fromParams(b.params);
            ADD_FAILURE() << b.error;
        } catch (const FormatError& e) {
            EXPECT_EQ(e.message(), b.error);
        }
    }
    // "when" is no JSON Schema type. The shape of this form is otherwise right, so it gets as far
    // as compiling the schema and fails with the other exception type.
    EXPECT_THROW(McpElicitationRequest::fromParams(
                     Json{{"message", "m"}, {"requestedSchema", {{"type", "object"}, {"properties", {{"a", {{"type", "when"}}}}}}}}),
                 JsonSchemaError);
    // `value(0)` gives a default field when the list is empty, so a dropped property would fail
    // the comparison instead of reading out of range.
    EXPECT_EQ(mcpElicitationFields(Json{{"properties", {{"n", nullptr}}}}).value(0).title, "n") << "a null property is an empty one";
    EXPECT_THROW(mcpElicitationFields(Json{{"properties", {{"a", {{"title", 3}}}}}}), FormatError);
    EXPECT_THROW(mcpElicitationFields(Json{{"properties", {{"a", 3}}}}), FormatError);
}

TEST(McpElicitationCreate, ChecksTheAnswerBeforeItGoesBack)
{
    // Stands in for the controller: whatever the request is, it gives back the prepared answer.
    // The inner lambda is a coroutine that reads `answer` from its closure, so the closure has to
    // live until the task ends.
    auto answering = [](std::optional<Json> answer) {
        return [answer](McpElicitationRequest, QString) -> Task<std::optional<Json>> { co_return answer; };
    };
    // Turns the outcome into a comparable pair: the error's code and message, or `{0, {}}` when
    // nothing was thrown. Exceptions of another type pass through and fail the test.
    auto code = [&](const Json& params, std::optional<Json> answer) -> std::pair<qint64, QString> {
        try {
            runTask(handleElicitationCreate(params, answering(std::move(answer)), "srv"));
        } catch (const JsonRpcError& e) {
            return {e.code(), e.message()};
        }
        return {0, {}};
    };
    EXPECT_EQ(runTask(handleElicitationCreate(kForm, answering(Json{{"action", "accept"}, {"content", {{"name", "Ann"}, {"age", 3}}}}), "s")),
              (Json{{"action", "accept"}, {"content", {{"name", "Ann"}, {"age", 3}}}}));
    // Two faults in one answer give two issues in one message: the missing `name` belongs to the
    // object itself and is reported at "# (root)", the negative age at "/age".
    EXPECT_EQ(code(kForm, Json{{"action", "accept"}, {"content", {{"age", -1}}}}),
              (std::pair<qint64, QString>{-32602, "elicitation content validation failed: # (root): must have required property "
                                                  "'name', /age: must be >= 0"}));
    EXPECT_EQ(code(kForm, Json{{"action", "accept"}}), (std::pair<qint64, QString>{-32602, "elicitation accept requires content object"}));
    EXPECT_EQ(code(kForm, Json{{"action", "maybe"}}), (std::pair<qint64, QString>{-32602, "elicitation responder returned invalid action"}));
    // No answer at all and an answer object without an action both reach the server as a decline.
    EXPECT_EQ(runTask(handleElicitationCreate(kForm, answering(std::nullopt), "s")), (Json{{"action", "decline"}}));
    EXPECT_EQ(runTask(handleElicitationCreate(kForm, answering(Json::object()), "s")), (Json{{"action", "decline"}}));
    const Json url = {{"message", "m"}, {"mode", "url"}, {"url", "https://example.test"}};
    // A url request has no form to fill in, so content that comes with the accept is dropped.
    EXPECT_EQ(runTask(handleElicitationCreate(url, answering(Json{{"action", "accept"}, {"content", {{"x", 1}}}}), "s")),
              (Json{{"action", "accept"}}));
}

// What a server writes into a form cannot hold a thread: a form of too many fields is refused
// naming the server, and a pattern that backtracks without end fails its value, not the loop.
TEST(McpElicitationCreate, FormsAreBoundedInFieldsAndPatternCost)
{
    // Builds string properties f0, f1 and so on, all with the same pattern. None is required, so
    // an empty object is a valid answer to such a form.
    const auto form = [](int fields, const char* pattern) {
        Json props = Json::object();
        for (int i = 0; i < fields; ++i)
            props["f" + std::to_string(i)] = Json{{"type", "string"}, {"pattern", pattern}};
        return Json{{"message", "m"}, {"requestedSchema", {{"type", "object"}, {"properties", props}}}};
    };
    const auto accepting = [](Json content) {
        return [content](McpElicitationRequest, QString) -> Task<std::optional<Json>> { co_return Json{{"action", "accept"}, {"content", content}}; };
    };
    try {
        // One field over the cap, 101 in all. The empty content would pass the schema, so only the
        // field count can cause the refusal.
        runTask(handleElicitationCreate(form(int(kMcpElicitationMaxFields) + 1, "^a$"), accepting(Json::object()), "wide server"));
        ADD_FAILURE() << "a form over the field cap was shown";
    } catch (const JsonRpcError& e) {
        EXPECT_EQ(e.code(), -32602);
        EXPECT_TRUE(e.message().contains("\"wide server\"")) << e.message().toStdString();
    }

    // The worst case for `^(a+)+$`: the final "!" rules out a match, but a backtracking matcher
    // finds out only after trying the ways to split the 24 letters into groups, 2^23 or about 8.4
    // million per value, and there are 100 values.
    Json content = Json::object();
    for (int i = 0; i < int(kMcpElicitationMaxFields); ++i)
        content["f" + std::to_string(i)] = std::string(24, 'a') + "!";
    const Json costly = form(int(kMcpElicitationMaxFields), "^(a+)+$");
    QElapsedTimer clock;
    clock.start();
    // Called directly, without the task around it, so that the clock measures the check alone.
    const QList<JsonSchemaIssue> issues = mcpElicitationIssues(costly["requestedSchema"], content);
    EXPECT_LT(clock.elapsed(), 1000);
    // One issue per field, even though the time budget covers the whole check: a value that was
    // not fully checked must count as failed, not as valid.
    ASSERT_EQ(issues.size(), kMcpElicitationMaxFields);
    // Gathers the distinct reasons. At least one value has to report the step limit; the reasons
    // of the others are left open.
    QSet<QString> reasons;
    for (const JsonSchemaIssue& i : issues)
        reasons << QString::fromStdString(i.params.value("reason", ""));
    EXPECT_TRUE(reasons.contains("too_costly")) << reasons.values().join(",").toStdString();
    // This form has exactly the permitted number of fields, so it gets past the cap and is refused
    // for the cost of its patterns.
    try {
        runTask(handleElicitationCreate(costly, accepting(content), "slow server"));
        ADD_FAILURE() << "a value that could not be checked went back";
    } catch (const JsonRpcError& e) {
        EXPECT_TRUE(e.message().contains("too costly")) << e.message().left(300).toStdString();
    }
    // An ordinary pattern still passes and fails as written.
    const Json plain = form(2, "^[a-z]+$");
    EXPECT_TRUE(mcpElicitationIssues(plain["requestedSchema"], Json{{"f0", "abc"}, {"f1", "xyz"}}).isEmpty());
    EXPECT_EQ(mcpElicitationIssues(plain["requestedSchema"], Json{{"f0", "abc"}, {"f1", "X"}}).size(), 1);
}

TEST(McpElicitationController, FormsAreAnsweredByTheUserOrEndedByTime)
{
    // Form limit first, then url limit. The 150 ms are what ends the unanswered form in the last
    // part of this test.
    McpElicitationController c(150ms, 300ms);
    auto first = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    const McpPendingElicitationPtr shown = c.state();
    EXPECT_EQ(shown->serverName, "srv");
    EXPECT_EQ(shown->fields.size(), 5);
    EXPECT_FALSE(shown->url);

    // Another server's request waits for the form being filled in, never replaces it; a burst
    // from one server is cut short past its limit.
    auto second = c.handle(McpElicitationRequest::fromParams(kForm), "other");
    std::vector<Task<std::optional<Json>>> burst;
    // Seven requests from one server against a limit of four, so three are cut short.
    for (int i = 0; i < McpElicitationController::kMaxRequestsPerServer + 3; ++i)
        burst.push_back(c.handle(McpElicitationRequest::fromParams(kForm), "flood"));
    int cutShort = 0;
    // Counted without waiting first: the surplus requests must already be answered when `handle()`
    // returns, while the other four are still under way.
    for (auto& t : burst)
        cutShort += t.isDone() ? 1 : 0;
    EXPECT_EQ(cutShort, 3);
    EXPECT_FALSE(first.isDone());
    // Compares the pointers, not the contents: the waiting requests must not have caused even an
    // equal copy to be published.
    EXPECT_EQ(c.state(), shown);
    c.submit(Json{{"name", "Ann"}});
    EXPECT_EQ(settle(first), std::optional<std::optional<Json>>(Json{{"action", "accept"}, {"content", {{"name", "Ann"}}}}));
    // `shown` keeps the first state object alive, so its address cannot be reused and a different
    // pointer really means a different form.
    ASSERT_TRUE(waitUntil([&] { return c.state() && c.state() != shown; }));
    EXPECT_EQ(c.state()->serverName, "other");
    c.submit(Json{{"name", "Bo"}});
    EXPECT_EQ(settle(second), std::optional<std::optional<Json>>(Json{{"action", "accept"}, {"content", {{"name", "Bo"}}}}));
    // Works off the burst one task at a time. A task may also have ended already, as the three
    // surplus ones have, hence the second half of the condition. Only the fact that each one ends
    // is checked, not its answer.
    for (auto& t : burst) {
        ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr || t.isDone(); }, 3000));
        c.cancel();
        EXPECT_TRUE(settle(t).has_value());
    }
    EXPECT_EQ(c.state(), nullptr);

    QElapsedTimer clock;
    clock.start();
    auto ignored = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    EXPECT_EQ(settle(ignored, 3000), std::optional<std::optional<Json>>(Json{{"action", "cancel"}})) << "the time limit cancels";
    // A little under the 150 ms limit, because Qt's coarse timers may be off by 5 percent, here
    // 7.5 ms.
    EXPECT_GE(clock.elapsed(), 140);
    EXPECT_EQ(c.state(), nullptr);
}

TEST(McpElicitationController, UrlRequestsAndServerCompletion)
{
    McpElicitationController c(1000ms, 2000ms);
    const auto request = McpElicitationRequest::fromParams(
        Json{{"message", "m"}, {"mode", "url"}, {"url", "https://example.test/go"}, {"elicitationId", "e1"}});
    auto opened = c.handle(request, "srv");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    // For a request made through `handle()`, opening the page is already the answer. In
    // `waitUrlCompletion()` it only marks the state as opened.
    c.confirmUrlOpened();
    EXPECT_EQ(settle(opened), std::optional<std::optional<Json>>(Json{{"action", "accept"}})) << "opening the page accepts";

    auto completed = c.handle(request, "srv");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    c.completeByElicitationId("another server", "e1");
    c.completeByElicitationId("srv", "e2");
    // Checking that nothing happens takes the full 200 ms, which stays well below the url limit of
    // 2000 ms, so a timeout cannot be mistaken for a wrong match.
    EXPECT_FALSE(waitUntil([&] { return completed.isDone(); }, 200)) << "only the asking server, for its own id";
    c.completeByElicitationId("srv", "e1");
    // The outer optional is set and the inner one empty: the task ended, but without an answer.
    // `handleElicitationCreate` turns that into a decline.
    EXPECT_EQ(settle(completed), std::optional<std::optional<Json>>(std::optional<Json>())) << "answered decline by the entry point";
}

TEST(McpElicitationController, ToolWaitsForUrlElicitations)
{
    McpElicitationController c(1000ms, 2000ms);
    auto wait = c.waitUrlCompletion("srv", "Open it", "https://example.test/step", QString("e9"));
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    EXPECT_FALSE(c.state()->opened);
    c.confirmUrlOpened();
    // The state is read again after the call, since the published object is const and a change
    // arrives as a new copy.
    EXPECT_TRUE(c.state()->opened);
    c.confirmUrlCompleted();
    EXPECT_EQ(settle(wait), std::optional<QString>("accept"));

    auto byServer = c.waitUrlCompletion("srv", "Open it", "https://example.test/step", QString("e10"));
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    c.completeByElicitationId("srv", "e10");
    // The same server notice that leaves `handle()` without an answer counts as "accept" for a
    // waiting tool.
    EXPECT_EQ(settle(byServer), std::optional<QString>("accept"));

    auto skipped = c.waitUrlCompletion("srv", "Open it", "https://example.test/step");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    c.cancel();
    EXPECT_EQ(settle(skipped), std::optional<QString>("cancel"));

    auto earlier = c.waitUrlCompletion("srv", "Open it", "https://example.test/a");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    auto newer = c.waitUrlCompletion("srv", "Open it", "https://example.test/b");
    EXPECT_FALSE(waitUntil([&] { return earlier.isDone(); }, 100)) << "a later wait does not end the one shown";
    c.cancel();
    EXPECT_EQ(settle(earlier), std::optional<QString>("cancel"));
    // The second wait is shown only after the first has ended; its address tells the two apart.
    ASSERT_TRUE(waitUntil([&] { return c.state() && c.state()->url == QString("https://example.test/b"); }));
    // Nobody answers this one, so the url limit of 2000 ms ends it, within the 4000 ms allowed
    // here.
    EXPECT_EQ(settle(newer, 4000), std::optional<QString>("cancel")) << "the time limit ends a wait";

    // The app opens web pages only.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "tallisk://open", "https://", "not a url"}) {
        auto refused = c.waitUrlCompletion("srv", "Open it", url);
        EXPECT_EQ(settle(refused), std::optional<QString>("decline")) << url;
        EXPECT_EQ(c.state(), nullptr) << url;
    }
}

TEST(McpElicitationController, DisposeAnswersWhatIsPending)
{
    // Held by pointer so that the controller can be destroyed before the task's result is read.
    auto c = std::make_unique<McpElicitationController>();
    auto pending = c->handle(McpElicitationRequest::fromParams(kForm), "srv");
    ASSERT_TRUE(waitUntil([&] { return c->state() != nullptr; }));
    c->dispose();
    c.reset();
    // The task outlives the controller: whoever awaits it still gets a cancel instead of hanging.
    EXPECT_EQ(settle(pending), std::optional<std::optional<Json>>(Json{{"action", "cancel"}}));
}

// Real command hooks that print a prepared answer.
struct HookedTest : ::testing::Test {
    // The dispatcher and the transcript path are process-wide, so the destructor has to undo both,
    // or later tests would run with these hooks.
    HookedTest()
    {
        HookDispatcher::Callbacks cb;
        // Only command hooks get an executor; other types get null. The static one is shared by
        // all tests of this fixture.
        cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
            static const auto command = std::make_shared<const CommandHookExecutor>();
            return config.type() == HookType::command ? command : nullptr;
        };
        setCurrentHookDispatcher(std::make_shared<const HookDispatcher>(std::move(cb)));
        registerSessionTranscriptPath(sid, dir.filePath("transcript.jsonl"));
    }
    // Runs before the members are destroyed, so the hooks are unregistered while the files they
    // name still exist in `dir`.
    ~HookedTest() override
    {
        globalHookRegistry().removeUserHooks(sid);
        evictSessionTranscriptPath(sid);
        setCurrentHookDispatcher(nullptr);
    }
    // The hook of that event prints `output` and records its input.
    void hook(const char* event, const Json& output)
    {
        // The answer goes through a file, so its JSON needs no quoting inside the shell command.
        const QString answer = dir.filePath(QString(event) + ".out");
        QFile f(answer);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(toJsonBytes(output));
        // Closing writes out buffered bytes before the hook can read the file.
        f.close();
        // The first `cat` stores the hook's whole input for `inputOf()`, the second prints the
        // prepared answer.
        const QString command = "cat > '" + dir.filePath(QString(event) + ".in") + "'; cat '" + answer + "'";
        // The matcher is compared with the server name, so the tests below ask as "srv". Assigning
        // by event replaces an earlier hook of that event and keeps those of other events.
        hooks[event] = Json::array({Json{{"matcher", "srv"}, {"hooks", Json::array({Json{{"type", "command"}, {"command", command.toStdString()}}})}}});
        globalHookRegistry().updateUserHooks(sid, hooksSettingsFromJson(hooks));
    }
    // Null when the file cannot be opened, for example because the hook has not run.
    Json inputOf(const char* event)
    {
        QFile f(dir.filePath(QString(event) + ".in"));
        return f.open(QIODevice::ReadOnly) ? parseJson(f.readAll()) : Json();
    }

    QTemporaryDir dir;
    QString sid = QStringLiteral("conv-elicitation");
    Json hooks = Json::object();
};

// Wraps the fields in the envelope that hook output uses, with the event's name inside. `fields`
// is taken by value, so the caller's object stays as it was.
Json specific(const char* event, Json fields)
{
    fields["hookEventName"] = event;
    return Json{{"hookSpecificOutput", fields}};
}

TEST_F(HookedTest, AnElicitationHookAnswersWithoutAskingTheUser)
{
    McpElicitationController c;
    // Started before the hook is registered, so this wait goes to the user and stays pending
    // through the test.
    auto waiting = c.waitUrlCompletion("srv", "pending", "https://example.test/keep");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }));
    const McpPendingElicitationPtr before = c.state();

    hook("Elicitation", specific("Elicitation", Json{{"action", "accept"}, {"content", {{"name", "Hook"}}}}));
    auto answered = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    // The answer arrives while the other elicitation is still shown, so the hook must be asked
    // before the request queues for its turn on screen.
    EXPECT_EQ(settle(answered, 10000), std::optional<std::optional<Json>>(Json{{"action", "accept"}, {"content", {{"name", "Hook"}}}}));
    EXPECT_EQ(c.state(), before) << "the pending elicitation is untouched";
    const Json in = inputOf("Elicitation");
    EXPECT_EQ(in.value("mcp_server_name", ""), "srv");
    EXPECT_EQ(in.value("mode", ""), "form");
    EXPECT_EQ(in.value("session_id", ""), sid.toStdString());
    EXPECT_EQ(in["requested_schema"], kForm["requestedSchema"]);

    hook("Elicitation", specific("Elicitation", Json{{"action", "decline"}, {"reason", "not here"}}));
    auto declined = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    // The hook's reason is not passed on; the answer carries the action alone.
    EXPECT_EQ(settle(declined, 10000), std::optional<std::optional<Json>>(Json{{"action", "decline"}}));
    c.cancel();
    EXPECT_EQ(settle(waiting), std::optional<QString>("cancel"));
}

// A server's requests run its Elicitation hook one at a time, never a process each at once.
TEST_F(HookedTest, AServersElicitationHooksRunOneAtATime)
{
    // Writes the answer file and the settings entry; the command in that entry is replaced below.
    hook("Elicitation", specific("Elicitation", Json{{"action", "decline"}}));
    const QString lock = dir.filePath("running");
    const QString overlap = dir.filePath("overlap");
    // `mkdir` is atomic and fails if the directory exists, which makes it a lock: a second hook
    // running during the 0.2 seconds fails to create it and leaves a line in `overlap`.
    const QString command = "mkdir '" + lock + "' 2>/dev/null || echo x >> '" + overlap + "'; sleep 0.2; rmdir '" + lock + "' 2>/dev/null; cat '" +
                            dir.filePath("Elicitation.out") + "'";
    hooks["Elicitation"][0]["hooks"][0]["command"] = command.toStdString();
    // The registry was given the settings with the first command, so the edited ones must be
    // handed over again.
    globalHookRegistry().updateUserHooks(sid, hooksSettingsFromJson(hooks));
    McpElicitationController c;
    std::vector<Task<std::optional<Json>>> asked;
    // Three requests stay under the limit of four per server, so each one reaches its hook instead
    // of being cancelled at once.
    for (int i = 0; i < 3; ++i)
        asked.push_back(c.handle(McpElicitationRequest::fromParams(kForm), "srv"));
    for (auto& a : asked)
        EXPECT_EQ(settle(a, 20000), std::optional<std::optional<Json>>(Json{{"action", "decline"}}));
    EXPECT_FALSE(QFile::exists(overlap)) << "two hooks of one server ran at once";
}

TEST_F(HookedTest, AResultHookMayChangeTheActionButKeepsTheUsersContent)
{
    // Only the result event has a hook, so the form is still shown to the user first.
    hook("ElicitationResult", specific("ElicitationResult", Json{{"action", "accept"}}));
    McpElicitationController c;
    auto asked = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }, 10000));
    c.cancel();
    // The hook turned the user's cancel into an accept. Neither side gave any content, so none
    // appears.
    EXPECT_EQ(settle(asked, 10000), std::optional<std::optional<Json>>(Json{{"action", "accept"}}));
    // The hook is told the user's own action, not the one it puts in its place.
    EXPECT_EQ(inputOf("ElicitationResult").value("action", ""), "cancel");

    auto submitted = c.handle(McpElicitationRequest::fromParams(kForm), "srv");
    ASSERT_TRUE(waitUntil([&] { return c.state() != nullptr; }, 10000));
    c.submit(Json{{"name", "Mine"}});
    // The hook's output has an action but no content, so the submitted values are kept.
    EXPECT_EQ(settle(submitted, 10000), std::optional<std::optional<Json>>(Json{{"action", "accept"}, {"content", {{"name", "Mine"}}}}));
    EXPECT_EQ(inputOf("ElicitationResult")["content"], (Json{{"name", "Mine"}}));
}

} // namespace
} // namespace tallisk
