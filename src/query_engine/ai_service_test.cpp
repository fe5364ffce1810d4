// Whole turns against the scripted model server: streamed replies, tool calls in pieces, tools
// that overlap, asks, cancellation mid-stream and mid-batch, queued input and model failures.
#include "query_engine/ai_service.h"

#include "query_engine/turn_await.h"
#include "query_engine/vision_pre_analysis.h"

#include "query/command_queue.h"
#include "feature_flags.h"
#include "query_loop.h"
#include "services/compact/compact_summariser.h"
#include "services/compact/compactor.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/state/session_cost_accumulator.h"
#include "tests/support/async_test.h"
#include "tests/support/link_write_scene.h"
#include "tests/support/model_proxy_route.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/test_images.h"
#include "tests/support/tool_guard_hooks.h"
#include "tool_registry.h"
#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/hooks/async_hook_registry.h"
#include "utils/hooks/executors/command_executor.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/outside_loop.h"
#include "tests/support/permission_stand_in_tools.h"
#include "utils/permissions/permission_request.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

// Readable failures for the event logs.
void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

// The third number is the one that the retry case of the stop test raises to 600000 to hold a turn
// in its pause. At 20 a failing reply gets through its retries quickly, so
// ModelFailuresReachTheCallerAfterAnErrorEvent stays short. The first two lie above the 1500 ms
// that the cancellation tests allow, so a turn that ended by a time limit instead of by its cancel
// would still fail there.
const LlmStreamTimings kFast{3000, 3000, 20};

// The model name and key are the same as in the LlmProviderConfig that Harness gives the OpenAI
// client, so both descriptions of the one scripted model agree. Only the protocol and the base URL
// differ between callers.
AiSubModel subModel(AiModelProtocol protocol, const QString& baseUrl)
{
    AiSubModel m;
    m.protocol = protocol;
    m.baseUrl = baseUrl;
    m.model = QStringLiteral("scripted-model");
    m.apiKey = QStringLiteral("sk-test-key-123456");
    return m;
}

// A missing key reads as an empty string, which lets the request checks treat an absent id like an
// empty one. A key that is there but holds null or a number throws a type error instead, and so
// does a value that is no object. Use it where the field is known to be text or absent.
QString field(const Json& v, const char* key)
{
    return QString::fromStdString(v.value(key, std::string()));
}

// Start and end of every tool run, to see what overlapped.
struct RunLog {
    // The order of the lines is the evidence. Two calls that overlap leave "start slow, start
    // fast, end fast, end slow", while calls run one after the other leave start and end side by
    // side. The tools share one log through a shared_ptr with the harness, so a run that outlasts
    // its turn still has somewhere to write.
    QStringList lines;
};

// The required names become a JSON array even when there are none: {"tag"} gives ["tag"], and an
// empty list gives []. TouchTool and NamedTool use the empty form so that an input of {} counts as
// complete for them.
Json objectSchema(Json properties, QStringList required)
{
    Json req = Json::array();
    for (const QString& r : required)
        req.push_back(r);
    return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", req}};
}

// Read-only, so calls of one reply overlap.
class SleepTool final : public DataOnlyAiTool {
public:
    explicit SleepTool(std::shared_ptr<RunLog> log) : log_(std::move(log)) {}
    QString name() const override { return QStringLiteral("Sleep"); }
    QString description() const override { return QStringLiteral("Waits, then answers with its tag."); }
    Json parametersSchema() const override
    {
        // Only the tag is required. A call without "ms" is valid and falls back to a wait of 0 in
        // executeData.
        return objectSchema(Json{{"tag", {{"type", "string"}}}, {"ms", {{"type", "integer"}}}}, {QStringLiteral("tag")});
    }
    bool readOnly() const override { return true; }

protected:
    Task<Json> executeData(Json input) override
    {
        // The input is a by-value parameter, so the coroutine frame owns it across the wait below.
        // The start line is written before the first suspension, and that is why two overlapping
        // calls show both of their starts before either end.
        const QString tag = field(input, "tag");
        log_->lines << QStringLiteral("start ") + tag;
        co_await sleepFor(input.value("ms", 0));
        log_->lines << QStringLiteral("end ") + tag;
        co_return Json{{"tag", tag}};
    }

private:
    std::shared_ptr<RunLog> log_;
};

// Writes a real file; runs alone.
class WriteNoteTool final : public DataOnlyAiTool {
public:
    WriteNoteTool(QString dir, std::shared_ptr<RunLog> log) : dir_(std::move(dir)), log_(std::move(log)) {}
    QString name() const override { return QStringLiteral("WriteNote"); }
    QString description() const override { return QStringLiteral("Writes a note file."); }
    Json parametersSchema() const override
    {
        return objectSchema(Json{{"name", {{"type", "string"}}}, {"text", {{"type", "string"}}}}, {QStringLiteral("name"), QStringLiteral("text")});
    }
    bool readOnly() const override { return false; }

protected:
    Task<Json> executeData(Json input) override
    {
        log_->lines << QStringLiteral("start note");
        QFile f(dir_ + u'/' + field(input, "name"));
        // A failed open throws after "start note" was logged and before "end note", so the log
        // then shows a start with no end. On success the QFile closes itself when the coroutine
        // returns, which puts the text on disk before the test reads the file back.
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the note");
        // The answer counts UTF-8 bytes, not characters. The note "Grüße 🌱 — 你好" from the first
        // test is 13 UTF-16 units long as a QString but 23 bytes here.
        const QByteArray bytes = field(input, "text").toUtf8();
        f.write(bytes);
        log_->lines << QStringLiteral("end note");
        co_return Json{{"bytes", bytes.size()}};
    }

private:
    QString dir_;
    std::shared_ptr<RunLog> log_;
};

// Runs until its gate opens; a cancelled turn leaves it behind.
class GatedTool final : public DataOnlyAiTool {
public:
    explicit GatedTool(std::shared_ptr<RunLog> log) : log_(std::move(log)) {}
    QString name() const override { return QStringLiteral("Wait"); }
    QString description() const override { return QStringLiteral("Waits for a gate."); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    // Not being read-only keeps later calls of the same reply queued behind this one. The batch
    // cancel test depends on it: s1 and s2 must still be waiting when the stop arrives, or their
    // start lines would show up in the log.
    bool readOnly() const override { return false; }
    // The test opens the gate by hand; the tool itself never does. Tests that leave a run waiting
    // complete it afterwards, so that the coroutine can get past its co_await instead of staying
    // suspended.
    Completer<void> gate;

protected:
    Task<Json> executeData(Json) override
    {
        log_->lines << QStringLiteral("start wait");
        co_await gate.future();
        log_->lines << QStringLiteral("end wait");
        co_return Json{{"waited", true}};
    }

private:
    std::shared_ptr<RunLog> log_;
};

// Asks before it runs.
class DeployTool final : public DataOnlyAiTool {
public:
    explicit DeployTool(std::shared_ptr<RunLog> log) : log_(std::move(log)) {}
    QString name() const override { return QStringLiteral("Deploy"); }
    QString description() const override { return QStringLiteral("Deploys."); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return false; }
    // The answer is an ask whatever the input, so this tool runs only after something else decides
    // for it. That makes it the probe for the permission path: with no handler set it must be
    // refused, and with one it must wait for the reply.
    PermissionDecision checkPermissions(const Json&) const override
    {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("Deploy");
        ask.message = QStringLiteral("Deploy the site?");
        return ask;
    }

protected:
    Task<Json> executeData(Json) override
    {
        // There is one line and no start or end pair. toolStarts counts this exact word as a
        // start, and the stop test searches the log for it to show that nothing was deployed after
        // the stop, so changing the text would quietly empty both checks.
        log_->lines << QStringLiteral("deploy");
        co_return Json{{"deployed", true}};
    }

private:
    std::shared_ptr<RunLog> log_;
};

// What a consumer sees, one line per event; streamed pieces of one reply fold into one line.
QString describe(const AgentEvent& e)
{
    // Event kinds without a case here become "other", system messages among them. A test that
    // cares about the text of those reads the event itself through Harness::onEvent, as
    // collectNotices does.
    switch (e.kind()) {
    case AgentEventKind::iterationStart: {
        const auto* s = e.as<AgentIterationStartEvent>();
        // The transition says why a further iteration began and is absent on the first one, so a
        // plain two-round turn reads "iteration 1" and later "iteration 2 NextTurn". Other reasons
        // the tests look for are MaxOutputTokensRecovery and ReactiveCompactRetry.
        return QStringLiteral("iteration %1").arg(s->iteration) + (s->transition ? u' ' + s->transition->name() : QString());
    }
    case AgentEventKind::thinking: return QStringLiteral("thinking");
    case AgentEventKind::textDelta: return QStringLiteral("text");
    case AgentEventKind::reasoningDelta: return QStringLiteral("reasoning");
    case AgentEventKind::assistantMessage: return QStringLiteral("assistant");
    case AgentEventKind::message: return QStringLiteral("message ") + e.as<AgentMessageEvent>()->text;
    case AgentEventKind::toolCall: return QStringLiteral("call ") + e.as<AgentToolCallEvent>()->call.id;
    case AgentEventKind::toolResult: {
        const auto* r = e.as<AgentToolResultEvent>();
        // A result without an "ok" field counts as failed. Success reads "result a ok"; a failure
        // shows its error code or text in the same place, such as "result d2 PermissionDenied" or
        // "result t Invalid JSON arguments".
        return QStringLiteral("result ") + r->toolCallId + u' ' +
               (r->result.value("ok", false) ? QStringLiteral("ok") : field(r->result, "error"));
    }
    // The id is dereferenced without a check, so a tool result message must carry its toolCallId
    // by the time it is announced.
    case AgentEventKind::toolResultMessage: return QStringLiteral("result message ") + *e.as<AgentToolResultMessageEvent>()->message->toolCallId;
    case AgentEventKind::permissionAsk: return QStringLiteral("ask ") + e.as<AgentPermissionAskEvent>()->toolCallId;
    case AgentEventKind::userInput: return QStringLiteral("user input ") + e.as<AgentUserInputEvent>()->message->text;
    case AgentEventKind::error: {
        const auto* err = e.as<AgentErrorEvent>();
        // The error is a variant, and its text is added only when it holds a string. Any other
        // alternative prints as the bare word "error", which is the line the model failure tests
        // look for, while a hook that stops the turn gives "error Execution stopped by ..." with
        // its reason.
        const auto* text = std::get_if<QString>(&err->error);
        return QStringLiteral("error") + (text ? u' ' + *text : QString());
    }
    case AgentEventKind::hookProgress: {
        const auto* p = e.as<AgentHookProgressEvent>();
        // No outcome yet means that the hook is still at work, so one command hook leaves two
        // lines: "hook PostToolUse running" and later "hook PostToolUse success".
        return QStringLiteral("hook ") + p->hookEvent + u' ' + p->outcome.value_or(QStringLiteral("running"));
    }
    default: return QStringLiteral("other");
    }
}

// Builds a turn driver whose model is a scripted local server and whose tools log what they do. A
// test queues replies on the server, calls run to play one user turn to its end, then compares the
// event lines, the tool log, the history and the request bodies. Several runs on one harness
// continue the same conversation, because the history is kept between them.
struct Harness {
    explicit Harness(ModelProtocol protocol, std::function<void(AiServiceOptions&)> tweak = {}, LlmStreamTimings timings = kFast,
                     ModelRoute route = ModelRoute::direct)
    {
        // The proxy has to exist before the endpoint is put together, since the clients below are
        // handed its vendor or OpenAI side. Without one they get null and talk to the scripted
        // server directly.
        if (route == ModelRoute::proxy)
            proxy = std::make_unique<ProxyRoute>(server, timings);
        registry->registerTool(std::make_shared<SleepTool>(log));
        registry->registerTool(std::make_shared<WriteNoteTool>(dir.path(), log));
        // The same object stays in the gated member, so a test can open its gate while the
        // registry holds it as an ordinary tool.
        registry->registerTool(gated);
        registry->registerTool(std::make_shared<DeployTool>(log));

        ChatEndpoint endpoint;
        endpoint.model.id = QStringLiteral("custom:scripted");
        endpoint.model.displayName = QStringLiteral("Scripted");
        // Exactly one of the two clients is set, and the other pointer stays null. The protocol
        // parameter therefore picks the wire format for the whole turn, including a compaction
        // summary that is asked of the same endpoint.
        if (protocol == ModelProtocol::rarudarud)
            endpoint.rarudarud = std::make_shared<RarudarudChatClient>(subModel(AiModelProtocol::rarudarud, server.rarudarudBaseUrl()), nullptr,
                                                                       proxy ? proxy->vendor : nullptr, std::nullopt, std::nullopt, timings);
        else
            endpoint.openAi = std::make_shared<OpenAiClient>(
                LlmProviderConfig{server.openAiBaseUrl(), QStringLiteral("sk-test-key-123456"), QStringLiteral("scripted-model"), 0.7, 4096, {}},
                subModel(AiModelProtocol::openaiCompat, server.openAiBaseUrl()), nullptr, proxy ? proxy->openAi : nullptr, timings);

        AiServiceOptions o;
        // The closure holds a copy of the endpoint and with it a shared reference to the client,
        // so the client lives as long as the service's options do.
        o.endpointProvider = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
        o.toolRegistry = registry;
        // This id has to match the scope's. Hook settings in the tests are registered under
        // "conv-1", and a turn that ran under another id would not find them.
        o.sessionIdProvider = [] { return QStringLiteral("conv-1"); };
        o.userIdProvider = [] { return QString(); };
        o.projectIdProvider = [] { return QString(); };
        o.scope = scope;
        o.systemPromptBuilder = [](QStringList) -> Task<QString> { co_return QStringLiteral("You are a test agent."); };
        // The tweak runs after the defaults are in place, so it can replace them or build on them.
        // loopContext takes o.scope and compactEveryTurnWith takes o.endpointProvider, and both
        // would be empty if this ran earlier.
        if (tweak)
            tweak(o);
        // The options are moved into the service here, so later changes go through what is shared
        // or public: the registry, the scope, the hook registry and the service's
        // permissionRequestHandler.
        service = std::make_unique<AiService>(std::move(o));
    }

    // Adds the prompt to the history, then blocks in an event loop until the turn ends, with a
    // limit of 20000 on the wait. sendMessage extends the history in place, so it is a member that
    // outlives the task. A turn that fails throws out of here.
    QString run(const QString& prompt, std::optional<TurnCancelToken> token = std::nullopt)
    {
        history << std::make_shared<UserMessage>(prompt);
        // Without a token from the test the turn gets a fresh one that nobody cancels.
        const TurnCancelToken turnToken = token.value_or(TurnCancelToken());
        return runTask(service->sendMessage(turnToken, history, true, [this](const AgentEvent& e) { record(e); }), 20000);
    }

    void record(const AgentEvent& e)
    {
        const QString line = describe(e);
        // Only neighbouring text lines fold. How many pieces the server used for a sentence then
        // doesn't matter: "Let me " and "check." give one "text" line, but text after any other
        // event starts a new one.
        if (!(line == u"text" && !events.isEmpty() && events.last() == u"text"))
            events << line;
        // The callback hears the unfolded events, one call for each streamed piece, and it runs
        // after the line was recorded. A test that starts a timer on text may therefore start more
        // than one.
        if (onEvent)
            onEvent(e);
    }

    // The tool results and calls that went out in request n, in wire order, as "call <id>" and
    // "result <id>".
    QStringList toolTraffic(int n, ModelProtocol protocol) const
    {
        // Requests count from 0 over the life of the harness, so n = 1 is the second request sent,
        // whether it came from the same turn or from the next. The request must exist; at() does
        // not tolerate an index past the end.
        const Json body = parseJson(server.requests().at(n).body);
        QStringList out;
        for (const Json& m : body["messages"]) {
            // On the OpenAI wire the calls sit in the tool_calls array of an assistant message,
            // and each result is a message of its own with the role "tool". The other protocol
            // puts both into content blocks, hence the two readings that yield the same lines.
            if (protocol == ModelProtocol::openai) {
                if (m.contains("tool_calls"))
                    for (const Json& c : m["tool_calls"])
                        out << QStringLiteral("call ") + field(c, "id");
                if (m.value("role", std::string()) == "tool")
                    out << QStringLiteral("result ") + field(m, "tool_call_id");
                continue;
            }
            // Content given as a plain string holds neither calls nor results, so such a message
            // is skipped before its blocks are walked.
            if (!m["content"].is_array())
                continue;
            for (const Json& b : m["content"]) {
                if (b.value("type", std::string()) == "tool_use")
                    out << QStringLiteral("call ") + field(b, "id");
                if (b.value("type", std::string()) == "tool_result")
                    out << QStringLiteral("result ") + field(b, "tool_use_id");
            }
        }
        return out;
    }

    // This is the raw JSON body. Quotes and line breaks inside a message appear escaped, so search
    // for fragments without them. The first test uses the quotes on purpose: it looks for
    // "WriteNote" with its quotes around it to find the tool's name in the schema list.
    QString requestText(int n) const { return QString::fromUtf8(server.requests().at(n).body); }

    // Members are destroyed in reverse order, so the service goes first and the server it talks to
    // goes last. The order also matters on the way in: the initializer of gated reads log, which
    // must already be there.
    ScriptedModelServer server;
    std::unique_ptr<ProxyRoute> proxy;
    QTemporaryDir dir;
    std::shared_ptr<RunLog> log = std::make_shared<RunLog>();
    std::shared_ptr<GatedTool> gated = std::make_shared<GatedTool>(log);
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<SessionScope> scope = std::make_shared<SessionScope>(QStringLiteral("conv-1"));
    std::unique_ptr<AiService> service;
    QList<MessagePtr> history;
    QStringList events;
    std::function<void(const AgentEvent&)> onEvent;
};

// Tests that loop over this list run the same script in both wire formats and expect the same
// events from each.
const ModelProtocol kBoth[] = {ModelProtocol::rarudarud, ModelProtocol::openai};

const char* protocolName(ModelProtocol p)
{
    return p == ModelProtocol::rarudarud ? "rarudarud" : "openai";
}

// The texts of the notices the turn shows, in order.
void collectNotices(Harness& h, QStringList& notices)
{
    // This takes the harness's single onEvent slot, so a callback set before is lost and one set
    // afterwards replaces this. The list is captured by reference and has to outlive the turns
    // that are run.
    h.onEvent = [&notices](const AgentEvent& e) {
        if (e.kind() == AgentEventKind::systemMessage)
            notices << e.as<AgentSystemMessageEvent>()->message->text.value_or(QString());
    };
}

ModelStep sleepCall(const QString& id, const QString& tag, int ms)
{
    // The argument JSON arrives in pieces that split a key and a value.
    return ModelStep::toolCall(id, QStringLiteral("Sleep"),
                               {QStringLiteral("{\"ta"), QStringLiteral("g\": \"") + tag, QStringLiteral("\", \"ms\": %1}").arg(ms)});
}

} // namespace

// Three rounds show the whole path: two overlapping reads, one write that runs alone, then the
// final text. The script is checked from four sides, namely the events, the tool log, the file on
// disk and the requests, because each could be right while another has the wrong order.
TEST(TurnLoop, RunsToolRoundsToTheFinalAnswerWithResultsInCallOrder)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(protocolName(protocol));
        Harness h(protocol);
        const QString note = QString::fromUtf8("Grüße 🌱 — 你好");
        h.server.enqueue({
            // Two safe calls overlap: the slow first one finishes last, its result still comes first.
            ModelTurn::reply({ModelStep::text({QStringLiteral("Let me "), QStringLiteral("check.")}), sleepCall(QStringLiteral("a"), QStringLiteral("slow"), 250),
                              sleepCall(QStringLiteral("b"), QStringLiteral("fast"), 10)}),
            ModelTurn::reply({ModelStep::toolCall(QStringLiteral("c"), QStringLiteral("WriteNote"),
                                                  {QStringLiteral("{\"name\": \"n.txt\", "), QStringLiteral("\"text\": \"") + note + QStringLiteral("\"}")})}),
            ModelTurn::reply({ModelStep::text({QStringLiteral("All "), QStringLiteral("done.")})}),
        });

        EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("All done."));

        // Results are announced in call order even though "fast" ended first, and the result
        // messages follow once both results are out. Iteration 2 has no text or message line since
        // its reply holds nothing but a call.
        EXPECT_EQ(h.events, (QStringList{
                                "iteration 1", "thinking", "text", "assistant", "message Let me check.",
                                "call a", "call b", "result a ok", "result b ok", "result message a", "result message b",
                                "iteration 2 NextTurn", "thinking", "assistant", "call c", "result c ok", "result message c",
                                "iteration 3 NextTurn", "thinking", "text", "assistant", "message All done.",
                            }));
        EXPECT_EQ(h.log->lines, (QStringList{"start slow", "start fast", "end fast", "end slow", "start note", "end note"}));
        QFile written(h.dir.path() + QStringLiteral("/n.txt"));
        ASSERT_TRUE(written.open(QIODevice::ReadOnly));
        EXPECT_EQ(QString::fromUtf8(written.readAll()), note);

        ASSERT_EQ(h.server.requests().size(), 3);
        EXPECT_EQ(h.toolTraffic(1, protocol), (QStringList{"call a", "call b", "result a", "result b"}));
        // The third request repeats the first round ahead of the new one, so earlier calls must
        // keep their places next to their results as the history grows.
        EXPECT_EQ(h.toolTraffic(2, protocol), (QStringList{"call a", "call b", "result a", "result b", "call c", "result c"}));
        EXPECT_TRUE(h.requestText(0).contains(QStringLiteral("You are a test agent.")));
        EXPECT_TRUE(h.requestText(0).contains(QStringLiteral("\"WriteNote\"")));
        // user, assistant, 2 results, assistant, result, assistant
        EXPECT_EQ(h.history.size(), 7);
    }
}

// Each call of request n with its result, as "<call's tag> -> <result's tag>", in call order;
// a call whose id is empty, not its own in the request, or answered other than once shows as such.
QStringList callsAndResults(const Harness& h, int n, ModelProtocol protocol)
{
    const Json body = parseJson(h.server.requests().at(n).body);
    // Calls stay in a list to keep their order and any repeated ids; results are grouped by id, so
    // several answers to one id can be counted.
    QList<std::pair<QString, QString>> calls; // id, tag
    QHash<QString, QStringList> results;      // id -> tags of its results
    auto tagOf = [](const QString& text) {
        // The optional backslashes let one pattern read both plain JSON and JSON that was escaped
        // into a string. From {"tag":"a"} and from {\"tag\":\"a\"} it captures a, because the
        // capture stops at a quote or a backslash. Text without a tag gives an empty string.
        static const QRegularExpression tag(QStringLiteral(R"re("tag\\?"\s*:\s*\\?"([^"\\]*))re"));
        return tag.match(text).captured(1);
    };
    for (const Json& m : body["messages"]) {
        if (protocol == ModelProtocol::openai) {
            if (m.contains("tool_calls"))
                for (const Json& c : m["tool_calls"])
                    calls << std::pair{field(c, "id"), tagOf(QString::fromStdString(c["function"].value("arguments", std::string())))};
            if (m.value("role", std::string()) == "tool")
                results[field(m, "tool_call_id")] << tagOf(field(m, "content"));
            continue;
        }
        if (!m["content"].is_array())
            continue;
        for (const Json& b : m["content"]) {
            if (b.value("type", std::string()) == "tool_use")
                calls << std::pair{field(b, "id"), tagOf(toJsonText(b["input"]))};
            // A result's content may be a string or a list of blocks. The list is written out as
            // text, since only the tag inside it matters.
            if (b.value("type", std::string()) == "tool_result")
                results[field(b, "tool_use_id")] << tagOf(b["content"].is_string() ? field(b, "content") : toJsonText(b["content"]));
        }
    }
    QStringList out;
    QSet<QString> seen;
    for (const auto& [id, tag] : calls) {
        // A bad id adds a line instead of replacing the pair, so the list can't match by accident.
        // If a and c shared the id x and both were answered under it, the result would be "a
        // answered 2 times", "c has no id of its own", "c answered 2 times".
        if (id.isEmpty() || seen.contains(id))
            out << tag + QStringLiteral(" has no id of its own");
        seen.insert(id);
        const QStringList answers = results.value(id);
        out << (answers.size() == 1 ? QString(tag + QStringLiteral(" -> ") + answers.first()) : tag + QStringLiteral(" answered %1 times").arg(answers.size()));
    }
    return out;
}

// Models and gateways differ in how they identify parallel calls, so the script gives ids that
// repeat, are empty or are missing, with and without an index. In each case the loop must run a
// call once and send its result back under an id that belongs to that call alone.
TEST(TurnLoop, EveryCallRunsOnceAndKeepsItsOwnResultWhateverIdTheModelGave)
{
    auto call = [](const QString& id, const QString& tag) { return sleepCall(id, tag, 0); };
    // A missing id is not the same as an empty one: the flag is set in addition to the empty
    // string, and the two have separate rows below.
    auto noId = [](const QString& tag) {
        ModelStep s = sleepCall(QString(), tag, 0);
        s.noId = true;
        return s;
    };
    ModelTurn noIndex = ModelTurn::reply({call(QStringLiteral("p"), QStringLiteral("a")), call(QStringLiteral("q"), QStringLiteral("b"))});
    noIndex.noCallIndex = true;
    ModelTurn noIndexNoId = ModelTurn::reply({noId(QStringLiteral("a")), noId(QStringLiteral("b"))});
    noIndexNoId.noCallIndex = true;
    ModelTurn noIndexOneId = ModelTurn::reply({call(QStringLiteral("c1"), QStringLiteral("a")), call(QStringLiteral("c1"), QStringLiteral("b"))});
    noIndexOneId.noCallIndex = true;
    const ModelTurn done = ModelTurn::reply({ModelStep::text({QStringLiteral("done")})});
    struct Case {
        const char* name;
        QList<ModelTurn> turns;
        // Listed in call order and with tags that ascend, which also lets the test derive a sorted
        // list of expected starts from them.
        QStringList pairs; // in the last request
    };
    const QList<Case> cases = {
        {"one id twice in a reply, another between",
         {ModelTurn::reply({call("x", "a"), call("y", "b"), call("x", "c")}), done},
         {"a -> a", "b -> b", "c -> c"}},
        {"ids numbered per reply",
         {ModelTurn::reply({call("call_0", "a"), call("call_1", "b")}), ModelTurn::reply({call("call_0", "c")}), done},
         {"a -> a", "b -> b", "c -> c"}},
        {"empty ids", {ModelTurn::reply({call("", "a"), call("", "b")}), done}, {"a -> a", "b -> b"}},
        {"missing ids", {ModelTurn::reply({noId("a"), noId("b")}), done}, {"a -> a", "b -> b"}},
        {"parallel calls without an index", {noIndex, done}, {"a -> a", "b -> b"}},
        {"calls without an index or an id", {noIndexNoId, done}, {"a -> a", "b -> b"}},
        {"calls without an index under one id", {noIndexOneId, done}, {"a -> a", "b -> b"}},
    };
    // Two routes, two protocols and seven rows make 28 harnesses, each new, so no id from one case
    // can collide with another.
    for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
        for (ModelProtocol protocol : kBoth) {
            for (const Case& k : cases) {
                SCOPED_TRACE(std::string(route == ModelRoute::proxy ? "proxy, " : "direct, ") + protocolName(protocol) + ": " + k.name);
                Harness h(protocol, {}, kFast, route);
                h.server.enqueue(k.turns);
                EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("done"));
                // The count equals the scripted turns, which shows that no reply was rejected and
                // asked for again.
                ASSERT_EQ(h.server.requests().size(), k.turns.size());
                QStringList ran = h.log->lines.filter(QStringLiteral("start "));
                // Overlapping calls may start in either order, so the starts are sorted before the
                // comparison. The order that matters, that of calls and results in the request, is
                // checked separately below.
                ran.sort();
                QStringList expected;
                // The part before the first space is the call's tag: "a -> a" gives "start a".
                for (const QString& pair : k.pairs)
                    expected << QStringLiteral("start ") + pair.section(u' ', 0, 0);
                EXPECT_EQ(ran, expected) << "each call runs once";
                // The last request carries the history of all rounds before it. In the row with
                // ids numbered per reply that is index 2, where the second use of call_0 stands
                // beside the first and both need results of their own.
                EXPECT_EQ(callsAndResults(h, int(k.turns.size()) - 1, protocol), k.pairs);
            }
        }
    }
}

// The first half answers the ask after a delay, and the second half has no handler at all.
// Together they fix that an ask neither runs the tool early nor leaves a turn hanging when nobody
// can answer.
TEST(TurnLoop, AnAskWaitsForTheAnswerAndAHeadlessAskIsRejected)
{
    Harness h(ModelProtocol::rarudarud);
    std::shared_ptr<PermissionRequest> asked;
    h.service->permissionRequestHandler = [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
        asked = request;
        // The pause gives a tool that was wrongly started the time to write its line, so the check
        // after it would catch it.
        co_await sleepFor(80);
        EXPECT_TRUE(h.log->lines.isEmpty()) << "the tool ran before it was allowed";
        PermissionResponse r;
        r.source = PermissionResponseSource::human;
        r.allowed = true;
        r.userApproved = true;
        co_return r;
    };
    h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("d1"), QStringLiteral("Deploy"), {QStringLiteral("{}")})}),
                      ModelTurn::reply({ModelStep::text({QStringLiteral("Deployed.")})})});
    EXPECT_EQ(h.run(QStringLiteral("deploy it")), QStringLiteral("Deployed."));
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->toolName(), QStringLiteral("Deploy"));
    EXPECT_EQ(h.log->lines, QStringList{"deploy"});
    EXPECT_TRUE(h.events.contains(QStringLiteral("ask d1")));
    EXPECT_LT(h.events.indexOf(QStringLiteral("ask d1")), h.events.indexOf(QStringLiteral("result d1 ok")));
    // An answered ask must also be gone from the scope's open requests.
    EXPECT_TRUE(h.scope->permissionRequests.requests().empty());

    // Nobody to answer: the ask is refused at once with the denial text the model reads.
    Harness headless(ModelProtocol::rarudarud);
    headless.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("d2"), QStringLiteral("Deploy"), {QStringLiteral("{}")})}),
                             ModelTurn::reply({ModelStep::text({QStringLiteral("Could not.")})})});
    EXPECT_EQ(headless.run(QStringLiteral("deploy it")), QStringLiteral("Could not."));
    EXPECT_TRUE(headless.log->lines.isEmpty());
    EXPECT_TRUE(headless.events.contains(QStringLiteral("result d2 PermissionDenied")));
    // Index 2 is the result: the prompt is 0, the assistant message with the call is 1.
    const auto* denial = messageAs<UserMessage>(headless.history.at(2));
    ASSERT_TRUE(denial);
    EXPECT_TRUE(denial->isError);
    // The source tells a refusal made by the program from one made by a person; with no handler it
    // has to read "system".
    EXPECT_EQ(field(*denial->toolUseResult, "permissionSource"), QStringLiteral("system"));
    EXPECT_TRUE(field(*denial->toolUseResult, "message").startsWith(QStringLiteral("Permission to use Deploy has been denied.")));
}

TEST(TurnLoop, CancelInTheMiddleOfABatchInterruptsEveryCallAndLeavesNoCallWithoutAResult)
{
    Harness h(ModelProtocol::openai);
    TurnCancelToken token;
    h.onEvent = [&](const AgentEvent& e) {
        // The delay lets the tool get into its wait before the stop arrives. The timer cancels its
        // own copy of the token, and the test relies on copies sharing one cancelled state.
        if (e.kind() == AgentEventKind::toolCall && e.as<AgentToolCallEvent>()->call.id == u"w")
            QTimer::singleShot(60, [token]() mutable { token.cancel(); });
    };
    h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("w"), QStringLiteral("Wait"), {QStringLiteral("{}")}),
                                        sleepCall(QStringLiteral("s1"), QStringLiteral("one"), 0),
                                        sleepCall(QStringLiteral("s2"), QStringLiteral("two"), 0)})});

    EXPECT_EQ(h.run(QStringLiteral("go"), token), QString());
    EXPECT_EQ(h.log->lines, QStringList{"start wait"}) << "queued calls must not start after the cancel";
    // The first three lines skipped are the iteration, "thinking" and "assistant". The two queued
    // calls have results but no "call" line, because they were answered without ever being
    // started.
    EXPECT_EQ(h.events.mid(3), (QStringList{"call w", "result w Interrupted", "result s1 Interrupted", "result s2 Interrupted",
                                            "result message w", "result message s1", "result message s2"}));
    EXPECT_EQ(h.server.requests().size(), 1);

    // The next turn sends every call with its result.
    h.gated->gate.complete();
    h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("ok")})}));
    EXPECT_EQ(h.run(QStringLiteral("again")), QStringLiteral("ok"));
    EXPECT_EQ(h.toolTraffic(1, ModelProtocol::openai),
              (QStringList{"call w", "call s1", "call s2", "result w", "result s1", "result s2"}));
}

TEST(TurnLoop, CancelWhileTheReplyStallsKeepsWhatArrivedAndAnswersItsCallsInterrupted)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(protocolName(protocol));
        Harness h(protocol);
        TurnCancelToken token;
        h.onEvent = [&](const AgentEvent& e) {
            if (e.kind() == AgentEventKind::textDelta)
                QTimer::singleShot(30, [token]() mutable { token.cancel(); });
        };
        // The stall is set to 10000 and the stream limits to 3000, so neither can end the wait
        // within the 1500 ms checked below. Only the cancel can.
        h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("Part")}), ModelStep::stall(10000)}));
        QElapsedTimer watch;
        watch.start();
        EXPECT_EQ(h.run(QStringLiteral("go"), token), QStringLiteral("Part"));
        EXPECT_LT(watch.elapsed(), 1500) << "the stall must end when the turn is cancelled, not at the idle limit";
        EXPECT_EQ(h.events, (QStringList{"iteration 1", "thinking", "text", "assistant", "message Part"}));
        // The prompt and the partial reply remain; what was already shown to the user is not
        // dropped from the conversation.
        ASSERT_EQ(h.history.size(), 2);
        EXPECT_EQ(h.history.last()->content(), QStringLiteral("Part"));
    }

    // A call that arrived before the stall is answered "Interrupted", never run.
    Harness h(ModelProtocol::rarudarud);
    TurnCancelToken token;
    h.onEvent = [&](const AgentEvent& e) {
        if (e.kind() == AgentEventKind::textDelta)
            QTimer::singleShot(30, [token]() mutable { token.cancel(); });
    };
    // The call comes first in the stream and the text second, so when the text event starts the
    // timer, the call has already arrived.
    h.server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0), ModelStep::text({QStringLiteral("Part")}),
                                       ModelStep::stall(10000)}));
    EXPECT_EQ(h.run(QStringLiteral("go"), token), QStringLiteral("Part"));
    EXPECT_TRUE(h.log->lines.isEmpty());
    // There is no "call a" line because the call was not started. Its result is still written to
    // the history, which has three entries: the prompt, the partial reply and the answer to a.
    EXPECT_EQ(h.events.mid(3), (QStringList{"assistant", "message Part", "result a Interrupted"}));
    ASSERT_EQ(h.history.size(), 3);
    EXPECT_EQ(*messageAs<UserMessage>(h.history.last())->toolCallId, QStringLiteral("a"));
}

TEST(TurnLoop, ModelFailuresReachTheCallerAfterAnErrorEvent)
{
    struct Case {
        const char* name;
        ModelTurn turn;
    };
    const Case cases[] = {
        {"http 400", ModelTurn::failure(400, R"({"error":{"type":"invalid_request_error","message":"bad request"}})")},
        {"cut", ModelTurn::reply({ModelStep::text({QStringLiteral("half")}), ModelStep::cut()})},
    };
    for (ModelProtocol protocol : kBoth)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(protocolName(protocol)) + " " + c.name);
            Harness h(protocol);
            // Three copies are queued so that a retry meets the same failure again and cannot run
            // into an empty script.
            h.server.enqueue({c.turn, c.turn, c.turn});
            EXPECT_THROW(h.run(QStringLiteral("go")), std::exception);
            EXPECT_TRUE(h.events.contains(QStringLiteral("error")));
            // Nothing half-received is kept as a reply.
            EXPECT_EQ(h.history.size(), 1);
        }
}

// Commands are put in the queue while the turn is at its first tool call. The plain prompt is
// taken into the next request; the slash command, the shell command and the task notification need
// handling of their own and have to be left for later.
TEST(TurnLoop, InputQueuedDuringATurnJoinsTheNextRequestOnceAndCommandsStayQueued)
{
    Harness h(ModelProtocol::rarudarud);
    h.onEvent = [&](const AgentEvent& e) {
        if (e.kind() != AgentEventKind::toolCall)
            return;
        h.scope->commandQueue->enqueue(QueuedCommand{CommandMode::prompt, QStringLiteral("also check the roots")});
        // This one has the same mode as the plain prompt, so it is the leading slash in its text
        // that keeps it out of the request.
        h.scope->commandQueue->enqueue(QueuedCommand{CommandMode::prompt, QStringLiteral("/compact")});
        h.scope->commandQueue->enqueue(QueuedCommand{CommandMode::bash, QStringLiteral("ls")});
        h.scope->commandQueue->enqueuePendingNotification(QueuedCommand{CommandMode::taskNotification, QStringLiteral("task done"), nullptr, std::nullopt, true});
    };
    h.server.enqueue({ModelTurn::reply({sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0)}),
                      ModelTurn::reply({ModelStep::text({QStringLiteral("Roots fine.")})})});
    EXPECT_EQ(h.run(QStringLiteral("check the leaves")), QStringLiteral("Roots fine."));

    EXPECT_EQ(h.events.mid(4, 5), (QStringList{"result a ok", "result message a", "iteration 2 NextTurn", "thinking", "user input also check the roots"}));
    const QString second = h.requestText(1);
    EXPECT_EQ(second.count(QStringLiteral("also check the roots")), 1);
    // The results of a round come before new user text in the request, so the call is answered
    // before anything else is said.
    EXPECT_LT(second.indexOf(QStringLiteral("tool_result")), second.indexOf(QStringLiteral("also check the roots")));
    QStringList left;
    for (const auto& c : h.scope->commandQueue->snapshot())
        left << c->value;
    EXPECT_EQ(left, (QStringList{"/compact", "ls", "task done"}));
}

// A reply that hit the output limit may hold calls that are not whole. The loop asks the model to
// go on instead of running them, and the calls disappear from both the request and the history, so
// none is left there unanswered.
TEST(TurnLoop, AReplyCutByTheOutputLimitNeverLeavesItsCallsWithoutResults)
{
    Harness h(ModelProtocol::rarudarud);
    // This call is in fact complete, and it still must not run: the finish reason decides, not the
    // state of the arguments.
    ModelTurn cut = ModelTurn::reply({ModelStep::text({QStringLiteral("Writing")}), sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0)});
    cut.finishReason = QStringLiteral("max_tokens");
    h.server.enqueue({cut, ModelTurn::reply({ModelStep::text({QStringLiteral("Resumed.")})})});
    EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("Resumed."));
    EXPECT_TRUE(h.log->lines.isEmpty());
    EXPECT_TRUE(h.events.contains(QStringLiteral("iteration 2 MaxOutputTokensRecovery")));
    EXPECT_TRUE(h.toolTraffic(1, ModelProtocol::rarudarud).isEmpty());
    EXPECT_TRUE(h.requestText(1).contains(QStringLiteral("[max_output_tokens reached]")));
    for (const MessagePtr& m : h.history)
        if (const auto* a = messageAs<AssistantMessage>(m))
            EXPECT_FALSE(a->hasToolCalls());
}

// A reply that spent all of its output on thinking has nothing to resume from: the turn ends,
// and says why instead of ending on nothing.
TEST(TurnLoop, AReplyCutWhileThinkingTellsTheUser)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(protocolName(protocol));
        Harness h(protocol);
        QStringList notices;
        collectNotices(h, notices);
        ModelTurn cut = ModelTurn::reply({ModelStep::thinking({QStringLiteral("Let me weigh the options")})});
        // The two protocols use different words for the same ending, "length" and "max_tokens".
        cut.finishReason = protocol == ModelProtocol::openai ? QStringLiteral("length") : QStringLiteral("max_tokens");
        h.server.enqueue(cut);
        EXPECT_EQ(h.run(QStringLiteral("go")), QString());
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices.first().contains(QStringLiteral("output limit"))) << notices.first().toStdString();
    }
}

namespace {

// The real hook engine over a registry of the test's own (empty until a case adds hooks):
// internal callbacks and command hooks run.
struct TestHooks {
    std::shared_ptr<HookRegistry> registry = std::make_shared<HookRegistry>();
    std::shared_ptr<const HookDispatcher> dispatcher;
    // Filled in the order the callbacks ran and shared by the hooks added to this object, so a
    // test can tell events apart by position as well as by their hook_event_name.
    QList<Json> inputs; // what each internal callback received, as hooks see it

    TestHooks()
    {
        HookDispatcher::Callbacks cb;
        // Command hooks get a real executor and other kinds get none. The executor is a static, so
        // one instance serves the dispatchers of all tests in the process.
        cb.executorFor = [](const HookConfig& config) -> std::shared_ptr<const HookExecutor> {
            static const auto command = std::make_shared<const CommandHookExecutor>();
            return config.type() == HookType::command ? command : nullptr;
        };
        cb.internalRunner = &defaultInternalHookCallback;
        // The dispatcher holds the registry weakly and so does not keep it alive. Once the
        // registry is gone the lookup yields an empty hook list, which is why whoever uses the
        // dispatcher has to hold the registry as well.
        std::weak_ptr<HookRegistry> weak = registry;
        cb.sessionHooksFor = [weak](HookEvent event, const QString& sessionId) {
            const auto r = weak.lock();
            return r ? r->sessionHooksFor(event, sessionId) : HookConfigList();
        };
        dispatcher = std::make_shared<const HookDispatcher>(std::move(cb));
    }
    void use(AiServiceOptions& o)
    {
        // Meant for the harness's tweak, since the service takes its options at construction.
        // Hooks can still be added afterwards, because the registry is shared.
        o.hookDispatcher = dispatcher;
        o.hookRegistryRef = registry;
    }
    // An internal hook of event that records its input and answers with answer(input).
    void add(HookEvent event, QString name, std::function<HookExecutionResult(const HookInput&)> answer)
    {
        // The stored callback captures this object's address, so a TestHooks must stay where it is
        // and outlive the turns that use it. Don't copy or move one after add was called.
        registry->registerInternal(InternalHookEntry{
            event, name, [this, name, answer](HookInputPtr input) -> Task<HookExecutionResult> {
                inputs << inputToJson(*input);
                HookExecutionResult r = answer(*input);
                // Name and internal flag are filled in here, so an answer needs to set only its
                // verdict. The name is what later shows up in messages such as "The hook "critic"
                // blocked the reply".
                r.hookName = name;
                r.internal = true;
                co_return r;
            }});
    }
};

} // namespace

TEST(TurnLoop, HooksThatGiveUpOnAReplyOrDenyACallLeaveAnsweredCalls)
{
    // A PostSampling hook blocking every reply: three retries, then the fourth reply is withheld
    // from the user and the history, and its calls never run.
    TestHooks hooks;
    int postSamplingBlocks = 4;
    hooks.add(HookEvent::postSampling, QStringLiteral("critic"), [&](const HookInput& input) {
        const auto& sampled = static_cast<const PostSamplingInput&>(input);
        EXPECT_TRUE(sampled.assistantMessage);
        EXPECT_FALSE(sampled.messages.isEmpty());
        // The counter lets a check block four times and would let a fifth pass: the values tested
        // are 4, 3, 2, 1 and then 0. The loop gives up on the fourth block, so the passing branch
        // is there to expose a loop that asked once too often.
        if (postSamplingBlocks-- <= 0)
            return HookExecutionResult{};
        HookExecutionResult r;
        r.outcome = HookOutcome::blocking;
        r.errorText = QStringLiteral("too vague");
        return r;
    });
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
    for (int i = 0; i < 4; ++i)
        h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("try %1").arg(i)}), sleepCall(QStringLiteral("a%1").arg(i), QStringLiteral("x"), 0)}));
    EXPECT_EQ(h.run(QStringLiteral("go")), QString());
    EXPECT_TRUE(h.events.contains(
        QStringLiteral("error The hook \"critic\" blocked the reply 4 times: the reply is withheld. Reason: too vague")));
    // Looks through message and error lines for the text of the withheld replies. Streamed text
    // can't be recognised here, since it is recorded as the bare word "text".
    for (const QString& e : h.events)
        EXPECT_FALSE(e.contains(QStringLiteral("try "))) << e.toStdString();
    EXPECT_TRUE(h.log->lines.isEmpty());
    EXPECT_EQ(h.server.requests().size(), 4);
    for (const MessagePtr& m : h.history)
        EXPECT_EQ(messageAs<AssistantMessage>(m), nullptr);
    // The fourth request carries the hook's complaint, which shows that the retries tell the model
    // what was wrong.
    EXPECT_TRUE(h.requestText(3).contains(QStringLiteral("[critic]: too vague")));
    ASSERT_EQ(hooks.inputs.size(), 4);
    EXPECT_EQ(hooks.inputs[0].value("hook_event_name", ""), "PostSampling");
    EXPECT_EQ(hooks.inputs[0].value("session_id", ""), "conv-1");

    // A PreToolUse deny: the call gets its HookDenied result and the turn goes on. The hook
    // sees the call; the Stop hook sees the final answer.
    TestHooks denying;
    denying.add(HookEvent::preToolUse, QStringLiteral("guard"), [](const HookInput&) {
        HookExecutionResult r;
        r.permissionBehavior = HookPermissionBehavior::deny;
        r.permissionDecisionReason = QStringLiteral("not today");
        return r;
    });
    // This hook gives no verdict. It is there so that its input is recorded and can be compared
    // below.
    denying.add(HookEvent::stop, QStringLiteral("stop-watch"), [](const HookInput&) { return HookExecutionResult{}; });
    Harness d(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { denying.use(o); });
    d.server.enqueue({ModelTurn::reply({sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0)}), ModelTurn::reply({ModelStep::text({QStringLiteral("ok")})})});
    EXPECT_EQ(d.run(QStringLiteral("go")), QStringLiteral("ok"));
    EXPECT_TRUE(d.events.contains(QStringLiteral("result a HookDenied")));
    EXPECT_TRUE(d.log->lines.isEmpty());
    EXPECT_TRUE(d.requestText(1).contains(QStringLiteral("not today")));
    ASSERT_EQ(denying.inputs.size(), 2);
    const Json& pre = denying.inputs[0];
    EXPECT_EQ(pre.value("hook_event_name", ""), "PreToolUse");
    EXPECT_EQ(pre.value("tool_name", ""), "Sleep");
    EXPECT_EQ(pre.value("tool_use_id", ""), "a");
    EXPECT_EQ(pre["tool_input"].value("tag", ""), "x");
    const Json& stop = denying.inputs[1];
    EXPECT_EQ(stop.value("hook_event_name", ""), "Stop");
    EXPECT_EQ(stop.value("last_assistant_message", ""), "ok");
    // The default is true, so a missing field fails the check just like a wrong one.
    EXPECT_EQ(stop.value("stop_hook_active", true), false);

    // One hook of the round allows, another blocks: the block holds, in a turn that asks no one.
    TestHooks split;
    split.add(HookEvent::preToolUse, QStringLiteral("lenient"), [](const HookInput&) {
        HookExecutionResult r;
        r.permissionBehavior = HookPermissionBehavior::allow;
        return r;
    });
    split.add(HookEvent::preToolUse, QStringLiteral("strict"), [](const HookInput&) {
        // This refuses through a blocking outcome, while the guard above refused through a deny
        // decision. Both have to end in HookDenied, and here the block has to win over the other
        // hook's allow.
        HookExecutionResult r = HookExecutionResult::of(QStringLiteral("strict"), HookOutcome::blocking);
        r.errorText = QStringLiteral("blocked by policy");
        return r;
    });
    Harness s(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { split.use(o); });
    s.server.enqueue({ModelTurn::reply({sleepCall(QStringLiteral("b"), QStringLiteral("y"), 0)}), ModelTurn::reply({ModelStep::text({QStringLiteral("ok")})})});
    EXPECT_EQ(s.run(QStringLiteral("go")), QStringLiteral("ok"));
    EXPECT_TRUE(s.events.contains(QStringLiteral("result b HookDenied"))) << s.events.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(s.requestText(1).contains(QStringLiteral("blocked by policy")));
}

// A prompt check that breaks before its verdict (out of time, killed) does not let the prompt
// reach the model: the prompt is taken back and the turn fails with the reason.
namespace {

// A tool under one of the built-in names; each run is logged.
class NamedTool final : public DataOnlyAiTool {
public:
    NamedTool(QString name, std::shared_ptr<RunLog> log) : name_(std::move(name)), log_(std::move(log)) {}
    QString name() const override { return name_; }
    QString description() const override { return QStringLiteral("Does what its name says."); }
    Json parametersSchema() const override { return objectSchema(Json{{"file_path", {{"type", "string"}}}}, {}); }
    bool readOnly() const override { return false; }

protected:
    Task<Json> executeData(Json) override
    {
        log_->lines << QStringLiteral("ran ") + name_;
        co_return Json{{"ok", true}};
    }

private:
    QString name_;
    std::shared_ptr<RunLog> log_;
};

} // namespace

// The registry runs "write" as Write: a policy hook matched on the tool's name judges such a call
// and is told the tool's own name, and the transcript keeps that name, not the model's spelling.
TEST(TurnLoop, APolicyHookJudgesACallHoweverTheModelSpelledTheToolsName)
{
    const struct {
        const char* called;
        const char* tool;
    } cases[] = {{"Write", "Write"}, {"write", "Write"}, {"WRITE", "Write"}, {"bash", "Bash"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.called);
        QTemporaryDir records;
        // The guard hooks leave the inputs they judged in this file, and guardedInputs reads them
        // back after the turn. It is the view of the hook itself, separate from what the events
        // say.
        const QString seen = records.filePath(QStringLiteral("seen.jsonl"));
        TestHooks hooks;
        hooks.registry->updateUserHooks(QStringLiteral("conv-1"),
                                        hooksSettingsFromJson(toolGuardHookSettings(seen, {QStringLiteral("Write"), QStringLiteral("Bash")})));
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
        // The registry is shared with the running service, so tools can still be added after the
        // harness was built.
        h.registry->registerTool(std::make_shared<NamedTool>(QStringLiteral("Write"), h.log));
        h.registry->registerTool(std::make_shared<NamedTool>(QStringLiteral("Bash"), h.log));
        h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("w1"), QString::fromLatin1(k.called), {QStringLiteral("{\"file_path\": \"/tmp/x\"}")})}),
                          ModelTurn::reply({ModelStep::text({QStringLiteral("done")})})});
        EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("done"));
        EXPECT_TRUE(h.log->lines.isEmpty()) << h.log->lines.join(u',').toStdString();
        EXPECT_TRUE(h.events.contains(QStringLiteral("result w1 HookDenied")));
        EXPECT_TRUE(h.requestText(1).contains(QStringLiteral("refused by policy")));
        const QList<Json> judged = guardedInputs(seen);
        ASSERT_EQ(judged.size(), 1);
        EXPECT_EQ(judged[0].value("tool_name", ""), k.tool);
        QStringList named;
        for (const MessagePtr& m : h.history) {
            if (const auto* a = messageAs<AssistantMessage>(m))
                for (const ContentBlock& b : a->contentBlocks)
                    if (const auto* use = std::get_if<ToolUseBlock>(&b))
                        named << use->toolName;
            if (const auto* u = messageAs<UserMessage>(m); u && u->toolCallId)
                named << u->toolName.value_or(QString());
        }
        // The tool's name is expected twice: once in the call block of the assistant message and
        // once in the result message. For "bash" that means Bash and Bash.
        EXPECT_EQ(named, (QStringList{k.tool, k.tool}));
    }
}

TEST(TurnLoop, AHookThatGivesNoVerdictLetsNeitherThePromptNorTheReplyThrough)
{
    // Two ways to end without a verdict: a command whose time limit is 0 runs out of time, and a
    // command that kills its own shell leaves no usable exit. Neither may be read as a pass.
    for (const Json& hook : {Json{{"type", "command"}, {"command", "sleep 30"}, {"timeout", 0}}, Json{{"type", "command"}, {"command", "kill -KILL $$"}}}) {
        SCOPED_TRACE(hook.dump());
        TestHooks hooks;
        hooks.registry->updateUserHooks(QStringLiteral("conv-1"),
                                        hooksSettingsFromJson(Json{{"UserPromptSubmit", Json::array({Json{{"hooks", Json::array({hook})}}})}}));
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
        // This reply is there to be missed. If the prompt got through, the turn would answer, no
        // exception would come and the error text checked below would stay empty.
        h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("answered anyway")})}));
        h.history << std::make_shared<UserMessage>(QStringLiteral("deploy to production"));
        QString error;
        try {
            runTask(h.service->sendMessage(TurnCancelToken(), h.history, true, [&](const AgentEvent& e) { h.record(e); }), 30000);
        } catch (const UserPromptSubmitBlockedException& e) {
            error = e.message();
        }
        EXPECT_TRUE(error.contains(QStringLiteral("deploy to production"))) << "the prompt is named for the user: " << error.toStdString();
        EXPECT_TRUE(h.server.requests().isEmpty());
        EXPECT_TRUE(h.history.isEmpty()) << "the prompt is taken back out of the conversation";
    }

    // A reply check that breaks is no pass either: the reply is sampled again, and in the end it
    // is withheld without running its calls.
    TestHooks hooks;
    hooks.registry->updateUserHooks(QStringLiteral("conv-1"), hooksSettingsFromJson(Json{{"PostSampling", Json::array({Json{
                                                                  {"hooks", Json::array({Json{{"type", "command"}, {"command", "kill -KILL $$"}}})}}})}}));
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
    // Four replies again, as with the blocking critic: a broken reply check uses up the same
    // number of attempts before the reply is withheld.
    for (int i = 0; i < 4; ++i)
        h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("try %1").arg(i)}), sleepCall(QStringLiteral("a%1").arg(i), QStringLiteral("x"), 0)}));
    EXPECT_EQ(h.run(QStringLiteral("go")), QString());
    EXPECT_TRUE(h.log->lines.isEmpty()) << "no call of an unchecked reply ran";
    EXPECT_EQ(h.server.requests().size(), 4);
}

// A prompt of only a file or an image passes the prompt check like one with text.
TEST(TurnLoop, APromptWithoutTextIsCheckedByThePromptHooks)
{
    for (const bool image : {false, true}) {
        SCOPED_TRACE(image ? "image" : "file");
        TestHooks hooks;
        hooks.registry->updateUserHooks(QStringLiteral("conv-1"),
                                        hooksSettingsFromJson(Json{{"UserPromptSubmit", Json::array({Json{{"hooks", Json::array({Json{
                                                                        {"type", "command"}, {"command", "echo 'no attachments' >&2; exit 2"}}})}}})}}));
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
        h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("answered anyway")})}));
        auto prompt = std::make_shared<UserMessage>(QString());
        // The prompt text is empty in both cases, so a check that looked at the text alone would
        // find nothing to judge and skip the hook.
        if (image)
            prompt->photoRefs = QList<ChatImageRef>{ChatImageRef{0, QStringLiteral("chat-image://1.png"), std::nullopt}};
        else
            prompt->fileRefs = QList<ChatFileRef>{ChatFileRef{h.dir.filePath(QStringLiteral("secrets.txt")), std::nullopt, std::nullopt}};
        h.history << prompt;
        QString error;
        try {
            runTask(h.service->sendMessage(TurnCancelToken(), h.history, true, [&](const AgentEvent& e) { h.record(e); }), 30000);
        } catch (const UserPromptSubmitBlockedException& e) {
            error = e.message();
        }
        EXPECT_TRUE(error.contains(QStringLiteral("no attachments"))) << error.toStdString();
        EXPECT_TRUE(h.server.requests().isEmpty());
    }
}

TEST(TurnLoop, CommandHooksAfterAToolAndAsyncAnswersReachTheModel)
{
    // A PostToolUse command hook of the session's settings: its context joins the history, its
    // progress is reported while it runs and when it ends.
    TestHooks hooks;
    hooks.registry->updateUserHooks(QStringLiteral("conv-1"),
                                    hooksSettingsFromJson(Json{{"PostToolUse", Json::array({Json{
                                        {"matcher", "Sleep"},
                                        {"hooks", Json::array({Json{{"type", "command"},
                                                                    {"command", "echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PostToolUse\","
                                                                                "\"additionalContext\":\"lint is clean\"}}'"}}})}}})}}));
    // An async hook of an earlier turn that finished meanwhile.
    auto pending = std::make_shared<PendingAsyncHook>();
    // The pending hook is registered outside of this test's own registry, so it is tied to the
    // turn by its session id and uses an id that no other test shares.
    pending->id = QStringLiteral("async_hook_turn_loop_test");
    pending->sessionId = QStringLiteral("conv-1");
    pending->stdoutText = QStringLiteral("{\"systemMessage\":\"background build passed\"}");
    registerPendingAsyncHook(pending);
    // Completed before the turn starts, so the very first request must already carry its message.
    completePendingAsyncHook(pending->id, 0);

    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
    h.server.enqueue({ModelTurn::reply({sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0)}), ModelTurn::reply({ModelStep::text({QStringLiteral("done")})})});
    EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("done"));
    EXPECT_TRUE(h.requestText(0).contains(QStringLiteral("background build passed")));
    EXPECT_EQ(h.requestText(1).count(QStringLiteral("background build passed")), 1) << "drained once, kept in the history";
    EXPECT_TRUE(h.requestText(1).contains(QStringLiteral("PostToolUse:Sleep hook additional context: lint is clean")));
    EXPECT_TRUE(h.events.contains(QStringLiteral("hook PostToolUse running")));
    EXPECT_TRUE(h.events.contains(QStringLiteral("hook PostToolUse success")));
}

TEST(TurnLoop, SessionStartMessagesAndRepeatedAttachmentsAreSeenAfterACompaction)
{
    // A compacted history: what came before the boundary never reaches the model again.
    TestHooks hooks;
    auto env = std::make_shared<TextAttachment>(QStringLiteral("environment"), QStringLiteral("cwd: /work"));
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
        hooks.use(o);
        o.attachmentsBuilder = [env](QList<MessagePtr>) -> Task<QList<AttachmentPtr>> { co_return QList<AttachmentPtr>{env}; };
    });
    auto old = std::make_shared<UserMessage>(QStringLiteral("old prompt"));
    // The same attachment already stands before the boundary. Since the model no longer sees that
    // part, the loop must not count it as sent.
    h.history << old << std::make_shared<AttachmentMessage>(env);
    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    h.history << boundary << std::make_shared<UserMessage>(QStringLiteral("summary of the old turns"));

    // The session's SessionStart hook ran before the turn, through the account's dispatcher.
    const QString sid = QStringLiteral("conv-1");
    // These settings are process-wide, not part of the harness. They are set for the one hook run
    // and cleared again before the turn, so later tests start without them.
    setCurrentHookDispatcher(hooks.dispatcher);
    globalHookRegistry().updateUserHooks(sid, hooksSettingsFromJson(Json{{"SessionStart", Json::array({Json{
                                                  {"hooks", Json::array({Json{{"type", "command"}, {"command", "echo 'welcome back'"}}})}}})}}));
    runTask(runSessionStartHooksOutsideLoop(sid, QStringLiteral("resume")));
    globalHookRegistry().removeUserHooks(sid);
    setCurrentHookDispatcher(nullptr);

    h.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("hi")})}));
    EXPECT_EQ(h.run(QStringLiteral("new prompt")), QStringLiteral("hi"));
    // The message belongs directly after the boundary, ahead of the summary. Placed before the
    // boundary it would be cut off from the request.
    const qsizetype at = h.history.indexOf(boundary) + 1;
    ASSERT_LT(at, h.history.size());
    EXPECT_EQ(h.history[at]->content(), QStringLiteral("welcome back"));
    EXPECT_TRUE(h.history[at]->isMeta);
    EXPECT_TRUE(drainSessionStartHookMessages(sid).isEmpty()) << "taken by the first turn";
    const QString request = h.requestText(0);
    EXPECT_TRUE(request.contains(QStringLiteral("welcome back")));
    EXPECT_FALSE(request.contains(QStringLiteral("old prompt")));
    int attachments = 0;
    for (qsizetype i = h.history.indexOf(boundary); i < h.history.size(); ++i)
        attachments += h.history[i]->kind() == MessageKind::attachment;
    EXPECT_EQ(attachments, 1) << "the environment seen only before the boundary must be sent again";

    // Unchanged within the compacted part: not appended twice.
    EXPECT_TRUE(QueryLoop::isDuplicateAttachment(*env, h.history));
    EXPECT_FALSE(QueryLoop::isDuplicateAttachment(TextAttachment(QStringLiteral("environment"), QStringLiteral("cwd: /other")), h.history));
}

TEST(TurnLoop, CancelledBeforeTheFirstIterationAndIterationLimit)
{
    Harness h(ModelProtocol::rarudarud);
    TurnCancelToken token;
    // Cancelled before the turn is even started: no event may appear and no request may go out.
    token.cancel();
    EXPECT_EQ(h.run(QStringLiteral("go"), token), QString());
    EXPECT_TRUE(h.events.isEmpty());
    EXPECT_TRUE(h.server.requests().isEmpty());

    // Three replies are queued and each asks for another tool call, but the limit of 2 leaves the
    // third unused. The turn then returns a fixed text instead of an answer.
    Harness limited(ModelProtocol::rarudarud, [](AiServiceOptions& o) { o.maxIterations = 2; });
    for (int i = 0; i < 3; ++i)
        limited.server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("c%1").arg(i), QStringLiteral("x"), 0)}));
    EXPECT_EQ(limited.run(QStringLiteral("go")), QString::fromLatin1(QueryLoop::kMaxIterationsResult));
    EXPECT_EQ(limited.server.requests().size(), 2);
}

namespace {

// Sees what the permission check and the run each get for "confirmed".
class ConfirmTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("Confirm"); }
    QString description() const override { return QStringLiteral("Records its input."); }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool readOnly() const override { return true; }
    PermissionDecision checkPermissions(const Json& input) const override
    {
        // The default is the opposite of what the test expects, so a field that had merely been
        // removed would read as true and fail. The loop has to hand the check an explicit false.
        checked = input.value("confirmed", true);
        return PermissionAllow{};
    }
    // Mutable because checkPermissions is const and still has to leave its observation here.
    mutable std::optional<bool> checked;
    std::optional<bool> ran;

protected:
    Task<Json> executeData(Json input) override
    {
        // Again the default is the wrong answer: after the allow the run must receive true, not an
        // absent field.
        ran = input.value("confirmed", false);
        co_return Json::object();
    }
};

} // namespace

namespace {

// Leaves a file behind whenever it runs; its one argument is optional, so an empty input runs it.
class TouchTool final : public DataOnlyAiTool {
public:
    explicit TouchTool(QString dir) : dir_(std::move(dir)) {}
    QString name() const override { return QStringLiteral("Touch"); }
    QString description() const override { return QStringLiteral("Creates a file."); }
    Json parametersSchema() const override { return objectSchema(Json{{"name", {{"type", "string"}}}}, {}); }
    bool readOnly() const override { return false; }

protected:
    Task<Json> executeData(Json input) override
    {
        // The fallback name is the trap. If broken arguments were quietly replaced by an empty
        // object, the tool would accept them and leave a file called "untitled", which the test
        // finds by looking at the directory.
        const QString file = input.contains("name") ? field(input, "name") : QStringLiteral("untitled");
        QFile f(dir_ + u'/' + file);
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot create the file");
        co_return Json{{"created", file}};
    }

private:
    QString dir_;
};

} // namespace

TEST(TurnLoop, ACallWhoseArgumentsAreNotJsonNeverRunsAndTheModelSeesTheParseError)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(protocolName(protocol));
        Harness h(protocol);
        h.registry->registerTool(std::make_shared<TouchTool>(h.dir.path()));
        // The reply breaks off inside the argument JSON.
        h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("t"), QStringLiteral("Touch"),
                                                                {QStringLiteral("{\"name\": \"a.txt"), QStringLiteral("\", \"mode")})}),
                          ModelTurn::reply({ModelStep::text({QStringLiteral("Let me retry.")})})});
        EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("Let me retry."));
        // The directory is the harness's own and nothing else has been written to it, so an empty
        // listing proves that the tool did not run under any file name.
        EXPECT_TRUE(QDir(h.dir.path()).isEmpty()) << QDir(h.dir.path()).entryList(QDir::Files).join(u' ').toStdString();
        EXPECT_TRUE(h.events.contains(QStringLiteral("result t Invalid JSON arguments"))) << h.events.join(u',').toStdString();
        ASSERT_EQ(h.server.requests().size(), 2);
        EXPECT_EQ(h.toolTraffic(1, protocol), (QStringList{"call t", "result t"}));
        EXPECT_TRUE(h.requestText(1).contains(QStringLiteral("Invalid JSON arguments")));
    }
}

TEST(TurnLoop, AStopTurnAnswerDeniesItsCallAndInterruptsTheRest)
{
    Harness h(ModelProtocol::rarudarud);
    h.service->permissionRequestHandler = [](std::shared_ptr<PermissionRequest>) -> Task<PermissionResponse> {
        PermissionResponse r;
        r.source = PermissionResponseSource::human;
        // Allowed is left unset, so the answer is both a refusal and a stop. The call that was
        // asked about is denied with the person's message, while the two behind it are
        // interrupted.
        r.stopTurn = true;
        r.message = QStringLiteral("User said no");
        co_return r;
    };
    h.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("d"), QStringLiteral("Deploy"), {QStringLiteral("{}")}),
                                       sleepCall(QStringLiteral("s1"), QStringLiteral("one"), 0), sleepCall(QStringLiteral("s2"), QStringLiteral("two"), 0)}));
    EXPECT_EQ(h.run(QStringLiteral("go")), QString());
    EXPECT_TRUE(h.log->lines.isEmpty());
    EXPECT_EQ(h.events.mid(3), (QStringList{"call d", "ask d", "result d PermissionDenied", "result s1 Interrupted", "result s2 Interrupted",
                                            "result message d", "result message s1", "result message s2"}));
    EXPECT_EQ(h.server.requests().size(), 1);
    EXPECT_EQ(field(*messageAs<UserMessage>(h.history.at(2))->toolUseResult, "message"), QStringLiteral("User said no"));
}

// A PreToolUse hook that stops the turn refuses the call it judged as well as the later ones.
TEST(TurnLoop, AHookThatStopsTheTurnRefusesTheCallItJudged)
{
    TestHooks hooks;
    hooks.registry->updateUserHooks(
        QStringLiteral("conv-1"),
        hooksSettingsFromJson(Json{{"PreToolUse", Json::array({Json{{"matcher", "Sleep"},
                                                                     {"hooks", Json::array({Json{{"type", "command"},
                                                                                                 {"command", "printf '{\"continue\":false,\"stopReason\":\"freeze\"}'"}}})}}})}}));
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) { hooks.use(o); });
    h.server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("a"), QStringLiteral("x"), 0)}));
    h.run(QStringLiteral("go"));
    EXPECT_TRUE(h.log->lines.isEmpty()) << h.log->lines.join(QLatin1Char(',')).toStdString();
    EXPECT_TRUE(h.events.contains(QStringLiteral("result a HookDenied"))) << h.events.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(h.events.contains(QStringLiteral("error Execution stopped by PreToolUse hook: freeze")));
    EXPECT_EQ(h.server.requests().size(), 1);
}

TEST(TurnLoop, TheModelCannotConfirmOnTheUsersBehalf)
{
    Harness h(ModelProtocol::rarudarud);
    auto tool = std::make_shared<ConfirmTool>();
    h.registry->registerTool(tool);
    h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("c"), QStringLiteral("Confirm"), {QStringLiteral("{\"confirmed\": true}")})}),
                      ModelTurn::reply({ModelStep::text({QStringLiteral("ok")})})});
    EXPECT_EQ(h.run(QStringLiteral("go")), QStringLiteral("ok"));
    // The model sent confirmed as true. The permission check must see false, so that the tool can
    // still ask, and the run must see true once the call was allowed.
    EXPECT_EQ(tool->checked, false);
    EXPECT_EQ(tool->ran, true);
}

TEST(TurnLoop, APromptTooLongCompactsOnceAndRetries)
{
    int compactions = 0;
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
        TurnCompaction c;
        // The threshold is about 1.1 trillion tokens, so the turn doesn't compact on its own
        // estimate. The one trigger left is the model's refusal, and the request must then be
        // marked as forced.
        c.threshold = [](const AiModel&) { return qint64(1) << 40; };
        c.compact = [&compactions](CompactRequest request) -> Task<CompactionResult> {
            ++compactions;
            EXPECT_TRUE(request.force);
            CompactionResult r;
            r.boundaryMessage = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
            auto summary = std::make_shared<UserMessage>(QStringLiteral("Summary: the user wants roots checked."));
            summary->isCompactSummary = true;
            r.summaryMessage = summary;
            co_return r;
        };
        o.compaction = c;
    });
    // A plain 400 is surfaced as a failure elsewhere in these tests; it is the wording of this
    // message that marks the prompt as too long.
    const ModelTurn tooLong = ModelTurn::failure(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 300000 tokens"}})");
    h.server.enqueue({tooLong, ModelTurn::reply({ModelStep::text({QStringLiteral("Done.")})})});
    EXPECT_EQ(h.run(QStringLiteral("check the roots")), QStringLiteral("Done."));
    EXPECT_EQ(compactions, 1);
    EXPECT_TRUE(h.events.contains(QStringLiteral("iteration 2 ReactiveCompactRetry")));
    // The refusal was repaired within the turn, so the consumer must not hear of an error.
    EXPECT_FALSE(h.events.contains(QStringLiteral("error")));
    // The summary, then the user's own words, which a summary alone would have lost.
    const QString retried = h.requestText(1);
    EXPECT_TRUE(retried.contains(QStringLiteral("Summary: the user wants roots checked.")));
    EXPECT_GT(retried.lastIndexOf(QStringLiteral("check the roots")), retried.indexOf(QStringLiteral("Summary: the user wants roots checked.")));

    // The second overflow in one turn surfaces.
    h.server.enqueue({tooLong, tooLong});
    EXPECT_THROW(h.run(QStringLiteral("again")), std::exception);
    EXPECT_EQ(compactions, 2);
}

// Compaction at the start of every turn by the real compactor, its summary asked of the
// conversation's own endpoint on the scripted server; with hooks, those of the service's options
// run around it.
void compactEveryTurnWith(AiServiceOptions& o, bool hooks)
{
    // The pieces are copied out of the options now, before these are moved into the service. With
    // hooks wanted, TestHooks::use must have run on the same options first, or the dispatcher and
    // registry are still null here.
    auto endpoint = o.endpointProvider;
    auto dispatcher = hooks ? o.hookDispatcher : nullptr;
    auto registry = hooks ? o.hookRegistryRef : nullptr;
    auto compactor = std::make_shared<const Compactor>(compactSummariserFor(
        [endpoint] {
            // The endpoint is asked for at the time of each summary, so a provider replaced
            // earlier in the tweak is respected. No endpoint gives null.
            const std::optional<ChatEndpoint> e = endpoint();
            return e ? std::make_shared<const ChatEndpoint>(*e) : nullptr;
        },
        nullptr, QStringLiteral("conv-1")));
    TurnCompaction c;
    // Compaction starts when the estimate is above the threshold, so with 0 any history of some
    // length qualifies.
    c.threshold = [](const AiModel&) { return qint64(0); };
    // The captures live in the closure and not in the coroutine's frame, so the options that hold
    // this function must outlive a compaction in progress.
    c.compact = [compactor, dispatcher, registry](CompactRequest request) -> Task<CompactionResult> {
        CompactOptions options;
        options.signal = request.signal;
        co_return co_await compactor->compactConversation(request.history, dispatcher, registry, true, request.estimate, nullptr, request.sessionId,
                                                          nullptr, options);
    };
    o.compaction = c;
}

// Has the signature of a harness tweak, so tests can pass it by name.
void compactEveryTurn(AiServiceOptions& o)
{
    compactEveryTurnWith(o, false);
}

TEST(TurnLoop, ACompactionKeepsTheUsersMessageAndASummaryThatIsNoneFailsIt)
{
    const QString prompt = QStringLiteral("check the roots of the tomatoes");
    struct Case {
        const char* name;
        QString summary;
        bool compacted;
        const char* why = ""; // in the notice of a failed compaction
        bool cutByLimit = false;
    };
    // A single row counts as a summary. The others are a reply without the tags, replies broken
    // off inside the analysis or inside the summary, a refusal, and a whole summary that ended at
    // the output limit. That last one fails too, because the finish reason outweighs the closing
    // tag.
    const Case cases[] = {
        {"a summary", QStringLiteral("<summary>The user grows tomatoes and asked about watering.</summary>"), true},
        {"no summary", QStringLiteral("lol"), false, "\"lol\""},
        {"cut in its analysis", QStringLiteral("<analysis>\nThe user asked how to water tomatoes; I need to recall what the assistant"), false, "cut off"},
        {"a whole summary the limit cut", QStringLiteral("<summary>The user grows tomatoes and asked about watering.</summary>"), false, "output limit", true},
        {"cut in its summary", QStringLiteral("<analysis>ok</analysis>\n<summary>\n1. Primary request: the user"), false, "cut off"},
        {"a refusal", QStringLiteral("I'm sorry, but I can't help with summarizing this conversation for you."), false, "no summary"},
    };
    for (ModelProtocol protocol : kBoth) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(protocolName(protocol)) + ": " + k.name);
            Harness h(protocol, compactEveryTurn);
            // This earlier exchange is what a good summary replaces. After a failed compaction it
            // has to be sent word for word instead.
            h.history << std::make_shared<UserMessage>(QStringLiteral("my tomatoes wilt"))
                      << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("Water them in the morning.")}});
            QStringList notices;
            collectNotices(h, notices);
            ModelTurn summary = ModelTurn::reply({ModelStep::text({k.summary})});
            if (k.cutByLimit)
                summary.finishReason = protocol == ModelProtocol::openai ? QStringLiteral("length") : QStringLiteral("max_tokens");
            // The first reply answers the compactor and the second answers the turn, so the
            // request examined below is at index 1.
            h.server.enqueue({summary, ModelTurn::reply({ModelStep::text({QStringLiteral("Done.")})})});
            EXPECT_EQ(h.run(prompt), QStringLiteral("Done."));
            ASSERT_EQ(h.server.requests().size(), 2);
            const QString sent = h.requestText(1);
            EXPECT_TRUE(sent.contains(prompt)) << sent.toStdString();
            if (k.compacted) {
                EXPECT_GT(sent.lastIndexOf(prompt), sent.indexOf(QStringLiteral("asked about watering"))) << "the summary, then the user's words";
                EXPECT_FALSE(sent.contains(QStringLiteral("Water them in the morning.")));
                EXPECT_TRUE(notices.isEmpty());
            } else {
                EXPECT_FALSE(sent.contains(k.summary));
                EXPECT_TRUE(sent.contains(QStringLiteral("Water them in the morning.")));
                // A failed compaction tells the user once and the turn goes on with the full
                // history. The notice names the cause, so that "cut off" and "output limit" can be
                // told apart.
                ASSERT_EQ(notices.size(), 1);
                EXPECT_TRUE(notices.first().contains(QStringLiteral("could not be compacted"))) << notices.first().toStdString();
                EXPECT_TRUE(notices.first().contains(QString::fromUtf8(k.why))) << notices.first().toStdString();
            }
        }
    }
}

TEST(TurnLoop, StopWhileTheSummaryIsAwaitedEndsTheTurn)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(protocolName(protocol));
        Harness h(protocol, compactEveryTurn);
        h.history << std::make_shared<UserMessage>(QStringLiteral("earlier"))
                  << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("noted")}});
        ModelTurn never = ModelTurn::reply({ModelStep::text({QStringLiteral("<summary>never sent</summary>")})});
        // The gate holds the whole reply back and is not opened in this test, so the turn can end
        // only through the stop.
        never.headGate = QStringLiteral("never");
        h.server.enqueue(never);
        TurnCancelToken token;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // Waiting for the server to report a held request makes sure that the stop falls into
            // the wait for the summary and not before it, which a fixed delay could not promise.
            if (h.server.http().waitingAt(QStringLiteral("never")) == 1) {
                poll.stop();
                token.cancel();
            }
        });
        poll.start(2);
        EXPECT_EQ(h.run(QStringLiteral("go on"), token), QString());
        EXPECT_EQ(h.server.requests().size(), 1) << "nothing after the stop";
        EXPECT_FALSE(h.events.contains(QStringLiteral("error")));
        EXPECT_EQ(h.history.last()->content(), QStringLiteral("go on")) << "the user's text is kept";
    }
}

TEST(TurnLoop, ACancelWhileAnAskWaitsAnswersItInterrupted)
{
    Harness h(ModelProtocol::rarudarud);
    TurnCancelToken token;
    // The ask is never answered. The cancel has to release the waiting call by itself, and the
    // open request must be gone from the scope afterwards.
    Completer<PermissionResponse> never;
    h.service->permissionRequestHandler = [&](std::shared_ptr<PermissionRequest>) -> Task<PermissionResponse> {
        QTimer::singleShot(30, [token]() mutable { token.cancel(); });
        co_return co_await never.future();
    };
    h.server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("d"), QStringLiteral("Deploy"), {QStringLiteral("{}")})}));
    EXPECT_EQ(h.run(QStringLiteral("go"), token), QString());
    EXPECT_TRUE(h.log->lines.isEmpty());
    EXPECT_TRUE(h.events.contains(QStringLiteral("result d Interrupted")));
    EXPECT_TRUE(h.scope->permissionRequests.requests().empty());
}

namespace {

// Writes the file it names; the permission engine sees the path.
class SaveFileTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("SaveFile"); }
    QString description() const override { return QStringLiteral("Saves a file."); }
    Json parametersSchema() const override
    {
        return objectSchema(Json{{"file_path", {{"type", "string"}}}, {"text", {{"type", "string"}}}}, {QStringLiteral("file_path")});
    }
    bool readOnly() const override { return false; }
    bool isDestructive(const Json&) const override { return true; }
    // The engine decides by this path, such as whether the target lies outside the working
    // directory. Without it a write would be judged by the tool's name alone.
    std::optional<QString> getPath(const Json& input) const override { return field(input, "file_path"); }

protected:
    Task<Json> executeData(Json input) override
    {
        QFile f(field(input, "file_path"));
        if (!f.open(QIODevice::WriteOnly))
            throw std::runtime_error("cannot write the file");
        f.write(field(input, "text").toUtf8());
        co_return Json{{"saved", true}};
    }
};

// The context the app derives for the conversation: the case's mode and user rules, the
// bundled rules, the scope's session rules.
std::function<std::optional<QvPermissionContext>()> loopContext(std::shared_ptr<SessionScope> scope, Json testCase)
{
    // The context is built anew on each call and reads the session rules as they are at that
    // moment. A rule added while an ask is open can thus take effect on the next look.
    return [scope, testCase] {
        QvPermissionContext x = standInPermissionContext(testCase);
        x.rules.session = scope->sessionRules->rules();
        return std::optional<QvPermissionContext>(x);
    };
}

ModelStep saveCall(const QString& id, const QString& path)
{
    // The arguments go through the JSON writer, so a path with quotes or backslashes is escaped
    // properly. sleepCall pastes its tag in as it is and suits simple tags only.
    return ModelStep::toolCall(id, QStringLiteral("SaveFile"),
                               {toJsonText(Json{{"file_path", path.toStdString()}, {"text", "hi"}})});
}

} // namespace

TEST(TurnLoop, TheEngineAsksWithAnExplanationAndASessionRuleAllowsTheWaitingCall)
{
    QTemporaryDir cwd;
    QTemporaryDir outside;
    Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
        // The scope is already in the options when the tweak runs, so the rule added later through
        // h.scope is seen by this context.
        o.permissionContextProvider = loopContext(o.scope, Json{{"cwd", cwd.path().toStdString()}});
        o.localeProvider = [] { return QStringLiteral("en"); };
    });
    h.registry->registerTool(std::make_shared<SaveFileTool>());
    std::shared_ptr<PermissionRequest> asked;
    Completer<PermissionResponse> never;
    h.service->permissionRequestHandler = [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
        asked = request;
        // The user leaves the card open and allows the tool for the session elsewhere.
        QTimer::singleShot(30, [scope = h.scope] {
            AddRulesUpdate update;
            update.destination = SessionSource{};
            update.behavior = "allow";
            // The rule names the tool without a narrower content, so it covers the waiting call
            // whatever its path is.
            update.rules = {PermissionRule{"SaveFile", std::nullopt}};
            scope->sessionRules->apply(update);
        });
        co_return co_await never.future();
    };
    const QString target = outside.path() + QStringLiteral("/report.txt");
    h.server.enqueue({ModelTurn::reply({saveCall(QStringLiteral("s"), target)}), ModelTurn::reply({ModelStep::text({QStringLiteral("Saved.")})})});
    EXPECT_EQ(h.run(QStringLiteral("save it")), QStringLiteral("Saved."));

    ASSERT_TRUE(asked);
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(asked->ask()));
    EXPECT_EQ(asked->path(), std::optional<QString>(target));
    // Writing outside the working directories: the card says so and offers to add the folder.
    ASSERT_TRUE(asked->explanation());
    EXPECT_EQ(asked->explanation()->riskLevel, RiskLevel::medium);
    EXPECT_FALSE(asked->explanation()->message.isEmpty());
    EXPECT_FALSE(asked->explanation()->suggestions.empty());
    ASSERT_TRUE(asked->delivered());
    // The source shows that the call was let through because the rules were looked at again, not
    // because somebody answered the card.
    EXPECT_EQ(asked->delivered()->source, PermissionResponseSource::recheck);
    EXPECT_TRUE(h.events.contains(QStringLiteral("result s ok")));
    EXPECT_TRUE(QFile::exists(target));
    EXPECT_TRUE(h.scope->permissionRequests.requests().empty());
}

TEST(TurnLoop, WithoutAnyoneToAskTheEngineDecidesByRulesAndMode)
{
    struct Row {
        const char* name;
        Json rules;
        bool hookAllows;
        const char* expected; // "ok" or the result's error
        bool asks;
    };
    const Row rows[] = {
        {"user allow rule", Json{{"allow", {"SaveFile"}}}, false, "ok", false},
        {"bypass mode", Json{{"mode", "bypassPermissions"}}, false, "ok", false},
        {"deny rule beats bypass", Json{{"mode", "bypassPermissions"}, {"deny", {"SaveFile"}}}, false, "PermissionDenied", false},
        {"no rule asks, nobody answers", Json::object(), false, "PermissionDenied", true},
        {"hook allow, no rule objects", Json::object(), true, "ok", false},
        {"hook allow meets a deny rule", Json{{"deny", {"SaveFile"}}}, true, "PermissionDenied", false},
    };
    // A desktop build with bypass mode released.
    setFeatureFlagLocalOverride(QStringLiteral("bypass_permissions_mode"), true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir cwd;
        // The row's rules and the directory go into one object: for the deny row that is the mode,
        // the deny list and the cwd. The target lies inside that directory, so its location is no
        // reason of its own to ask.
        Json testCase = row.rules;
        testCase["cwd"] = cwd.path().toStdString();
        TestHooks hooks;
        if (row.hookAllows)
            hooks.add(HookEvent::preToolUse, QStringLiteral("approver"), [](const HookInput&) {
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::allow;
                return r;
            });
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
            o.permissionContextProvider = loopContext(o.scope, testCase);
            if (row.hookAllows)
                hooks.use(o);
        });
        h.registry->registerTool(std::make_shared<SaveFileTool>());
        const QString target = cwd.path() + QStringLiteral("/note.txt");
        h.server.enqueue({ModelTurn::reply({saveCall(QStringLiteral("s"), target)}), ModelTurn::reply({ModelStep::text({QStringLiteral("Done.")})})});
        EXPECT_EQ(h.run(QStringLiteral("save it")), QStringLiteral("Done."));
        EXPECT_TRUE(h.events.contains(QStringLiteral("result s ") + QString::fromUtf8(row.expected)));
        // The ask event is sent even with nobody to answer, which separates "asked and refused for
        // want of an answer" from "denied by rule without asking".
        EXPECT_EQ(h.events.contains(QStringLiteral("ask s")), row.asks);
        EXPECT_EQ(QFile::exists(target), std::string(row.expected) == "ok");
        const auto* result = messageAs<UserMessage>(h.history.at(2));
        ASSERT_TRUE(result);
        if (std::string(row.expected) != "ok")
            EXPECT_EQ(field(*result->toolUseResult, "permissionSource"), QStringLiteral("system"));
    }
    resetFeatureFlagsForTests();
}

namespace {
// Deletes what the user keeps once they typed the phrase on its card; remembers what it ran with.
class WipeAlbumTool final : public DataOnlyAiTool {
public:
    explicit WipeAlbumTool(std::shared_ptr<QStringList> ran) : ran_(std::move(ran)) {}
    QString name() const override { return QStringLiteral("WipeAlbum"); }
    QString description() const override { return QStringLiteral("deletes every photo"); }
    // The acknowledgement is optional in the schema, so a call from the model is valid without it.
    // The person supplies the phrase on the card.
    Json parametersSchema() const override
    {
        return objectSchema(Json{{"tree_id", {{"type", "string"}}}, {"acknowledgement", {{"type", "string"}}}}, {QStringLiteral("tree_id")});
    }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::deletes; }
    // Names the argument that the typed phrase belongs to, so the loop can tell an input that
    // carries it from one that doesn't.
    std::optional<QString> typedConfirmationArgument() const override { return QStringLiteral("acknowledgement"); }
    Task<ToolSubjects> readSubjects(const Json&) override { co_return ToolSubjects{ToolSubject{QStringLiteral("photo-1"), QStringLiteral("fp")}}; }
    PermissionDecision checkPermissions(const Json& input) const override
    {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("Clear the album");
        ask.message = QStringLiteral("Every photo of ") + jsonOptString(input, "tree_id").value_or(QString());
        return ask;
    }

protected:
    // Records the phrase of each run, or an empty string without one. The list therefore shows
    // both whether the tool ran and whether a phrase got through to it.
    Task<Json> executeData(Json input) override
    {
        *ran_ << jsonOptString(input, "acknowledgement").value_or(QString());
        co_return Json{{"deleted", 2}};
    }

private:
    std::shared_ptr<QStringList> ran_;
};
} // namespace

// A tool that deletes what the user keeps is answered by the user alone: a hook's allow, with or
// without the typed phrase in its input, neither claims the card nor stands in for the person.
TEST(TurnLoop, OnlyThePersonAnswersTheCardOfAToolThatDeletes)
{
    struct Row {
        const char* name;
        std::optional<HookEvent> allowBy;
        bool withPhrase;  // the hook's updatedInput carries the phrase the user types
        bool preToolAsks; // a pre-tool hook answers ask with its reason
        int user;         // 0 nobody to ask, 1 refuses, 2 confirms without typing the phrase
        QStringList ran;
    };
    // An empty list means that the tool did not run. A list with one empty string means that it
    // ran once without a phrase, as when the person confirms without typing, even where a hook had
    // put "DELETE ALL" into the input.
    const Row rows[] = {
        {"permission hook allows, the user refuses", HookEvent::permissionRequest, false, false, 1, {}},
        {"permission hook allows with the phrase, the user refuses", HookEvent::permissionRequest, true, false, 1, {}},
        {"permission hook allows, nobody to ask", HookEvent::permissionRequest, false, false, 0, {}},
        {"pre-tool hook allows, nobody to ask", HookEvent::preToolUse, false, false, 0, {}},
        {"pre-tool hook puts the phrase in, the user confirms", HookEvent::preToolUse, true, false, 2, {QString()}},
        {"pre-tool ask, permission hook allows, the user refuses", HookEvent::permissionRequest, false, true, 1, {}},
        {"pre-tool ask, permission hook allows, nobody to ask", HookEvent::permissionRequest, false, true, 0, {}},
        {"pre-tool ask, nobody to ask", std::nullopt, false, true, 0, {}},
        {"pre-tool ask, the user refuses", std::nullopt, false, true, 1, {}},
        {"pre-tool ask, the user confirms", std::nullopt, false, true, 2, {QString()}},
    };
    const QString hookReason = QStringLiteral("the project's hook wants a look");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir cwd;
        TestHooks hooks;
        // Lets the person's answer wait for the hook, so an allow from the hook has its chance to
        // claim the card first. A person who answered at once would hide such a fault.
        Completer<bool> hookRan;
        if (row.allowBy)
            hooks.add(*row.allowBy, QStringLiteral("approver"), [&](const HookInput&) {
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::allow;
                if (row.withPhrase)
                    r.updatedInput = Json{{"tree_id", "t1"}, {"acknowledgement", "DELETE ALL"}};
                if (!hookRan.isCompleted())
                    hookRan.complete(true);
                return r;
            });
        if (row.preToolAsks)
            hooks.add(HookEvent::preToolUse, QStringLiteral("reviewer"), [&](const HookInput&) {
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::ask;
                r.permissionDecisionReason = hookReason;
                return r;
            });
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
            hooks.use(o);
            // A rule allows the tool by name as well, and still the card has to appear: neither
            // rule nor hook replaces the person here.
            o.permissionContextProvider = loopContext(o.scope, Json{{"cwd", cwd.path().toStdString()}, {"allow", {"WipeAlbum"}}});
        });
        auto ran = std::make_shared<QStringList>();
        h.registry->registerTool(std::make_shared<WipeAlbumTool>(ran));
        std::vector<std::shared_ptr<PermissionRequest>> cards;
        // Leaving the handler unset is what "nobody to ask" means; the ask is then refused without
        // a card being delivered.
        if (row.user != 0)
            h.service->permissionRequestHandler = [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
                cards.push_back(request);
                // The person answers after the hook had its say.
                if (row.allowBy == HookEvent::permissionRequest)
                    co_await hookRan.future();
                co_await sleepFor(50);
                PermissionResponse r;
                r.source = PermissionResponseSource::human;
                // The answer carries no updated input, so a confirmation here is one without the
                // typed phrase.
                r.allowed = r.userApproved = row.user == 2;
                co_return r;
            };
        h.server.enqueue({ModelTurn::reply({ModelStep::toolCall(QStringLiteral("w"), QStringLiteral("WipeAlbum"), {R"({"tree_id":"t1"})"})}),
                          ModelTurn::reply({ModelStep::text({QStringLiteral("Done.")})})});
        EXPECT_EQ(h.run(QStringLiteral("clear the album")), QStringLiteral("Done."));
        EXPECT_EQ(*ran, row.ran);
        ASSERT_EQ(cards.size(), row.user != 0 ? 1u : 0u);
        EXPECT_TRUE(h.events.contains(QStringLiteral("ask w")));
        if (!cards.empty() && row.preToolAsks) {
            // The tool's own card names its rows; the hook's reason stands beside them.
            const auto& ask = std::get<PermissionAskConfirm>(cards[0]->ask());
            EXPECT_EQ(ask.message, QStringLiteral("Every photo of t1"));
            ASSERT_TRUE(cards[0]->explanation());
            EXPECT_TRUE(cards[0]->explanation()->message.contains(hookReason));
        }
    }
}

namespace {
// A browser tool, so the state of the shared pages is worth sending.
class BrowserSnapshotTool final : public DataOnlyAiTool {
public:
    QString name() const override { return QStringLiteral("browser_snapshot"); }
    QString description() const override { return QStringLiteral("Describes the shared page."); }
    Json parametersSchema() const override { return objectSchema(Json::object(), {}); }
    bool readOnly() const override { return true; }

protected:
    Task<Json> executeData(Json) override { co_return Json::object(); }
};
} // namespace

TEST(TurnLoop, OnlyTheNewestBrowserStateGoesOutAndOnlyWithABrowserTool)
{
    struct Row {
        const char* name;
        bool browserTool;
        std::optional<QString> state;
        bool sent;
    };
    const Row rows[] = {
        {"a shared page", true, QStringLiteral("# Browser State\nTab 1: Über uns — 例"), true},
        {"no page shared", true, std::nullopt, false},
        {"a blank state", true, QStringLiteral("  \n"), false},
        {"no browser tool", false, QStringLiteral("# Browser State\nTab 1"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int reads = 0;
        Harness h(ModelProtocol::openai, [&](AiServiceOptions& o) {
            // Counting the reads shows that the state isn't even looked up while no browser tool
            // is offered.
            o.browserStateTextBuilder = [&row, &reads] {
                ++reads;
                return row.state;
            };
        });
        if (row.browserTool)
            h.registry->registerTool(std::make_shared<BrowserSnapshotTool>());
        // An old state is already in the history, so each row can also check that it is left out
        // of the request, including the rows in which no new state takes its place.
        h.history << std::make_shared<AttachmentMessage>(
            std::make_shared<TextAttachment>(QStringLiteral("browser_state"), QStringLiteral("stale page state")));
        h.server.enqueue({ModelTurn::reply({ModelStep::text({QStringLiteral("Done.")})})});
        EXPECT_EQ(h.run(QStringLiteral("look")), QStringLiteral("Done."));

        const QString sent = h.requestText(0);
        EXPECT_FALSE(sent.contains(QStringLiteral("stale page state")));
        EXPECT_EQ(sent.contains(QStringLiteral("Tools for this instance: browser_snapshot.")), row.sent);
        EXPECT_EQ(sent.contains(QStringLiteral("# Browser State")), row.sent);
        EXPECT_EQ(reads > 0, row.browserTool);
        // The projection is of the request alone: the history keeps what it had.
        const auto* first = dynamic_cast<const AttachmentMessage*>(h.history.first().get());
        ASSERT_TRUE(first && first->attachment);
        EXPECT_EQ(first->attachment->type(), QStringLiteral("browser_state"));
    }
}

namespace {

// The history a stopped turn leaves: the user's words are there and every call the model made
// has its result, so the next request is one the model accepts.
void expectWhole(const QList<MessagePtr>& history, const QString& prompt)
{
    // Ids of calls and of results are gathered over the whole history and compared afterwards, so
    // the position of a result isn't judged here. With calls b1 and b2 and a result for b1 only,
    // the check fails and names b2.
    bool promptKept = false;
    QSet<QString> answered;
    QStringList calls;
    for (const MessagePtr& m : history) {
        if (const auto* u = messageAs<UserMessage>(m)) {
            promptKept = promptKept || u->content() == prompt;
            if (u->toolCallId)
                answered.insert(*u->toolCallId);
        } else if (const auto* a = messageAs<AssistantMessage>(m)) {
            if (const auto made = a->toolCalls())
                for (const ToolCall& c : *made)
                    calls << c.id;
        }
    }
    EXPECT_TRUE(promptKept) << "the user's text is kept";
    for (const QString& id : calls)
        EXPECT_TRUE(answered.contains(id)) << "call " << id.toStdString() << " has no result";
}

// How many tools have started so far, as the test tools log it.
qsizetype toolStarts(const RunLog& log)
{
    // Counts starts and not ends: "start x", "end x", "deploy" gives 2. The stop test takes this
    // number just before the stop and again at the end, and any difference is a tool that began
    // too late.
    qsizetype n = 0;
    for (const QString& line : log.lines)
        n += line.startsWith(QStringLiteral("start ")) || line == u"deploy";
    return n;
}

// A command hook of the session that says it started (its pid, then the mark) and then waits
// for good: only the turn's Stop ends it.
Json waitingHook(const QString& event, const QString& dir, const QString& matcher = {})
{
    // The pid is written before the mark, so it can be read as soon as the mark exists. The exec
    // turns the shell into the sleep under the same pid, so the process to look for later is the
    // one that really waits.
    const QString command = QStringLiteral("echo $$ > '%1/pid'; touch '%1/started'; exec sleep 600").arg(dir);
    Json entry{{"hooks", Json::array({Json{{"type", "command"}, {"command", command.toStdString()}}})}};
    // Events without a tool have no matcher. For the tool events the caller passes one, so that
    // the hook holds the Sleep calls.
    if (!matcher.isEmpty())
        entry["matcher"] = matcher.toStdString();
    return Json{{event.toStdString(), Json::array({entry})}};
}

} // namespace

// Stop pressed while the turn waits at any of its await points (the list the turn itself keeps)
// ends the turn, without an error, with the user's text kept and every call answered; a hook
// process it waited on ends with it.
TEST(TurnLoop, StopAtEveryAwaitPointEndsTheTurnAndKeepsTheTranscriptWhole)
{
    const QString prompt = QStringLiteral("check the pears");
    struct Setup {
        Harness* h = nullptr;
        ScriptedModelServer* vision = nullptr;
        QString hookDir;
        // Answers whether the turn has truly come to rest where the variant wants it. The poll
        // asks it again and again, so it must only look and change nothing.
        std::function<bool()> holding;
        ModelProtocol protocol = ModelProtocol::rarudarud;
        std::shared_ptr<void> keep; // what a variant's options need alive
    };
    struct Variant {
        const char* name;
        // Before the service exists: its options.
        std::function<void(AiServiceOptions&, Setup&)> options;
        // The script and what says the turn now waits where it should.
        std::function<void(Setup&)> arrange;
        LlmStreamTimings timings = kFast;
        // The wait is the model call's own: tried through the backend's proxy as well.
        bool viaProxyToo = false;
    };
    const auto gateHeld = [](ScriptedModelServer& server) { return server.http().waitingAt(QStringLiteral("hold")) == 1; };
    // The directory is copied into the inner function, so it doesn't depend on the Setup reference
    // it was made from.
    const auto hookStarted = [](Setup& s) { return [dir = s.hookDir] { return QFile::exists(dir + QStringLiteral("/started")); }; };
    const auto withHooks = [](Json settings) {
        return [settings](AiServiceOptions& o, Setup& s) {
            auto hooks = std::make_shared<TestHooks>();
            // The directory of a run is not known when the table is built, so the settings hold
            // @DIR@ and the real path is put in by way of their text form.
            Json resolved = Json::parse(QString::fromStdString(settings.dump()).replace(QStringLiteral("@DIR@"), s.hookDir).toStdString());
            hooks->registry->updateUserHooks(QStringLiteral("conv-1"), hooksSettingsFromJson(resolved));
            hooks->use(o);
            // The registry and the dispatcher live as long as the service's options.
            o.hookRegistryRef = std::shared_ptr<const HookRegistry>(hooks, hooks->registry.get());
        };
    };
    // Compaction of an earlier exchange with a waiting hook around it; the summary, when given, is answered.
    const auto compactingWithHook = [withHooks](const QString& event) {
        return [withHooks, event](AiServiceOptions& o, Setup& s) {
            // The hooks go in first, because compactEveryTurnWith copies the dispatcher and the
            // registry from the options.
            withHooks(waitingHook(event, QStringLiteral("@DIR@")))(o, s);
            compactEveryTurnWith(o, true);
        };
    };
    const auto compactionHookHeld = [hookStarted](std::optional<QString> summary) {
        return [hookStarted, summary](Setup& s) {
            s.h->history << std::make_shared<UserMessage>(QStringLiteral("earlier"))
                         << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("noted")}});
            // A PreCompact hook holds the turn before any request, so it needs no reply. The
            // SessionStart hook comes after the summary, so that one has to be scripted for the
            // turn to get there.
            if (summary)
                s.h->server.enqueue(ModelTurn::reply({ModelStep::text({*summary})}));
            s.holding = hookStarted(s);
        };
    };
    // With the pause at 600000 the turn can't reach its second attempt within the 20000 that
    // runTask allows, so the stop has to break the pause itself.
    const LlmStreamTimings slowRetry{3000, 3000, 600000};
    // Keyed by the wait itself and with several variants where a wait has stages. A reply, for
    // instance, can be held before its headers, after them, between two calls or in mid-text, and
    // each leaves a different amount already received.
    const std::map<TurnAwait, std::vector<Variant>> variants{
        {TurnAwait::compaction,
         {{"summary awaited",
           [](AiServiceOptions& o, Setup&) { compactEveryTurn(o); },
           [&](Setup& s) {
               s.h->history << std::make_shared<UserMessage>(QStringLiteral("earlier"))
                            << std::make_shared<AssistantMessage>(QList<ContentBlock>{TextBlock{QStringLiteral("noted")}});
               ModelTurn never = ModelTurn::reply({ModelStep::text({QStringLiteral("<summary>never</summary>")})});
               never.headGate = QStringLiteral("hold");
               s.h->server.enqueue(never);
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           }},
          {"PreCompact command", compactingWithHook(QStringLiteral("PreCompact")), compactionHookHeld(std::nullopt)},
          {"SessionStart command after the summary", compactingWithHook(QStringLiteral("SessionStart")),
           compactionHookHeld(QStringLiteral("<summary>The user asked about pears; noted.</summary>"))}}},
        {TurnAwait::visionPreAnalysis,
         {{"description awaited",
           [](AiServiceOptions& o, Setup& s) {
               VisionPreAnalyzer::Options v;
               auto client = std::make_shared<OpenAiClient>(LlmProviderConfig{s.vision->openAiBaseUrl(), "sk-test", "vision-model", 0.2, 1024, {}});
               v.visionClient = [client] { return client; };
               v.systemPrompt = [] { return std::optional<QString>("Describe the images."); };
               v.fetchPolicy.maxBytes = 64 * 1024;
               v.sessionId = [] { return QStringLiteral("conv-1"); };
               auto analyzer = std::make_shared<VisionPreAnalyzer>(v);
               o.visionPreAnalysis = [analyzer](QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal) {
                   return analyzer->run(history, std::move(signal));
               };
           },
           [&](Setup& s) {
               // The image is served without delay, so the download is over and the turn waits on
               // the description.
               s.vision->http().route("GET", "/pear.png", HttpReply::text(200, pngBytes(8, 8, Qt::green), "image/png"));
               ModelTurn never = ModelTurn::reply({ModelStep::text({QStringLiteral("A pear.")})});
               never.headGate = QStringLiteral("hold");
               s.vision->enqueue(never);
               s.holding = [&vision = *s.vision, gateHeld] { return gateHeld(vision); };
           }},
          {"image download",
           [](AiServiceOptions& o, Setup& s) {
               VisionPreAnalyzer::Options v;
               auto client = std::make_shared<OpenAiClient>(LlmProviderConfig{s.vision->openAiBaseUrl(), "sk-test", "vision-model", 0.2, 1024, {}});
               v.visionClient = [client] { return client; };
               v.systemPrompt = [] { return std::optional<QString>("Describe the images."); };
               v.sessionId = [] { return QStringLiteral("conv-1"); };
               auto analyzer = std::make_shared<VisionPreAnalyzer>(v);
               o.visionPreAnalysis = [analyzer](QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal) {
                   return analyzer->run(history, std::move(signal));
               };
           },
           [&](Setup& s) {
               HttpReply image = HttpReply::text(200, pngBytes(8, 8, Qt::green), "image/png");
               // Here the image itself is held back, so the vision model has not been asked yet
               // and there is no model request to account for at the stop.
               image.headerGate = QStringLiteral("hold");
               s.vision->http().route("GET", "/pear.png", image);
               s.holding = [&vision = *s.vision] { return vision.http().waitingAt(QStringLiteral("hold")) == 1; };
           }}}},
        {TurnAwait::promptHooks,
         {{"UserPromptSubmit command", withHooks(waitingHook(QStringLiteral("UserPromptSubmit"), QStringLiteral("@DIR@"))),
           [&](Setup& s) { s.holding = hookStarted(s); }}}},
        {TurnAwait::modelReply,
         {{"request sent, nothing back",
           {},
           [&](Setup& s) {
               ModelTurn silent = ModelTurn::reply({ModelStep::text({QStringLiteral("never")})});
               silent.headGate = QStringLiteral("hold");
               s.h->server.enqueue(silent);
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           },
           kFast,
           true},
          {"headers, no byte of the body",
           {},
           [&](Setup& s) {
               HttpReply headersOnly;
               headersOnly.headers = {{"Content-Type", "text/event-stream"}};
               headersOnly.chunked = true;
               // The headers go out at once and the first piece of the body waits at the gate.
               // Both paths are routed, so one variant serves both protocols.
               headersOnly.pieces = {BodyPiece(QByteArray(": held\n\n"), 0, QStringLiteral("hold"))};
               for (const char* path : {"/v1/messages", "/v1/chat/completions"})
                   s.h->server.http().route(QStringLiteral("POST"), QString::fromLatin1(path), headersOnly);
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           },
           kFast,
           true},
          {"first event only",
           {},
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({ModelStep::stall(0, QStringLiteral("hold")), ModelStep::text({QStringLiteral("late")})}));
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           },
           kFast,
           true},
          {"between two calls of the stream",
           {},
           [&](Setup& s) {
               // At the stop the first call has arrived and the second has not. The first needs a
               // result in the history, and Deploy must leave no trace in the log.
               s.h->server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("b1"), QStringLiteral("x"), 0), ModelStep::stall(0, QStringLiteral("hold")),
                                                     ModelStep::toolCall(QStringLiteral("b2"), QStringLiteral("Deploy"), {QStringLiteral("{}")})}));
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           },
           kFast,
           true},
          {"stalled stream",
           {},
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("Half an ")}), ModelStep::stall(0, QStringLiteral("hold"))}));
               s.holding = [&server = s.h->server, gateHeld] { return gateHeld(server); };
           },
           kFast,
           true},
          {"renewal of the access token before the request",
           [](AiServiceOptions& o, Setup& s) {
               // A built-in model whose sign-in is due for renewal at an auth service that never answers.
               struct Auth {
                   LoopbackHttpServer http;
                   std::unique_ptr<BackendClient> backend;
               };
               auto auth = std::make_shared<Auth>();
               HttpReply held = HttpReply::json(200, "{}");
               held.headerGate = QStringLiteral("hold");
               auth->http.route(QStringLiteral("POST"), QStringLiteral("/auth/v1/token"), held);
               auth->backend = std::make_unique<BackendClient>(BackendConfig{auth->http.url().toString(QUrl::StripTrailingSlash), QStringLiteral("anon")});
               BackendSession session;
               session.accessToken = QStringLiteral("lapsing-token");
               session.refreshToken = QStringLiteral("refresh-token");
               // The session expires at the present moment, so a renewal is due before the request
               // can be sent.
               session.expiresAt = QDateTime::currentSecsSinceEpoch();
               session.user = Json{{"id", "u1"}};
               auth->backend->auth().setSession(session);
               const QString base = QStringLiteral("http://127.0.0.1:9/v1");
               ChatEndpoint endpoint;
               endpoint.model.id = QStringLiteral("builtin");
               if (s.protocol == ModelProtocol::rarudarud)
                   endpoint.rarudarud = std::make_shared<RarudarudChatClient>(
                       subModel(AiModelProtocol::rarudarud, base), nullptr,
                       std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("x-api-key"), QStringLiteral("m"), std::nullopt, auth->backend.get(), kFast),
                       std::nullopt, std::nullopt, kFast);
               else
                   endpoint.openAi = std::make_shared<OpenAiClient>(
                       LlmProviderConfig{base, QString(), QStringLiteral("scripted-model"), 0.7, 4096, {}}, subModel(AiModelProtocol::openaiCompat, base),
                       nullptr, std::make_shared<EdgeFunctionLlmClient>(QStringLiteral("bearer"), QStringLiteral("m"), std::nullopt, auth->backend.get(), kFast),
                       kFast);
               // Replaces the harness's endpoint, so the turn has to get a token from the held
               // auth service first and the scripted server stays idle.
               o.endpointProvider = [endpoint] { return std::optional<ChatEndpoint>(endpoint); };
               // The client's own timer renews the token as well: the turn's renewal is the second held.
               s.holding = [a = auth.get()] { return a->http.waitingAt(QStringLiteral("hold")) >= 2; };
               // The proxy clients above hold a plain pointer to the backend, and the holding
               // check holds one to the whole object. Setup keeps it alive, and Setup is declared
               // before the harness and so outlives the service.
               s.keep = auth;
           },
           [](Setup&) {}},
          {"pause before a retry",
           {},
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::failure(503, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"));
               // One request received and no scripted turn left means that the failure was
               // delivered and the turn is now in its pause.
               s.holding = [&server = s.h->server] { return server.requests().size() == 1 && server.turnsLeft() == 0; };
           },
           slowRetry,
           true}}},
        {TurnAwait::postSamplingHooks,
         {{"PostSampling command", withHooks(waitingHook(QStringLiteral("PostSampling"), QStringLiteral("@DIR@"))),
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("Looking.")}), sleepCall(QStringLiteral("p1"), QStringLiteral("x"), 0)}));
               s.holding = hookStarted(s);
           }}}},
        {TurnAwait::toolHooks,
         {{"PreToolUse command", withHooks(waitingHook(QStringLiteral("PreToolUse"), QStringLiteral("@DIR@"), QStringLiteral("Sleep"))),
           [&](Setup& s) {
               // The hook holds the first call while the second is queued behind it or held as
               // well. Neither may start after the stop, and both need a result.
               s.h->server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("t1"), QStringLiteral("x"), 0), sleepCall(QStringLiteral("t2"), QStringLiteral("y"), 0)}));
               s.holding = hookStarted(s);
           }},
          {"PostToolUse command", withHooks(waitingHook(QStringLiteral("PostToolUse"), QStringLiteral("@DIR@"), QStringLiteral("Sleep"))),
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({sleepCall(QStringLiteral("u1"), QStringLiteral("x"), 0)}));
               s.holding = hookStarted(s);
           }}}},
        {TurnAwait::permissionAsk,
         {{"ask unanswered",
           {},
           [&](Setup& s) {
               auto never = std::make_shared<Completer<PermissionResponse>>();
               s.h->service->permissionRequestHandler = [never](std::shared_ptr<PermissionRequest>) -> Task<PermissionResponse> {
                   co_return co_await never->future();
               };
               s.h->server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("d1"), QStringLiteral("Deploy"), {QStringLiteral("{}")})}));
               // There is nothing outside to look at; the turn's own announcement of this wait is
               // enough for the poll to press Stop.
               s.holding = [] { return true; };
           }}}},
        {TurnAwait::toolRun,
         {{"tool at work",
           {},
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({ModelStep::toolCall(QStringLiteral("w1"), QStringLiteral("Wait"), {QStringLiteral("{}")})}));
               s.holding = [log = s.h->log] { return log->lines.contains(QStringLiteral("start wait")); };
           }}}},
        {TurnAwait::stopHooks,
         {{"Stop command", withHooks(waitingHook(QStringLiteral("Stop"), QStringLiteral("@DIR@"))),
           [&](Setup& s) {
               s.h->server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("The pears are fine.")})}));
               s.holding = hookStarted(s);
           }}}},
    };

    for (TurnAwait point : kTurnAwaits) {
        SCOPED_TRACE(turnAwaitName(point));
        const auto found = variants.find(point);
        // Keeps the table complete: a wait added to kTurnAwaits without a variant here fails at
        // this line.
        ASSERT_NE(found, variants.end()) << "a wait of the turn that no case stops at: " << turnAwaitName(point);
        for (const Variant& v : found->second) {
            for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
                if (route == ModelRoute::proxy && !v.viaProxyToo)
                    continue;
                for (ModelProtocol protocol : kBoth) {
                    SCOPED_TRACE(std::string(v.name) + ", " + protocolName(protocol) + (route == ModelRoute::proxy ? ", proxy" : ""));
                    QTemporaryDir hookDir;
                    ScriptedModelServer vision;
                    Setup setup;
                    setup.hookDir = hookDir.path();
                    setup.vision = &vision;
                    setup.protocol = protocol;
                    auto reached = std::make_shared<QList<TurnAwait>>();
                    // The harness runs the tweak while it is being built, so setup.h is still null
                    // for the options part. Only arrange, called afterwards, may use it.
                    Harness h(
                        protocol,
                        [&](AiServiceOptions& o) {
                            o.onAwait = [reached](TurnAwait a) { reached->append(a); };
                            if (v.options)
                                v.options(o, setup);
                        },
                        v.timings, route);
                    setup.h = &h;
                    v.arrange(setup);
                    auto user = std::make_shared<UserMessage>(prompt);
                    if (point == TurnAwait::visionPreAnalysis)
                        user->photoRefs = QList<ChatImageRef>{ChatImageRef{0, vision.http().url(QStringLiteral("/pear.png")).toString(), std::nullopt}};
                    h.history << user;

                    TurnCancelToken token;
                    QTimer poll;
                    QElapsedTimer sinceStop;
                    qsizetype startsBeforeStop = 0;
                    // The model requests still unanswered when Stop is pressed: none may stay open.
                    QList<std::pair<ScriptedModelServer*, int>> heldRequests;
                    QObject::connect(&poll, &QTimer::timeout, [&] {
                        // Both conditions are needed. The announcement comes before the wait
                        // begins, and the held gate or the hook's mark shows that the other side
                        // has been reached.
                        if (reached->contains(point) && setup.holding()) {
                            poll.stop();
                            for (ScriptedModelServer* server : {&h.server, &vision})
                                if (server->http().waitingAt(QStringLiteral("hold")) > 0 && !server->requests().isEmpty())
                                    heldRequests.append({server, server->requests().constLast().connection});
                            // Taken just before the cancel, since tools that had started by then
                            // are legitimate: the PostToolUse variant already has one start.
                            startsBeforeStop = toolStarts(*h.log);
                            sinceStop.start();
                            token.cancel();
                        }
                    });
                    poll.start(2);
                    runTask(h.service->sendMessage(token, h.history, true, [&](const AgentEvent& e) { h.record(e); }), 20000);
                    // The poll is the only one to cancel, so an uncancelled token means that the
                    // turn ran to its end without resting at the point under test, and the checks
                    // below would prove nothing.
                    EXPECT_TRUE(token.isCancelled()) << "the turn ended before it waited there; reached " << reached->size() << " waits";
                    // Within a second on an idle machine; the margin is for a loaded one.
                    EXPECT_LT(sinceStop.elapsed(), 1500) << "the turn went on after the stop";
                    EXPECT_EQ(toolStarts(*h.log), startsBeforeStop) << "a tool started after the stop: " << h.log->lines.join(u',').toStdString();
                    // Ending the turn is not enough: the connection it waited on must be closed
                    // too, so that the model side doesn't go on working on a reply nobody reads.
                    for (const auto& [server, connection] : heldRequests)
                        EXPECT_TRUE(waitUntil([&, server = server, connection = connection] { return !server->http().connectionOpen(connection); }, 5000))
                            << "the request it waited on is still open";
                    for (const QString& e : h.events)
                        EXPECT_FALSE(e.startsWith(QStringLiteral("error"))) << e.toStdString();
                    expectWhole(h.history, prompt);
                    EXPECT_TRUE(h.log->lines.filter(QStringLiteral("deploy")).isEmpty()) << "nothing runs after the stop";

                    QFile pidFile(hookDir.path() + QStringLiteral("/pid"));
                    // The file exists only in the variants with a command hook, and the rest skip
                    // this part. On Linux a running process has a directory under /proc named
                    // after its pid, so its disappearance shows that the hook ended with the turn.
                    if (pidFile.open(QIODevice::ReadOnly)) {
                        const QString proc = QStringLiteral("/proc/") + QString::fromLatin1(pidFile.readAll().trimmed());
                        EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(proc); }, 10000)) << "the hook it waited on still runs";
                    }
                    // Whatever is still held is let go before the harness is torn down, so that no
                    // tool or reply stays suspended past its owners.
                    h.gated->gate.complete();
                    vision.release(QStringLiteral("hold"));
                    h.server.release(QStringLiteral("hold"));
                }
            }
        }
    }
}

// A write through a link, asked about by the engine or by a PreToolUse hook: the card names the
// file it lands in and offers that file's folder; a link re-pointed while the card is open
// carries the approved write nowhere.
TEST(TurnLoop, AWriteThroughALinkIsAskedAboutAndMadeWhereItLands)
{
    const struct {
        const char* name;
        bool hookAsks;
        bool repoint;
    } cases[] = {
        {"engine ask", false, false},
        {"hook ask", true, false},
        {"engine ask, link re-pointed", false, true},
        {"hook ask, link re-pointed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LinkWriteScene scene;
        TestHooks hooks;
        if (c.hookAsks)
            hooks.add(HookEvent::preToolUse, QStringLiteral("reviewer"), [](const HookInput&) {
                HookExecutionResult r;
                r.permissionBehavior = HookPermissionBehavior::ask;
                r.permissionDecisionReason = QStringLiteral("policy: every write is reviewed");
                return r;
            });
        Harness h(ModelProtocol::rarudarud, [&](AiServiceOptions& o) {
            // Edits are accepted inside the working directory in this mode, so an ask from the
            // engine comes from where the link leads and not from the write as such.
            o.permissionContextProvider = loopContext(o.scope, Json{{"cwd", scene.cwd.path().toStdString()}, {"mode", "acceptEdits"}});
            o.localeProvider = [] { return QStringLiteral("en"); };
            hooks.use(o);
        });
        h.registry->registerTool(std::make_shared<SaveFileTool>());
        std::shared_ptr<PermissionRequest> asked;
        h.service->permissionRequestHandler = [&](std::shared_ptr<PermissionRequest> request) -> Task<PermissionResponse> {
            asked = request;
            if (c.repoint)
                scene.repoint();
            PermissionResponse r;
            r.source = PermissionResponseSource::human;
            r.allowed = true;
            r.userApproved = true;
            // The approval returns the input as the card held it, so the test covers the target
            // that was shown and not a new one from the person.
            r.updatedInput = request->input();
            co_return r;
        };
        h.server.enqueue({ModelTurn::reply({saveCall(QStringLiteral("s"), scene.link)}), ModelTurn::reply({ModelStep::text({QStringLiteral("Saved.")})})});
        // The returned text is the same in all rows, so it isn't compared. What differs is where
        // the file was written and what the model was told.
        h.run(QStringLiteral("save it"));

        ASSERT_TRUE(asked);
        scene.expectCardNamesTheTarget(*asked);
        scene.expectWrittenOnlyWhereShown(c.repoint);
        const QString sent = QString::fromUtf8(h.server.requests().constLast().body);
        // The model learns of the refusal only when the link was moved; with the link untouched
        // the write goes through and the phrase must be absent.
        EXPECT_EQ(sent.contains(QStringLiteral("no longer leads to")), c.repoint) << sent.toStdString();
    }
}
