// The protocol clients against the scripted model server: what each stream yields, how a
// stalled, cut or refused reply ends, what goes on the wire and what it costs.
#include "services/api/llm_http.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/api/sse_stream_guard.h"

#include "services/state/session_cost_accumulator.h"
#include "tests/support/async_test.h"
#include "tests/support/held_work_pool.h"
#include "tests/support/model_proxy_route.h"
#include "tests/support/resident_memory.h"
#include "tests/support/scripted_model_server.h"
#include "utils/async/abort_signal.h"
#include "utils/json_limits.h"
#include "utils/network_error.h"

#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;
using namespace tallisk::test;

namespace {

// What one call delivered, with its failure kept as a value, so that a test can check the partial
// output and the error side by side. oneShot fills only the text and the error.
struct StreamResult {
    QString text;
    QString reasoning;
    QList<ToolCall> calls;
    std::optional<LlmStreamDone> done;
    // Counts events of each kind, so 0 shows that nothing at all reached the consumer, not just no
    // text.
    int events = 0;
    std::exception_ptr error;

    // Rethrows the stored error to find out its type; null means no error or one of another type.
    // The pointer refers to a copy kept per thread, which the next successful call replaces, so it
    // should be used at once and not held across two results.
    const LlmHttpException* http() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const LlmHttpException& e) {
            static thread_local std::optional<LlmHttpException> kept;
            kept.emplace(e);
            return &*kept;
        } catch (...) {
        }
        return nullptr;
    }
};

// Drains the stream to its end and turns a throw into r.error, leaving what was collected before
// it in place. The stream is taken by value, so the coroutine's frame owns it for as long as it is
// read.
Task<StreamResult> collectStream(QCoro::AsyncGenerator<LlmStreamEvent> stream)
{
    StreamResult r;
    try {
        auto it = co_await stream.begin();
        while (it != stream.end()) {
            ++r.events;
            std::visit(
                [&](const auto& e) {
                    using T = std::decay_t<decltype(e)>;
                    // Text is added up, but reasoning can start over: a delta marked
                    // replacesEarlier drops what an abandoned attempt sent, so "first try"
                    // followed by "second " and "try" ends as "second try". The last branch takes
                    // the done event.
                    if constexpr (std::is_same_v<T, LlmTextDelta>)
                        r.text += e.text;
                    else if constexpr (std::is_same_v<T, LlmReasoningDelta>)
                        r.reasoning = e.replacesEarlier ? e.text : r.reasoning + e.text;
                    else if constexpr (std::is_same_v<T, LlmToolCallReady>)
                        r.calls << e.toolCall;
                    else
                        r.done = e;
                },
                *it);
            // Advancing resumes the client, so failures in the middle of a reply surface here and
            // those before the first event at begin().
            co_await ++it;
        }
    } catch (...) {
        r.error = std::current_exception();
    }
    co_return r;
}

// Short limits so that a stall is seen quickly; the rules are those of the real limits.
const LlmStreamTimings kFastClientTimings{300, 2000, 40};

// The prices of 3 and 15 per million tokens are the basis of the cost the first test expects, so
// changing them means working that figure out again.
AiSubModel subModel(AiModelProtocol protocol, const QString& baseUrl)
{
    AiSubModel m;
    m.protocol = protocol;
    m.baseUrl = baseUrl;
    m.model = QStringLiteral("scripted-model");
    m.apiKey = QStringLiteral("sk-test-key-123456");
    m.inputPricePerMtok = 3;
    m.outputPricePerMtok = 15;
    m.cacheReadPricePerMtok = 0.3;
    return m;
}

// One scripted server with a client of each protocol pointed at it and a shared cost counter.
// Tests mostly build a new one per case, so that queued turns, recorded requests and counted
// tokens do not carry over.
struct Clients {
    explicit Clients(LlmStreamTimings timings = kFastClientTimings, ModelRoute route = ModelRoute::direct)
        : timings(timings), proxy(route == ModelRoute::proxy ? std::make_unique<ProxyRoute>(server, timings) : nullptr)
    {
    }

    // The declaration order matters, since members are initialised in it: the proxy needs the
    // server and the timings, and the clients need the server's addresses and the proxy.
    LlmStreamTimings timings;
    ScriptedModelServer server;
    // Null on the direct route, in which case both clients are given a null pointer in its place.
    std::unique_ptr<ProxyRoute> proxy;
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    RarudarudChatClient vendor{subModel(AiModelProtocol::rarudarud, server.rarudarudBaseUrl()), nullptr, proxy ? proxy->vendor : nullptr, {}, {}, timings};
    OpenAiClient openAi{LlmProviderConfig{server.openAiBaseUrl(), QStringLiteral("sk-test-key-123456"), QStringLiteral("scripted-model"), 0.7, 4096, {}},
                        subModel(AiModelProtocol::openaiCompat, server.openAiBaseUrl()), nullptr, proxy ? proxy->openAi : nullptr, timings};

    // Sends the same one-line user message through either client and runs the event loop until the
    // stream has ended, so the caller gets a finished result. A timer set up by the test still
    // fires meanwhile.
    StreamResult stream(ModelProtocol protocol, std::shared_ptr<AbortSignal> signal = nullptr)
    {
        if (protocol == ModelProtocol::rarudarud) {
            RarudarudChatClient::StreamArgs a;
            a.cost = cost;
            a.pack.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
            a.cacheableSystemBlocks = {QStringLiteral("You are helpful.")};
            a.signal = signal;
            a.sessionId = QStringLiteral("conv-1");
            return runTask(collectStream(vendor.chatCompletionStream(a)));
        }
        OpenAiClient::StreamArgs a;
        a.cost = cost;
        a.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
        a.signal = signal;
        a.sessionId = QStringLiteral("conv-1");
        return runTask(collectStream(openAi.chatCompletionStream(a)));
    }
};

const ModelProtocol kBoth[] = {ModelProtocol::rarudarud, ModelProtocol::openai};

// A one-shot call's outcome, as the stream result holds it.
StreamResult oneShot(Clients& c, ModelProtocol protocol)
{
    // The done event and the calls stay empty here, so a test that uses both ways of calling can
    // compare only the text and the error.
    StreamResult r;
    try {
        LlmResponse response;
        if (protocol == ModelProtocol::rarudarud)
            response = runTask(c.vendor.chatCompletion(RarudarudPack{std::nullopt, Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, {}));
        else
            response = runTask(c.openAi.chatCompletionRaw(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), {}));
        r.text = response.content;
    } catch (...) {
        r.error = std::current_exception();
    }
    return r;
}

const char* name(ModelProtocol p)
{
    return p == ModelProtocol::rarudarud ? "rarudarud" : "openai";
}

} // namespace

// Two protocols, two write sizes and two line endings make eight runs, and each must give the same
// events: how the bytes are cut must not show in the result.
TEST(ModelClientStreams, YieldEventsWhateverTheWireCutsAndCountUsage)
{
    // Unicode text in pieces, reasoning, and a tool call whose arguments arrive in pieces; the
    // bytes go out one, then three at a time, so writes split UTF-8 characters and "\r\n".
    const QString text = QString::fromUtf8("Grüße 🌱 — 你好");
    for (ModelProtocol protocol : kBoth) {
        for (int writeBytes : {1, 3}) {
            for (bool crlf : {false, true}) {
                SCOPED_TRACE(std::string(name(protocol)) + " write " + std::to_string(writeBytes) + (crlf ? " crlf" : " lf"));
                Clients c;
                // The text is cut after "Grüß", and the argument pieces join to one JSON object
                // only when put together in order, so a client that parsed a piece by itself would
                // fail here.
                ModelTurn turn = ModelTurn::reply({ModelStep::thinking({QStringLiteral("let me "), QStringLiteral("think")}),
                                                   ModelStep::text({text.left(4), text.mid(4)}),
                                                   ModelStep::toolCall(QStringLiteral("call_1"), QStringLiteral("Read"),
                                                                       {QStringLiteral("{\"path\":"), QString::fromUtf8("\"/tmp/ä.txt\"}")})});
                turn.writeBytes = writeBytes;
                turn.crlf = crlf;
                turn.inputTokens = 1000;
                turn.outputTokens = 500;
                c.server.enqueue(turn);
                const StreamResult r = c.stream(protocol);
                ASSERT_FALSE(r.error) << errorText(r.error).toStdString();
                EXPECT_EQ(r.reasoning, QStringLiteral("let me think"));
                EXPECT_EQ(r.text, text);
                ASSERT_EQ(r.calls.size(), 1);
                EXPECT_EQ(r.calls[0], (ToolCall{"call_1", "Read", QString::fromUtf8("{\"path\":\"/tmp/ä.txt\"}")}));
                ASSERT_TRUE(r.done);
                // Both protocols report the same word, though the vendor's own stop_reason for
                // this is tool_use, as the next test shows.
                EXPECT_EQ(r.done->finishReason, QStringLiteral("tool_calls"));
                EXPECT_TRUE(r.done->raw.contains("usage"));
                EXPECT_EQ(c.cost->totalInputTokens(), 1000);
                EXPECT_EQ(c.cost->totalOutputTokens(), 500);
                // 1000 input tokens at 3 per million are 0.003 and 500 output tokens at 15 per
                // million are 0.0075, together 0.0105.
                EXPECT_NEAR(c.cost->totalCostUSD(), 0.0105, 1e-9);
                ASSERT_TRUE(c.cost->usageForModel(QStringLiteral("scripted-model")));
                // A single request shows that odd cuts are not mistaken for a broken reply and
                // retried.
                EXPECT_EQ(c.server.requests().size(), 1);
            }
        }
    }
}

// The done event carries a whole message put together from the pieces, in the shape of the
// protocol that was spoken. The comparison is by text, so the order of the members counts too.
TEST(ModelClientStreams, FinalMessageOfEachProtocol)
{
    Clients c;
    // The tool call comes without any argument piece. It still has to give an empty object, as
    // input in the raw message and as "{}" in the call's arguments.
    c.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("ok")}), ModelStep::toolCall("t1", "Glob", {})}));
    const StreamResult v = c.stream(ModelProtocol::rarudarud);
    ASSERT_TRUE(v.done);
    EXPECT_EQ(toJsonText(v.done->raw["content"]),
              QStringLiteral(R"([{"type":"text","text":"ok"},{"type":"tool_use","id":"t1","name":"Glob","input":{}}])"));
    EXPECT_EQ(v.done->raw["stop_reason"], "tool_use");
    EXPECT_EQ(v.calls.value(0).arguments, QStringLiteral("{}"));

    // Here the reasoning is kept beside the content under its own name, not mixed into the answer.
    c.server.enqueue(ModelTurn::reply({ModelStep::thinking({"hm"}), ModelStep::text({QStringLiteral("ok")})}));
    const StreamResult o = c.stream(ModelProtocol::openai);
    ASSERT_TRUE(o.done);
    EXPECT_EQ(o.done->finishReason, QStringLiteral("stop"));
    EXPECT_EQ(toJsonText(o.done->raw["choices"][0]["message"]),
              QStringLiteral(R"({"role":"assistant","content":"ok","reasoning_content":"hm"})"));
    // The count the scripted server reports for a turn that sets none of its own.
    EXPECT_EQ(o.done->raw["usage"]["prompt_tokens"], 12);
}

// The rule behind the table: a failure that may pass is tried once more as long as no answer text
// has gone out. Reasoning does not count as output, since the second attempt can replace it; text
// cannot be taken back, so after it the failure is final.
TEST(ModelClientStreams, StallsCutsAndStatusesAreRetriedOnceBeforeOutput)
{
    const auto text = ModelStep::text({QStringLiteral("partial answer")});
    const auto ok = ModelTurn::reply({ModelStep::text({QStringLiteral("fine")})});
    // The number of requests is what tells a retry from a first attempt that failed for good.
    // Status 0 stands for a failure of the connection, where no HTTP status explains the end.
    struct Case {
        const char* name;
        QList<ModelTurn> turns;
        QString text;          // what the consumer saw
        int status;            // -1: success; else the LlmHttpException status
        int requests;
        QString reasoning = {};  // the reasoning the consumer keeps
    };
    // The pause of 1500 is well past the 300 of kFastClientTimings, so the client gives up before
    // the late text arrives.
    ModelTurn stallFirst = ModelTurn::reply({ModelStep::stall(1500), ModelStep::text({"late"})});
    ModelTurn truncated = ModelTurn::reply({ModelStep::text({"cut"})});
    // The connection closes in good order but the protocol's end event is missing. The reply must
    // count as cut, with its text kept, and the second queued turn stays unused because text was
    // already out.
    truncated.omitTerminal = true;
    const QList<Case> cases = {
        {"503 then 200", {ModelTurn::failure(503, R"({"error":{"message":"busy"}})"), ok}, "fine", -1, 2},
        {"503 twice", {ModelTurn::failure(503, R"({"error":{"message":"busy"}})"), ModelTurn::failure(503, R"({"error":{"message":"still busy"}})")}, "", 503, 2},
        {"400 at once", {ModelTurn::failure(400, R"({"error":{"message":"bad"}})")}, "", 400, 1},
        {"501 is not retried", {ModelTurn::failure(501, "nope")}, "", 501, 1},
        {"stall before output, then 200", {stallFirst, ok}, "fine", -1, 2},
        {"stall twice", {stallFirst, stallFirst}, "", 0, 2},
        {"stall after text", {ModelTurn::reply({text, ModelStep::stall(1500)})}, "partial answer", 0, 1},
        {"cut before output, then 200", {ModelTurn::reply({ModelStep::thinking({"hm"}), ModelStep::cut()}), ok}, "fine", -1, 2},
        {"reasoning cut, then reasoning again",
         {ModelTurn::reply({ModelStep::thinking({"first try"}), ModelStep::cut()}),
          ModelTurn::reply({ModelStep::thinking({"second ", "try"}), ModelStep::text({"fine"})})},
         "fine", -1, 2, "second try"},
        {"cut after text", {ModelTurn::reply({text, ModelStep::cut()})}, "partial answer", 0, 1},
        {"clean close without the marker", {truncated, truncated}, "cut", 0, 1},
    };
    for (ModelProtocol protocol : kBoth) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(name(protocol)) + ": " + k.name);
            Clients c;
            c.server.enqueue(k.turns);
            const StreamResult r = c.stream(protocol);
            EXPECT_EQ(r.text, k.text);
            // Compared only where the row names it; other rows may leave reasoning behind that is
            // of no interest.
            if (!k.reasoning.isEmpty())
                EXPECT_EQ(r.reasoning, k.reasoning);
            if (k.status < 0) {
                EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
                EXPECT_TRUE(r.done);
            } else {
                ASSERT_TRUE(r.http()) << errorText(r.error).toStdString();
                EXPECT_EQ(r.http()->statusCode(), k.status);
                // Stalls and cuts share one fixed body, so the text does not depend on how the
                // connection broke.
                if (k.status == 0)
                    EXPECT_EQ(r.http()->body(), llmNetworkFailure().body());
                EXPECT_FALSE(r.done);
            }
            EXPECT_EQ(c.server.requests().size(), k.requests);
        }
    }
}

// The client has to stop reading at the protocol's own end event. If it waited for the connection
// to close, these replies would run into the idle limit and end as failures.
TEST(ModelClientStreams, AFinishedReplyEndsAtItsTerminalEvent)
{
    // Servers that keep the connection open after the last event, and chunks that carry
    // "error": null, still deliver the whole answer at once and let the connection go.
    const ModelTurn answer = ModelTurn::reply({ModelStep::text({QStringLiteral("fine "), QStringLiteral("answer")}),
                                               ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Glob"), {QStringLiteral("{\"pattern\":\"*\"}")})});
    // Nothing in this test releases the gate, so the server does not end these replies by itself.
    const QString gate = QStringLiteral("after-end");
    ModelTurn heldOpen = answer;
    heldOpen.holdOpenGate = gate;
    ModelTurn heldOpenBytewise = heldOpen;
    heldOpenBytewise.writeBytes = 1;
    QByteArray nullErrors = ScriptedModelServer::renderStream(ModelProtocol::openai, answer);
    // Puts a null error member at the head of the chunks. A client that tests only for the
    // member's presence would take each of them for a failure.
    nullErrors.replace("{\"id\":\"chatcmpl-scripted\"", "{\"error\":null,\"id\":\"chatcmpl-scripted\"");
    // Guards the replacement above: had it matched nothing, the row would pass without testing
    // anything.
    ASSERT_TRUE(nullErrors.contains("{\"error\":null,"));
    ModelTurn nullErrorTurn = ModelTurn::recorded(nullErrors);
    nullErrorTurn.holdOpenGate = gate;
    struct Case {
        const char* name;
        ModelProtocol protocol;
        ModelTurn turn;
    };
    const Case cases[] = {
        {"vendor stream open after message_stop", ModelProtocol::rarudarud, heldOpen},
        {"vendor stream open after message_stop, a byte a write", ModelProtocol::rarudarud, heldOpenBytewise},
        {"openai stream open after [DONE]", ModelProtocol::openai, heldOpen},
        {"openai chunks with a null error", ModelProtocol::openai, nullErrorTurn},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Clients c;
        c.server.enqueue(k.turn);
        const StreamResult r = c.stream(k.protocol);
        EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
        EXPECT_EQ(r.text, QStringLiteral("fine answer"));
        EXPECT_EQ(r.calls.size(), 1);
        EXPECT_EQ(r.calls.value(0).arguments, QStringLiteral("{\"pattern\":\"*\"}"));
        EXPECT_EQ(r.done ? r.done->finishReason : QString(), QStringLiteral("tool_calls"));
        EXPECT_EQ(c.cost->totalInputTokens(), 12);
        EXPECT_EQ(c.server.requests().size(), 1);
        // The gate loses its waiter only when the client drops the connection, since the test does
        // not open it.
        EXPECT_TRUE(waitUntil([&] { return c.server.http().waitingAt(gate) == 0; })) << "the connection is still held";
    }
}

// The same refusal is worded differently by protocol and by status, and callers see that wording
// through body(). The turns are queued one by one because a 400 is not retried and uses up exactly
// one.
TEST(ModelClientStreams, ErrorBodiesOfEachProtocol)
{
    Clients c;
    // A refusal keeps the raw body on the OpenAI-compatible side, the message on the vendor's.
    const QByteArray body = R"({"error":{"message":"context too long","type":"invalid_request_error"}})";
    c.server.enqueue(ModelTurn::failure(400, body));
    EXPECT_EQ(c.stream(ModelProtocol::rarudarud).http()->body(), QStringLiteral("context too long"));
    c.server.enqueue(ModelTurn::failure(400, body));
    EXPECT_EQ(c.stream(ModelProtocol::openai).http()->body(), QString::fromUtf8(body));
    // A 429 is retried, so two turns are needed. After the retry the OpenAI-compatible side gives
    // the extracted message too, not the raw body it keeps for a 400.
    c.server.enqueue({ModelTurn::failure(429, body), ModelTurn::failure(429, body)});
    EXPECT_EQ(c.stream(ModelProtocol::openai).http()->body(), QStringLiteral("context too long"));
}

// Each row runs over both routes and both protocols, and rows with a flood also in both framings.
// Three things are checked each time: how the call ended, how many requests it took and how far
// the memory peak rose.
TEST(ModelClientBodies, HostileBodiesStayBoundedAndEndByTheirStatus)
{
    const QByteArray unit(64 * 1024, 'a');
    const QByteArray errorStart = R"({"error":{"message":")";
    const ModelTurn endlessLine = ModelTurn::flooded(200, {"data: ", unit, 16384}); // 1 GiB, never a line end
    const ModelTurn hugeError = ModelTurn::flooded(503, {errorStart, unit, 1600});   // 100 MB
    const ModelTurn hugeSuccess = ModelTurn::flooded(200, {errorStart, unit, 16384}); // 1 GiB
    // The bytes keep coming, so the body does not end in time. The status from the head must still
    // be what the caller gets, not a time-out.
    const ModelTurn trickledError = ModelTurn::flooded(503, {errorStart, "a", 20000, 5});
    // The byte e9 followed by a plain letter is not valid UTF-8. The literal is split after the
    // escape because the next letter is a hex digit and would otherwise be read as part of it.
    const ModelTurn latin1 = ModelTurn::failure(503, "<html><body>Service indisponible, r\xe9" "essayez plus tard</body></html>");
    const ModelTurn ok = ModelTurn::reply({ModelStep::text({QStringLiteral("fine")})});
    const QString statusOnly = QStringLiteral("The model service answered with HTTP status 503.");
    // A body of three-byte characters past the error-body cap, which then falls inside one: the
    // provider's words are still shown, not the status alone.
    QByteArray cjk = errorStart;
    // Adds three bytes at a time until the cap is passed. The start of the body is 21 bytes, so
    // characters end at multiples of three, and the cap falls inside one as long as it is not such
    // a multiple; the assertion below checks that.
    while (cjk.size() <= kLlmErrorBodyBytes)
        cjk += QString::fromUtf8("中").toUtf8();
    ASSERT_FALSE(QByteArrayView(cjk).first(kLlmErrorBodyBytes).isValidUtf8());
    const ModelTurn cjkError = ModelTurn::failure(503, cjk + "\"}}");
    // A body cut short no longer parses as JSON, so its raw text is shown: 400 characters, of
    // which 21 are the opening and 379 the repeated character, then an ellipsis.
    const QString cjkShown = QString::fromUtf8(cjk).left(400) + QChar(0x2026);
    const LlmStreamTimings kPatient{8000, 8000, 40};
    // A one-shot call given no limit of its own still ends.
    const LlmStreamTimings kShortCall{300, 2000, 40, 1500};
    ModelTurn silentHead = ModelTurn::reply({ModelStep::text({QStringLiteral("late")})});
    // The gate is not released here, so not even the status line arrives.
    silentHead.headGate = QStringLiteral("never");
    // Complete lines without end, read alike by both protocols' parsers: each line is small, the
    // reply is not.
    const QByteArray text(32 * 1024, 'a');
    // A line carries the text twice, once where each protocol looks for it. 8192 lines of 32 Ki
    // characters come to 256 Mi, so a reply cap of 32 M characters is reached after about an
    // eighth of them.
    const ModelTurn endlessDeltas = ModelTurn::flooded(
        200, {"event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
              "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
              "event: content_block_delta\n",
              "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" + text + "\"},"
              "\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n",
              8192});
    const ModelTurn trickledSuccess = ModelTurn::flooded(200, {R"({"choices":[{"message":{"content":")", "a", 20000, 5});
    // Lines that keep coming, each within the idle limit, for longer than a reply may take.
    const ModelTurn endlessKeepAlive = ModelTurn::flooded(200, {": ping\n", ": ping\n", 20000, 5});
    // The last value bounds the stream as a whole. The idle and head limits are longer and the
    // lines keep coming, so only this bound can end the reply.
    const LlmStreamTimings kShortStream{2000, 2000, 40, kLlmCallLimitMs, 1500};
    // Lines that add nothing to the reply, in either protocol's words, with no end.
    QByteArray nothing;
    // 1024 events a unit and 1024 units make over a million events that add no text. The row
    // expects them to end as too large, so a cap on the answer text alone would not be enough.
    for (int i = 0; i < 1024; ++i)
        nothing += "event: ping\ndata: {\"type\":\"ping\",\"choices\":[{\"delta\":{}}]}\n\n";
    const ModelTurn endlessEmptyDeltas = ModelTurn::flooded(200, {QByteArray(), nothing, 1024});
    // The head limit is far shorter than the idle one, so it is the one that fires for a reply
    // without a head.
    const LlmStreamTimings kShortHead{2000, 300, 40};
    // Lines of nearly the 8 MiB line cap that no parser reads, each after a small delta both
    // protocols read: the loop must not turn them into text, and the deltas must not make room
    // for more of them.
    const QByteArray start = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n"
                             "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n";
    // One line that both parsers read as the letter a, to show that small progress between the
    // large lines does not reset the bound on them.
    const QByteArray delta = "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"},"
                             "\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
    // The 1024 bytes left free hold the line's prefix and quotes, so each line stays under the
    // line cap. Otherwise that cap would end the reply at the first line, and the bound on their
    // sum would go untested.
    const qsizetype nearCap = kSseLineBytes - 1024;
    // Forty lines of up to nearly 8 MiB come to about 320 MiB, twice the usual memory budget of a
    // row.
    auto uselessLines = [&](const QByteArray& line) { return ModelTurn::flooded(200, {start, delta + "data: " + line + "\n\n", 40}); };
    QByteArray array = "[";
    // Two bytes an element give about two million numbers in some 4 MiB of text; built as JSON
    // values they would take many times that.
    while (array.size() < nearCap / 2)
        array += "1,";
    array += "1]";
    const ModelTurn hugeStrings = uselessLines('"' + QByteArray(nearCap, 'x') + '"');
    const ModelTurn hugeArrays = uselessLines(array);
    // The string and its object are left open, so this line fails to parse only once its end has
    // been reached.
    const ModelTurn hugeInvalid = uselessLines("{\"k\":\"" + QByteArray(nearCap, 'x'));
    // One error line both protocols read as theirs: "event: error" for one, "error" in a chunk for the other.
    const ModelTurn hugeInBandError = ModelTurn::recorded(start + delta + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"" +
                                                          QByteArray(nearCap, 'm') + "\"}}\n\n");
    // This error object has no message member, so whatever text stands in for one has to be cut as
    // well.
    const ModelTurn hugeInBandErrorObject = ModelTurn::recorded(start + delta + "event: error\ndata: {\"type\":\"error\",\"error\":{\"detail\":\"" +
                                                                QByteArray(nearCap, 'm') + "\"}}\n\n");
    // Three of these are limits that ran out: noAnswer is the wait for a stream's head, tooLong
    // the length of a whole stream, and timedOut the limit of a one-shot call.
    enum Outcome { answered, tooLarge, status503, timedOut, tooLong, noAnswer, inBandError };
    // An empty shown means the text is not compared, and a row that names no timings or budget
    // takes the defaults below.
    struct Case {
        const char* name;
        bool oneShot;
        QList<ModelTurn> turns;
        Outcome outcome;
        int requests;
        QString shown; // the error's text when it is known exactly
        LlmStreamTimings timings = kFastClientTimings;
        // The most the row may add to the process: the transport's buffers and the 32 MiB
        // one-shot and 8 MiB line caps with room for their copies.
        qint64 budgetMiB = 160;
    };
    // In the rows that must not be retried, the good answer queued second is a lure: a client that
    // tried again would come back with "fine" and two requests, and both would be noticed.
    const QList<Case> cases = {
        // Floods with a long idle limit: their caps, not the limit, end them even on a slow machine.
        {"stream: endless line", false, {endlessLine, ok}, tooLarge, 1, {}, kPatient},
        // Its answer text is kept up to the 32 M-character reply cap, by the client and by this test.
        {"stream: endless complete deltas", false, {endlessDeltas, ok}, tooLarge, 1, {}, kPatient, 384},
        {"stream: huge error body, retried", false, {hugeError, ok}, answered, 2, {}, kPatient},
        {"stream: huge error body twice", false, {hugeError, hugeError}, status503, 2, {}, kPatient},
        {"stream: endless trickled error body twice", false, {trickledError, trickledError}, status503, 2, {}},
        {"stream: non-UTF-8 error body, retried", false, {latin1, ok}, answered, 2, {}},
        {"stream: non-UTF-8 error body twice", false, {latin1, latin1}, status503, 2, statusOnly},
        {"stream: error body cut inside a character", false, {cjkError, cjkError}, status503, 2, cjkShown},
        {"stream: endless empty deltas", false, {endlessEmptyDeltas, ok}, tooLarge, 1, {}, kPatient},
        // Retried once in all, whichever route: each try costs a whole head limit.
        {"stream: a head that never comes", false, {silentHead, silentHead}, noAnswer, 2, {}, kShortHead},
        {"stream: endless keep-alive lines", false, {endlessKeepAlive, ok}, tooLong, 1, {}, kShortStream},
        {"stream: huge string lines between deltas", false, {hugeStrings, ok}, tooLarge, 1, {}, kPatient},
        {"stream: huge array lines between deltas", false, {hugeArrays, ok}, tooLarge, 1, {}, kPatient},
        {"stream: huge invalid lines between deltas", false, {hugeInvalid, ok}, tooLarge, 1, {}, kPatient},
        {"stream: in-band error with a huge message", false, {hugeInBandError}, inBandError, 1, {}, kPatient},
        {"stream: in-band error with a huge object", false, {hugeInBandErrorObject}, inBandError, 1, {}, kPatient},
        {"one-shot: huge error body", true, {hugeError}, status503, 1, {}, kPatient},
        {"one-shot: huge reply", true, {hugeSuccess}, tooLarge, 1, {}, kPatient},
        {"one-shot: endless trickled error body", true, {trickledError}, status503, 1, {}},
        {"one-shot: non-UTF-8 error body", true, {latin1}, status503, 1, statusOnly},
        {"one-shot: error body cut inside a character", true, {cjkError}, status503, 1, cjkShown},
        {"one-shot: a head that never comes", true, {silentHead}, timedOut, 1, {}, kShortCall},
        {"one-shot: endless trickled reply", true, {trickledSuccess}, timedOut, 1, {}, kShortCall},
    };
    // Chunked framing and a Content-Length alike: the client's own bounds, not the framing, end a flood.
    struct Framing {
        const char* name;
        bool chunked;
    };
    for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
        for (ModelProtocol protocol : kBoth) {
            for (const Case& k : cases) {
              for (const Framing framing : {Framing{"chunked", true}, Framing{"sized", false}}) {
                QList<ModelTurn> turns = k.turns;
                // The framing applies only to flooded turns. A row without one would run the same
                // way twice, so its second pass is skipped.
                bool flooded = false;
                for (ModelTurn& t : turns)
                    if (t.flood) {
                        t.flood->chunked = framing.chunked;
                        flooded = true;
                    }
                if (!flooded && !framing.chunked)
                    continue;
                SCOPED_TRACE(std::string(route == ModelRoute::proxy ? "proxy, " : "direct, ") + name(protocol) + ", " + framing.name + ": " + k.name);
                Clients c(k.timings, route);
                c.server.enqueue(turns);
                // The peak starts over for each row: one kept from a row before hides this one's.
                ASSERT_TRUE(resetPeakResident());
                // Measured just before the call, so that the bodies this test itself holds are not
                // charged to the client.
                const qint64 peakBefore = peakResidentBytes();
                const StreamResult r = k.oneShot ? oneShot(c, protocol) : c.stream(protocol);
                // The shift turns MiB into bytes: 160 becomes 167772160, far below the 1 GiB some
                // of the replies would take if kept whole.
                EXPECT_LT(peakResidentBytes() - peakBefore, k.budgetMiB << 20) << "the body was held whole";
                EXPECT_EQ(c.server.requests().size(), k.requests);
                switch (k.outcome) {
                case answered:
                    EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
                    EXPECT_EQ(r.text, QStringLiteral("fine"));
                    break;
                case tooLarge:
                    // Rethrowing an empty exception pointer is undefined, so a missing failure is
                    // reported first and the case left.
                    if (!r.error) {
                        ADD_FAILURE() << "no failure";
                        break;
                    }
                    try {
                        std::rethrow_exception(r.error);
                    } catch (const LlmReplyTooLargeException&) {
                    } catch (...) {
                        ADD_FAILURE() << "not reported as too large: " << errorText(r.error).toStdString();
                    }
                    break;
                case tooLong:
                    // The limit of 1500 ms is less than a whole minute, hence the 0 in the
                    // message.
                    EXPECT_EQ(errorText(r.error), QStringLiteral("The model reply was stopped: it was still coming after 0 minutes."));
                    break;
                case timedOut:
                    EXPECT_TRUE(errorText(r.error).contains(QStringLiteral("timed out waiting for the response"))) << errorText(r.error).toStdString();
                    // The time-out may arrive as another type of exception; if it does come as an
                    // HTTP one, it must not claim a status the server did not send.
                    if (r.http())
                        EXPECT_EQ(r.http()->statusCode(), 0) << "a time-out passed for a status";
                    break;
                case inBandError:
                    if (!r.http()) {
                        ADD_FAILURE() << "no in-band error: " << errorText(r.error).toStdString();
                        break;
                    }
                    // The head had already said 200 when the error came inside the stream, and
                    // that status is kept.
                    EXPECT_EQ(r.http()->statusCode(), 200);
                    // 400 characters and the ellipsis.
                    EXPECT_LE(r.http()->body().size(), 401) << "the message shown is cut";
                    EXPECT_LE(errorText(r.error).size(), 1000);
                    break;
                case noAnswer:
                    EXPECT_TRUE(errorText(r.error).contains(QStringLiteral("did not answer in time"))) << errorText(r.error).toStdString();
                    break;
                case status503:
                    if (!r.http()) {
                        ADD_FAILURE() << "no status: " << errorText(r.error).toStdString();
                        break;
                    }
                    EXPECT_EQ(r.http()->statusCode(), 503);
                    EXPECT_LE(r.http()->body().size(), 401) << "the message shown is cut";
                    // The exact text is known only for bodies that are undecodable or cut; the
                    // other rows check the status and the length.
                    if (!k.shown.isEmpty())
                        EXPECT_EQ(r.http()->body(), k.shown);
                    break;
                }
              }
            }
        }
    }
}

// The extra object sits in a part of the reply the clients have no use for, so the refusal must
// come from its width alone. Streamed and one-shot replies are both tried, since they are parsed
// on different paths.
TEST(ModelClientBodies, AnObjectTooWideToBuildFailsTheReply)
{
    // A member the clients do not read, wider than the bound: built, it would hold the thread
    // for the square of its width.
    QByteArray wide = "\"padding\":{";
    // The loop runs up to and including the bound, from k0 on, which makes one member more than is
    // allowed.
    for (int i = 0; i <= kMaxPeerObjectMembers; ++i)
        wide += (i ? ",\"k" : "\"k") + QByteArray::number(i) + "\":0";
    wide += "},";
    const ModelTurn fine = ModelTurn::reply({ModelStep::text({QStringLiteral("fine")})});
    for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
        for (ModelProtocol protocol : kBoth) {
            for (bool streamed : {true, false}) {
                SCOPED_TRACE(std::string(route == ModelRoute::proxy ? "proxy, " : "direct, ") + name(protocol) + (streamed ? ", stream" : ", one-shot"));
                QByteArray body = streamed ? ScriptedModelServer::renderStream(protocol, fine) : ScriptedModelServer::renderJson(protocol, fine);
                // The first brace opens the first event's data in a stream and the whole reply
                // otherwise. The trailing comma of the inserted member keeps the JSON valid, so
                // the failure cannot come from its syntax.
                const qsizetype open = body.indexOf('{');
                ASSERT_GE(open, 0);
                body.insert(open + 1, wide);
                Clients c(kFastClientTimings, route);
                // Sent as it is, whether the request streams or not.
                const ModelTurn turn = ModelTurn::flooded(200, {body, QByteArray(), 0});
                // Queued twice so that a client that tried again would meet the same reply and not
                // an empty queue.
                c.server.enqueue({turn, turn});
                const StreamResult r = streamed ? c.stream(protocol) : oneShot(c, protocol);
                EXPECT_TRUE(r.text.isEmpty()) << r.text.toStdString();
                try {
                    std::rethrow_exception(r.error ? r.error : std::make_exception_ptr(std::logic_error("answered")));
                } catch (const LlmProtocolException&) {
                } catch (...) {
                    ADD_FAILURE() << "not a protocol error: " << errorText(r.error).toStdString();
                }
            }
        }
    }
}

// A tool call may be handed on once its block has been closed, and exactly once. The rows change
// only the closing event of a recorded stream, so the rest of the reply is the same in each.
TEST(ModelClientStreams, EachToolBlockRunsOnceAndACutOneSaysSo)
{
    const QByteArray raw = ScriptedModelServer::renderStream(
        ModelProtocol::rarudarud, ModelTurn::reply({ModelStep::text({QStringLiteral("Writing it.")}),
                                                    ModelStep::toolCall(QStringLiteral("t1"), QStringLiteral("Write"), {QStringLiteral("{\"path\": \"a")})}));
    // The text is block 0 and the tool call block 1. These bytes must match the server's rendering
    // exactly for the replacement to find them, which the assertion below makes sure of.
    const QByteArray toolStop = "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":1}\n\n";
    // Opens a second call under the same index while t1 is still open, so the stop that follows
    // can no longer vouch for t1.
    const QByteArray otherStart = "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,"
                                  "\"content_block\":{\"type\":\"tool_use\",\"id\":\"t2\",\"name\":\"Read\",\"input\":{}}}\n\n";
    ASSERT_TRUE(raw.contains(toolStop));
    struct Case {
        const char* name;
        QByteArray replacement; // for the tool block's stop event
        bool cut;
    };
    const QList<Case> cases = {
        {"never closed", QByteArray(), true},
        {"closed twice", toolStop + toolStop, false},
        {"another block opened over it", otherStart + toolStop, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QByteArray wire = raw;
        // The arguments break off inside a string in each row, yet the row that is closed twice
        // still expects its call: the stop event decides that a call is complete, not its JSON.
        wire.replace(toolStop, k.replacement);
        Clients c;
        c.server.enqueue(ModelTurn::recorded(wire));
        const StreamResult r = c.stream(ModelProtocol::rarudarud);
        EXPECT_EQ(r.text, QStringLiteral("Writing it."));
        if (!k.cut) {
            EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
            EXPECT_EQ(r.calls.size(), 1) << "the call would run more than once";
            EXPECT_TRUE(!r.calls.isEmpty() && r.calls[0].id == QStringLiteral("t1"));
            continue;
        }
        // In the third row the second call is held back too, although its own stop did arrive.
        EXPECT_TRUE(r.calls.isEmpty());
        EXPECT_FALSE(r.done) << "the reply passed for a finished one";
        ASSERT_TRUE(r.error) << "no failure";
        try {
            std::rethrow_exception(r.error);
        } catch (const LlmToolCallCutException& e) {
            // The message has to name the tool, so that the reader learns which action did not
            // run.
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("Write"))) << e.what();
        } catch (...) {
            ADD_FAILURE() << "not reported as a cut call: " << errorText(r.error).toStdString();
        }
    }
}

// An error sent inside a reply that began well ends the stream with the status of its head. Text
// had gone out, so there is no second attempt, and a failed reply adds nothing to the cost
// counter.
TEST(ModelClientStreams, InBandErrorsFailTheStream)
{
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(name(protocol));
        Clients c;
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"so far"}), ModelStep::error(QStringLiteral("Overloaded"))}));
        const StreamResult r = c.stream(protocol);
        ASSERT_TRUE(r.http()) << errorText(r.error).toStdString();
        EXPECT_EQ(r.http()->statusCode(), 200);
        EXPECT_EQ(r.http()->body(), QStringLiteral("Overloaded"));
        EXPECT_FALSE(r.done);
        EXPECT_EQ(c.server.requests().size(), 1);
        EXPECT_EQ(c.cost->totalInputTokens(), 0);
    }
}

// A stop by the user is not a failure: the stream just ends, without an event or an error. The
// first loop covers a signal aborted before the call, where not even a request may go out.
TEST(ModelClientStreams, AbortedSignalEndsQuietly)
{
    for (ModelProtocol protocol : kBoth) {
        Clients c;
        auto signal = std::make_shared<AbortSignal>();
        signal->abort();
        c.server.enqueue(ModelTurn::reply({ModelStep::text({"x"})}));
        const StreamResult r = c.stream(protocol, signal);
        EXPECT_FALSE(r.error);
        EXPECT_EQ(r.events, 0);
        EXPECT_EQ(c.server.requests().size(), 0);
    }
    // Aborted during the wait before the second attempt: nothing more, no error.
    for (ModelProtocol protocol : kBoth) {
        Clients c;
        auto signal = std::make_shared<AbortSignal>();
        c.server.enqueue(ModelTurn::failure(503, "busy"));
        c.server.http().route(QStringLiteral("POST"), QStringLiteral("/never"), HttpReply::text(200, ""));
        // Abort once the first attempt has been answered, so a slow machine still aborts the wait.
        QTimer poll;
        // The test is blocked inside the stream call, so the abort has to come from a timer that
        // the same event loop serves.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!c.server.requests().isEmpty()) {
                poll.stop();
                signal->abort();
            }
        });
        poll.start(2);
        const StreamResult r = c.stream(protocol, signal);
        EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
        EXPECT_EQ(r.events, 0);
        // The second attempt was due but was not made.
        EXPECT_EQ(c.server.requests().size(), 1);
    }
}

// Dropping the generator is the only sign the client gets that nobody listens any more. The server
// is held between two texts, so the reply is certain to be unfinished at that moment.
TEST(ModelClientStreams, ConsumerThatStopsListeningClosesTheReply)
{
    Clients c;
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"first"}), ModelStep::stall(0, QStringLiteral("hold")), ModelStep::text({"second"})}));
    RarudarudChatClient::StreamArgs a;
    a.cost = c.cost;
    a.pack.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    // The coroutine returns after one event and its frame destroys the stream with it. The lambda
    // is kept in a variable because the coroutine uses its captures after it has been suspended.
    auto firstOnly = [&]() -> Task<QString> {
        auto stream = c.vendor.chatCompletionStream(a);
        auto it = co_await stream.begin();
        co_return std::get<LlmTextDelta>(*it).text;
    };
    EXPECT_EQ(runTask(firstOnly()), QStringLiteral("first"));
    c.server.release(QStringLiteral("hold"));
    // The usage of a reply that was not read to its end is not counted.
    EXPECT_EQ(c.cost->totalInputTokens(), 0);
}

// Bodies are compared as text, so the order of members and the leaving out of empty ones are part
// of what is fixed here.
TEST(ModelClientRequests, WireFormatOfBothProtocols)
{
    Clients c;
    c.server.enqueue(ModelTurn::reply({ModelStep::text({"a"})}));
    RarudarudChatClient::StreamArgs a;
    a.cost = c.cost;
    // This text ends up trimmed and last among the system blocks, without the cache mark that the
    // cacheable block carries. The blank block beside "System prompt" is left out.
    a.pack.system = QStringLiteral("  packed rules  ");
    a.pack.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    a.cacheableSystemBlocks = {QStringLiteral("System prompt"), QStringLiteral("   ")};
    a.maxTokens = 321;
    // Two special cases in one list: the function's empty description is dropped and its missing
    // parameters become an empty object schema, while the entry of another type is not sent at
    // all.
    a.tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "Read"}, {"description", ""}}}}, Json{{"type", "other"}}});
    runTask(collectStream(c.vendor.chatCompletionStream(a)));
    RecordedRequest v = c.server.requests().last();
    EXPECT_EQ(v.path, QStringLiteral("/v1/messages"));
    EXPECT_EQ(v.header("authorization"), QByteArray("Bearer sk-test-key-123456"));
    EXPECT_EQ(v.header("rarudarud-version"), QByteArray("2023-06-01"));
    EXPECT_EQ(v.header("accept"), QByteArray("text/event-stream"));
    EXPECT_EQ(QString::fromUtf8(v.body),
              QStringLiteral(R"({"model":"scripted-model","max_tokens":321,"temperature":1.0,"stream":true,"messages":[{"role":"user","content":"hi"}],)"
                             R"("system":[{"type":"text","text":"System prompt","cache_control":{"type":"ephemeral"}},{"type":"text","text":"packed rules"}],)"
                             R"("tools":[{"name":"Read","input_schema":{"type":"object","properties":{}}}]})"));

    c.server.enqueue(ModelTurn::reply({ModelStep::text({"a"})}));
    // Sets no token limit, so the 4096 in the expected body comes from the provider settings in
    // Clients, as does the temperature of 0.7. The tool is passed on as it is given, unlike on the
    // vendor's side.
    OpenAiClient::StreamArgs o;
    o.cost = c.cost;
    o.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    o.tools = Json::array({Json{{"type", "function"}, {"function", {{"name", "Read"}}}}});
    runTask(collectStream(c.openAi.chatCompletionStream(o)));
    RecordedRequest r = c.server.requests().last();
    EXPECT_EQ(r.path, QStringLiteral("/v1/chat/completions"));
    EXPECT_EQ(r.header("authorization"), QByteArray("Bearer sk-test-key-123456"));
    EXPECT_EQ(QString::fromUtf8(r.body),
              QStringLiteral(R"({"model":"scripted-model","temperature":0.7,"max_tokens":4096,"stream":true,"stream_options":{"include_usage":true},)"
                             R"("messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"Read"}}],"tool_choice":"auto"})"));
    // The same retry sends the same bytes.
    c.server.enqueue({ModelTurn::failure(503, "busy"), ModelTurn::reply({ModelStep::text({"a"})})});
    runTask(collectStream(c.openAi.chatCompletionStream(o)));
    const auto all = c.server.requests();
    // The last two requests are the failed attempt and its retry.
    EXPECT_EQ(all[all.size() - 1].body, all[all.size() - 2].body);
}

// The parts run in order on one server. A route set by hand replaces the scripted answers for its
// path, so the vendor's scripted turn comes first, while the other protocol's path can still take
// one later.
TEST(ModelClientOneShot, ParsesRetriesAndReportsFailures)
{
    Clients c;
    c.server.enqueue(ModelTurn::reply({ModelStep::thinking({"t"}), ModelStep::text({"Hello"}), ModelStep::toolCall("c9", "Grep", {R"({"q":1})"})}));
    RarudarudChatClient::CallArgs args;
    args.cost = c.cost;
    args.effort = QStringLiteral("high");
    LlmResponse v = runTask(c.vendor.chatCompletion(RarudarudPack{std::nullopt, Json::array({Json{{"role", "user"}, {"content", "x"}}})}, args));
    EXPECT_EQ(v.content, QStringLiteral("Hello"));
    EXPECT_EQ(v.finishReason, QStringLiteral("tool_calls"));
    EXPECT_EQ(v.toolCalls.value(0), (ToolCall{"c9", "Grep", R"({"q":1})"}));
    EXPECT_EQ(c.cost->totalInputTokens(), 12);
    const Json sent = parseJson(c.server.requests().last().body);
    // A one-shot request leaves the member out instead of sending false.
    EXPECT_FALSE(sent.contains("stream"));
    // The effort "high" is turned into a fixed thinking budget for this protocol.
    EXPECT_EQ(sent["thinking"]["budget_tokens"], 16000);
    EXPECT_TRUE(c.server.requests().last().header("accept").isEmpty());

    // A dropped connection is tried once more after a pause.
    c.server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/messages"), [&, first = true](const RecordedRequest&) mutable {
        // exchange returns the old value and clears the flag, so the first request is dropped and
        // later ones are answered. The lambda is mutable because the flag lives in its own
        // capture.
        if (std::exchange(first, false)) {
            HttpReply drop;
            drop.drop = HttpReply::Drop::BeforeHeaders;
            return drop;
        }
        return HttpReply::json(200, ScriptedModelServer::renderJson(ModelProtocol::rarudarud, ModelTurn::reply({ModelStep::text({"again"})})));
    });
    EXPECT_EQ(runTask(c.vendor.chatCompletion(RarudarudPack{}, {})).content, QStringLiteral("again"));

    // An error object without content is a failure of status 200.
    c.server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/messages"),
                          HttpReply::json(200, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"));
    // The HTTP exchange itself succeeded, so only the content of the body shows that the call
    // failed. Without that check the caller would get an empty answer.
    try {
        runTask(c.vendor.chatCompletion(RarudarudPack{}, {}));
        ADD_FAILURE() << "no error";
    } catch (const LlmHttpException& e) {
        EXPECT_EQ(e.statusCode(), 200);
        EXPECT_EQ(e.body(), QStringLiteral("Overloaded"));
    }

    c.server.enqueue(ModelTurn::reply({ModelStep::text({"fine"})}));
    OpenAiClient::CallArgs oargs;
    oargs.responseFormat = QStringLiteral("json_object");
    oargs.effort = QStringLiteral("max");
    LlmResponse o = runTask(c.openAi.chatCompletionRaw(Json::array({Json{{"role", "user"}, {"content", "x"}}}), oargs));
    EXPECT_EQ(o.content, QStringLiteral("fine"));
    const Json osent = parseJson(c.server.requests().last().body);
    EXPECT_EQ(osent["response_format"]["type"], "json_object");
    // This protocol's request carries "high" where the caller asked for "max".
    EXPECT_EQ(osent["reasoning_effort"], "high");

    // A reply that is well formed but has no choice in it is a protocol error, not an empty
    // answer.
    c.server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"), HttpReply::json(200, R"({"choices":[]})"));
    try {
        runTask(c.openAi.chatCompletionRaw(Json::array(), {}));
        ADD_FAILURE() << "no error";
    } catch (const LlmProtocolException& e) {
        EXPECT_STREQ(e.what(), "LLM Protocol: Empty choices in response");
    }
}

// The second try after a dropped connection is the caller's call still: its stop ends it.
TEST(ModelClientOneShot, StopEndsTheRetryOfADroppedCall)
{
    Clients c;
    c.server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/messages"), [first = true](const RecordedRequest&) mutable {
        HttpReply reply = HttpReply::json(200, ScriptedModelServer::renderJson(ModelProtocol::rarudarud, ModelTurn::reply({ModelStep::text({"late"})})));
        // The first request loses its connection before any header; a later one gets its headers
        // held at the gate, so the retry is certain to be under way when the stop comes.
        if (std::exchange(first, false))
            reply.drop = HttpReply::Drop::BeforeHeaders;
        else
            reply.headerGate = QStringLiteral("retry");
        return reply;
    });
    RarudarudChatClient::CallArgs args;
    args.signal = std::make_shared<AbortSignal>();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // One waiter at the gate means that the second request has reached the server, so the
        // abort cannot fall into the first attempt or the pause.
        if (c.server.http().waitingAt(QStringLiteral("retry")) == 1) {
            poll.stop();
            args.signal->abort();
        }
    });
    poll.start(2);
    // The 8000 bounds the test's own wait, so a stop that is ignored fails here instead of
    // hanging. The kind of exception is left open.
    EXPECT_THROW(runTask(c.vendor.chatCompletion(RarudarudPack{}, args), 8000), std::exception);
    // Nothing releases the gate, so the waiter goes away only when the client closes the retry's
    // connection.
    EXPECT_TRUE(waitUntil([&] { return c.server.http().waitingAt(QStringLiteral("retry")) == 0; }, 5000)) << "the retry was left running";
}

// A body the server closed before the length its head announced is a dropped connection: retried
// where drops are, never parsed as the reply.
TEST(ModelClientOneShot, AReplyCutShortOfItsLengthIsADroppedConnection)
{
    // The two clients differ in what follows: the vendor's one-shot call tries again and succeeds,
    // while the OpenAI-compatible one reports the drop.
    for (ModelProtocol protocol : kBoth) {
        SCOPED_TRACE(name(protocol));
        Clients c;
        const QByteArray whole = ScriptedModelServer::renderJson(protocol, ModelTurn::reply({ModelStep::text({"whole"})}));
        const QString path = protocol == ModelProtocol::rarudarud ? QStringLiteral("/v1/messages") : QStringLiteral("/v1/chat/completions");
        c.server.http().route(QStringLiteral("POST"), path, [whole, first = true](const RecordedRequest&) mutable {
            HttpReply reply = HttpReply::json(200, whole);
            // The announced length makes the cut detectable. A clean close without it could pass
            // for the end of the body.
            if (std::exchange(first, false)) {
                // The head announces the whole reply; 12 bytes come, then a clean close.
                reply.headers << std::pair{QByteArray("Content-Length"), QByteArray::number(whole.size())};
                reply.pieces = {BodyPiece(whole.first(12))};
                reply.closeAfter = true;
            }
            return reply;
        });
        const StreamResult r = oneShot(c, protocol);
        if (protocol == ModelProtocol::rarudarud) {
            EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
            EXPECT_EQ(r.text, QStringLiteral("whole"));
            // The cut attempt and its retry.
            EXPECT_EQ(c.server.http().requests().size(), 2);
            continue;
        }
        ASSERT_TRUE(r.error) << "a cut reply passed as whole: " << r.text.toStdString();
        // Status 200 or a word about parsing would mean that the 12 bytes had been taken for the
        // reply.
        EXPECT_FALSE(r.http() && r.http()->statusCode() == 200) << "a cut reply was parsed: " << errorText(r.error).toStdString();
        EXPECT_FALSE(errorText(r.error).contains(QStringLiteral("parse"))) << errorText(r.error).toStdString();
    }
}

// A call's limit holds across its attempts: a retry that cannot end within what is left of it
// (its pause alone is longer) is not made.
TEST(ModelClientOneShot, ARetryTakesOnlyWhatIsLeftOfTheCallsLimit)
{
    // Qt sends a request again by itself when the connection closes before a byte came, so the
    // requests of a call whose limit holds the retry are the measure.
    const auto requestsOfACall = [](int limitMs) {
        // A server of its own for each call keeps the two counts apart.
        Clients c;
        c.server.http().route(QStringLiteral("POST"), QStringLiteral("/v1/messages"), [](const RecordedRequest&) {
            HttpReply drop;
            drop.drop = HttpReply::Drop::BeforeHeaders;
            return drop;
        });
        RarudarudChatClient::CallArgs args;
        args.timeoutMs = limitMs;
        // The outer wait is ten seconds longer than the call's own limit, so it is the client that
        // ends the call and not the test.
        EXPECT_THROW(runTask(c.vendor.chatCompletion(RarudarudPack{}, args), limitMs + 10000), LlmHttpException);
        return c.server.http().requests().size();
    };
    // The pause does not fit into 700 ms but does into 60000, so the longer call must show more
    // requests. Comparing the two leaves out the repeats Qt makes by itself.
    EXPECT_LT(requestsOfACall(700), requestsOfACall(60000)) << "the retry was given the whole limit again";
}

// A long one-shot reply is decoded, checked and parsed off the loop, whatever it turns out to be:
// an answer, an in-band error, or no JSON at all. Its bytes are rendered before the call, so the
// loop checker of runTask sees only the client's own work.
TEST(ModelClientOneShot, ALongReplyIsReadOffTheLoop)
{
    // About 16.8 million characters: long enough for decoding on the loop to be noticed, yet
    // within the 32 MiB a one-shot reply may have.
    const QString longText(16 << 20, u'a');
    for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
        for (AiModelProtocol spoken : kAiModelProtocols) {
            const ModelProtocol protocol = spoken == AiModelProtocol::rarudarud ? ModelProtocol::rarudarud : ModelProtocol::openai;
            const QByteArray answer = ScriptedModelServer::renderJson(protocol, ModelTurn::reply({ModelStep::text({longText})}));
            const QByteArray inBandError = toJsonBytes(Json{{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", longText}}}});
            const QByteArray notJson = "<html>" + QByteArray(16 << 20, 'a');
            struct Case {
                const char* name;
                QByteArray body;
                bool answers;
            };
            // The two failing bodies are as long as the answer, since working out an error message
            // must not hold up the loop either.
            const Case cases[] = {{"answer", answer, true}, {"in-band error", inBandError, false}, {"not JSON", notJson, false}};
            for (const Case& k : cases) {
                SCOPED_TRACE(std::string(route == ModelRoute::proxy ? "proxy, " : "direct, ") + name(protocol) + ": " + k.name);
                Clients c(kFastClientTimings, route);
                // The body is the flood's opening part and nothing is repeated, so the server
                // sends it exactly as rendered beforehand.
                c.server.enqueue(ModelTurn::flooded(200, {k.body, QByteArray(), 0, 0, false}));
                const StreamResult r = oneShot(c, protocol);
                if (k.answers) {
                    EXPECT_FALSE(r.error) << errorText(r.error).toStdString();
                    // Compares lengths only, so that a failure does not print millions of
                    // characters.
                    EXPECT_EQ(r.text.size(), longText.size());
                } else {
                    ASSERT_TRUE(r.error);
                    EXPECT_LE(errorText(r.error).size(), 600) << "the whole body became the message";
                }
            }
        }
    }
}

// A Stop while the worker reads the reply ends the call as cancelled: the answer read after it
// is not handed on as if nobody had pressed it.
TEST(ModelClientOneShot, StopWhileTheReplyIsReadEndsTheCall)
{
    for (ModelRoute route : {ModelRoute::direct, ModelRoute::proxy}) {
        for (AiModelProtocol spoken : kAiModelProtocols) {
            const ModelProtocol protocol = spoken == AiModelProtocol::rarudarud ? ModelProtocol::rarudarud : ModelProtocol::openai;
            SCOPED_TRACE(std::string(route == ModelRoute::proxy ? "proxy, " : "direct, ") + name(protocol));
            Clients c(kFastClientTimings, route);
            c.server.enqueue(ModelTurn::reply({ModelStep::text({QStringLiteral("late")})}));
            auto signal = std::make_shared<AbortSignal>();
            // Keeps the worker pool busy, so the client's reading of the reply has to queue. That
            // holds open a moment which would otherwise be too short to hit.
            auto held = std::make_unique<HeldWorkPool>();
            // The hold must be in place before the call starts, or the reply could be read before
            // the stop.
            ASSERT_TRUE(held->holding());
            // Once the server has sent the whole reply and the connection is gone, the client
            // waits for the held worker; Stop comes there.
            QTimer poll;
            QObject::connect(&poll, &QTimer::timeout, [&] {
                const auto requests = c.server.requests();
                if (requests.size() == 1 && !c.server.http().connectionOpen(requests[0].connection)) {
                    poll.stop();
                    // The abort comes before the release, so the worker's result reaches a call
                    // that has already been stopped.
                    signal->abort();
                    held->release();
                }
            });
            poll.start(2);
            std::exception_ptr error;
            try {
                LlmResponse r;
                if (protocol == ModelProtocol::rarudarud) {
                    RarudarudChatClient::CallArgs args;
                    args.signal = signal;
                    r = runTask(c.vendor.chatCompletion(RarudarudPack{std::nullopt, Json::array({Json{{"role", "user"}, {"content", "hi"}}})}, args));
                } else {
                    OpenAiClient::CallArgs args;
                    args.signal = signal;
                    r = runTask(c.openAi.chatCompletionRaw(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), args));
                }
                ADD_FAILURE() << "answered after Stop: " << r.content.toStdString();
            } catch (const NetworkError& e) {
                // The type alone is not enough, because a broken connection may be reported by the
                // same one; the failure kind sets a stop apart.
                EXPECT_EQ(e.failure(), NetworkFailure::cancelled) << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not a cancellation: " << e.what();
            }
            // Rules out a pass for the wrong reason, with the call failing before the timer had
            // done its part.
            EXPECT_TRUE(signal->isAborted()) << "the call ended before Stop";
        }
    }
}

// A failed connection must not lead to text that offers an unencrypted address as the way out,
// since a user who followed it would send the key in the clear.
TEST(ModelClientOneShot, TransportFailuresNeverSuggestPlainHttp)
{
    // A TLS endpoint that is not there, and one whose port speaks plain HTTP.
    ScriptedModelServer server;
    // The first address speaks TLS to the scripted server's plain port; the second is plain HTTP
    // to a port where no server of this test listens. Both fail before there is a status, hence
    // the 0 below.
    for (const QString& base : {QStringLiteral("https://127.0.0.1:%1").arg(server.http().port()), QStringLiteral("http://127.0.0.1:1")}) {
        RarudarudChatClient client(subModel(AiModelProtocol::rarudarud, base));
        RarudarudChatClient::CallArgs args;
        args.timeoutMs = 3000;
        try {
            runTask(client.chatCompletion(RarudarudPack{}, args), 10000);
            ADD_FAILURE() << "no error";
        } catch (const LlmHttpException& e) {
            EXPECT_EQ(e.statusCode(), 0);
            // The two checks look for the scheme next to a quotation mark on either side, the way
            // an error text would quote it as a suggestion.
            EXPECT_FALSE(e.body().contains(QStringLiteral("\"http://"))) << e.body().toStdString();
            EXPECT_FALSE(e.body().contains(QStringLiteral("http://\""))) << e.body().toStdString();
        }
    }
}
