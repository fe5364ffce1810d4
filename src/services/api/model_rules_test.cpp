// Pure rules of the model clients: line splitting, error texts, catalog rows, the chat
// endpoint's choices and the stream parsers' edge cases.
#include "services/api/edge_function_llm_client.h"
#include "platform/account_stores.h"
#include "services/api/llm_error_reason.h"
#include "services/api/llm_errors.h"
#include "services/api/llm_stream_parsers.h"
#include "services/api/model_catalog.h"
#include "services/api/openai_client.h"
#include "services/api/rarudarud_chat_client.h"
#include "services/api/sse_stream_guard.h"
#include "utils/model/chat_endpoint.h"

#include "platform/preference_store.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/network_error.h"

#include <gtest/gtest.h>

using namespace tallisk;

// One byte stream is fed at each chunk size from 1 byte up to its whole length, so cuts fall
// inside multi-byte characters and between the \r and \n of a pair. Both ways of reading, copied
// lines and views, must give the same list every time.
TEST(SseLineSplitter, SameLinesWhereverTheChunksEnd)
{
    // The text mixes \r\n, a lone \r and \n as line ends, and its last line has no end at all, so
    // flush has to hand that one over.
    const QByteArray stream = QString::fromUtf8("event: a\r\ndata: ü🌱\r\n\r\ndata: x\rdata: y\n\ndata: 末").toUtf8();
    // A \r\n pair counts as one line end: \r\n\r\n gives a single empty entry, not three. The
    // empty entries must stay, as a blank line is what ends an event in this format.
    const QList<QByteArray> want = {"event: a", QString::fromUtf8("data: ü🌱").toUtf8(), "", "data: x", "data: y", "", QString::fromUtf8("data: 末").toUtf8()};
    for (int size = 1; size <= stream.size(); ++size) {
        SseLineSplitter s;
        // One list gathers the lines of all feeds and of the flush, so feed must append to it and
        // not clear it.
        QList<QByteArray> lines;
        for (qsizetype at = 0; at < stream.size(); at += size)
            s.feed(QByteArrayView(stream).sliced(at, std::min<qsizetype>(size, stream.size() - at)), lines);
        s.flush(lines);
        EXPECT_EQ(lines, want) << "chunk size " << size;
        // The views a reader parses at once: each batch copied before the next feed.
        SseLineSplitter v;
        QList<QByteArray> viewed;
        for (qsizetype at = 0; at < stream.size(); at += size) {
            // A fresh batch for each feed, because the views in it are used up before the splitter
            // takes more bytes.
            QList<QByteArrayView> batch;
            v.feedViews(QByteArrayView(stream).sliced(at, std::min<qsizetype>(size, stream.size() - at)), batch);
            for (QByteArrayView l : std::as_const(batch))
                viewed.append(l.toByteArray());
        }
        QList<QByteArrayView> last;
        // The unfinished last line comes out as a view too, and is copied while the splitter still
        // lives.
        v.flushViews(last);
        for (QByteArrayView l : std::as_const(last))
            viewed.append(l.toByteArray());
        EXPECT_EQ(viewed, want) << "chunk size " << size << " as views";
    }
    // The bytes FF and FE can't occur in UTF-8. The line that holds them is refused with an
    // exception, not passed on with replacement characters.
    SseLineSplitter bad;
    QList<QByteArray> lines;
    EXPECT_THROW(bad.feed(QByteArray("data: \xff\xfe\n"), lines), LlmProtocolException);
}

// An error event inside a stream that answered 200 is told as an error in the reply, not as an
// HTTP failure; the text earlier versions kept for one reads the same way.
TEST(LlmErrors, AnErrorInsideASuccessfulStreamIsNoHttpFailure)
{
    // The first two rows give the same shown text from an exception's own what() and from the
    // plain "LLM HTTP 200:" form. The last row guards the number match: 2000 starts with 200 but
    // must still read as an HTTP status.
    const struct {
        QString raw;
        QString shown;
    } cases[] = {
        {QString::fromUtf8(LlmHttpException(200, QStringLiteral("server exploded")).what()),
         QStringLiteral("The model service reported an error in its reply: server exploded")},
        {QStringLiteral("LLM HTTP 200: server exploded"), QStringLiteral("The model service reported an error in its reply: server exploded")},
        {QString::fromUtf8(LlmHttpException(503, QStringLiteral("busy")).what()), QStringLiteral("The model service answered HTTP 503: busy")},
        {QStringLiteral("LLM HTTP 2000: odd"), QStringLiteral("The model service answered HTTP 2000: odd")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shownModelErrorReason(c.raw), c.shown) << c.raw.toStdString();
}

// Covers how an error body becomes one short message, and which statuses and exceptions allow
// another try.
TEST(LlmErrors, MessagesAndRetryRules)
{
    // The message can itself hold an error object written with single quotes, which is not valid
    // JSON. It is still unwrapped down to the innermost text.
    EXPECT_EQ(extractLlmErrorMessage(QStringLiteral(R"({"error":{"message":"{'error': {'message': 'inner text'}}"}})")), QStringLiteral("inner text"));
    // The error may also be a bare string in place of an object.
    EXPECT_EQ(extractLlmErrorMessage(QStringLiteral(R"({"error":"flat"})")), QStringLiteral("flat"));
    // Long texts are cut to 400 characters plus an ellipsis, so 1000 characters come back as 401.
    // The next check holds the edge: exactly 400 stay as they are, with no ellipsis.
    EXPECT_EQ(extractLlmErrorMessage(QString(1000, u'x')), QString(400, u'x') + QChar(0x2026));
    EXPECT_EQ(extractLlmErrorMessage(QString(400, u'y')), QString(400, u'y'));
    // An error object without a message gives nothing to show, so the whole body comes back
    // unchanged.
    EXPECT_EQ(extractEdgeFunctionError(QStringLiteral(R"({"error":{"x":1}})")), QStringLiteral(R"({"error":{"x":1}})"));
    // The proxy's refusals read as the app's text, not the backend's English.
    EXPECT_EQ(extractEdgeFunctionError(QStringLiteral(R"({"error":"too many model calls at once for one account: at most 4","code":"too_many_calls"})")),
              QStringLiteral("Too many model calls are running at once. Try again when one has ended."));
    // Neither the error string nor msg reaches the user here; the refusal is recognised and
    // replaced by a fixed sentence.
    EXPECT_EQ(extractEdgeFunctionError(QStringLiteral(R"({"error":"too_many_requests","code":"over_request_rate_limit","msg":"For security purposes"})")),
              QStringLiteral("Too many requests reached the backend. Try again in a moment."));
    // With status 0 the text stands alone, without an "LLM HTTP 0:" prefix, so a ready-made
    // message reaches the user as written. Other statuses get the prefix, as the next line shows.
    EXPECT_EQ(QString::fromUtf8(LlmHttpException(0, QStringLiteral("登录凭证已失效，请重新登录。")).what()), QStringLiteral("登录凭证已失效，请重新登录。"));
    EXPECT_STREQ(LlmHttpException(503, QStringLiteral("busy")).what(), "LLM HTTP 503: busy");
    // The retryable statuses are a chosen set, not the whole 5xx range: 501 is in the refused list
    // below.
    for (int s : {408, 429, 500, 502, 503, 504})
        EXPECT_TRUE(isRetryableStreamStatus(s)) << s;
    for (int s : {400, 401, 404, 501})
        EXPECT_FALSE(isRetryableStreamStatus(s)) << s;
    // A stream that went silent or broke off early may be tried again, as may a reset or timed-out
    // connection.
    EXPECT_TRUE(isRetryableStreamError(std::make_exception_ptr(LlmStreamIdleException())));
    EXPECT_TRUE(isRetryableStreamError(std::make_exception_ptr(LlmStreamTruncatedException())));
    EXPECT_TRUE(isRetryableStreamError(std::make_exception_ptr(NetworkError(NetworkFailure::reset, QStringLiteral("x")))));
    EXPECT_TRUE(isRetryableStreamError(std::make_exception_ptr(NetworkError(NetworkFailure::timeout, QStringLiteral("x")))));
    // A TLS failure is the one kind of NetworkError tested here that must not be retried.
    EXPECT_FALSE(isRetryableStreamError(std::make_exception_ptr(NetworkError(NetworkFailure::tls, QStringLiteral("x")))));
    // The words "connection reset" in the body must not make this retryable. The exception's type
    // and status decide, not its text.
    EXPECT_FALSE(isRetryableStreamError(std::make_exception_ptr(LlmHttpException(200, QStringLiteral("connection reset")))));
    // Rethrowing a null exception_ptr is undefined behaviour, so null has to be answered with
    // false before that is tried.
    EXPECT_FALSE(isRetryableStreamError(nullptr));
}

// Each parser gets one awkward stream: lines out of order, fields left out and calls cut short.
// The checks then look at the events given out and at the final summary.
TEST(StreamParsers, EdgeCasesOfEachProtocol)
{
    std::vector<LlmStreamEvent> out;
    RarudarudStreamParser v;
    // The first data line has no event name before it, and the delta for index 3 belongs to a
    // block that was never started; both must be passed over. The tool block at index 0 is then
    // closed while its arguments still read {"a": and are not whole.
    for (const char* line : {"data: {\"x\":1}", "event: content_block_delta", R"(data: {"index":3,"delta":{"type":"text_delta","text":"orphan"}})",
                             "event: message_start", R"(data: {"message":{"usage":{"input_tokens":10,"output_tokens":1}}})",
                             "event: content_block_start", R"(data: {"index":0,"content_block":{"type":"tool_use","id":"t","name":"N"}})",
                             "event: content_block_delta", R"(data: {"index":0,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
                             "event: content_block_stop", R"(data: {"index":0})", "event: message_delta", R"(data: {"usage":{"output_tokens":50}})",
                             "event: message_stop"})
        v.feedLine(QByteArray(line), out);
    // One event in all: the orphan text gave none, and the tool call gave one when its block
    // stopped.
    ASSERT_EQ(out.size(), 1u);
    // The cut-off arguments are handed on exactly as received, not repaired or emptied.
    EXPECT_EQ(std::get<LlmToolCallReady>(out[0]).toolCall.arguments, QStringLiteral("{\"a\":"));
    const LlmStreamDone done = v.finish();
    // No stop_reason came with message_delta, so finish falls back to "stop".
    EXPECT_EQ(done.finishReason, QStringLiteral("stop"));
    // In the raw summary the unreadable arguments become an empty input object. Usage is merged
    // across events: input_tokens stays 10 from message_start, while output_tokens goes from 1 to
    // the later 50.
    EXPECT_EQ(toJsonText(done.raw), QStringLiteral(R"({"content":[{"type":"tool_use","id":"t","name":"N","input":{}}],"stop_reason":"stop","usage":{"input_tokens":10,"output_tokens":50}})"));

    // The list is shared with the first parser, so its event is dropped before the next one
    // starts.
    out.clear();
    OpenAiStreamParser o;
    // Index 1 arrives before index 0, and the first chunk already carries a finish_reason although
    // more calls follow. Next come a call without a name, an empty data line and a usage chunk
    // whose choices list is empty; none of these may stop the reading.
    for (const char* line : {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"B"}}]},"finish_reason":"tool_calls"}]})",
                             R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"A","arguments":"{}"}}]}}]})",
                             R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"id":"nameless"}]},"finish_reason":"stop"}]})", "data:",
                             R"(data: {"choices":[],"usage":{"prompt_tokens":5}})", "data: [DONE]"})
        o.feedLine(QByteArray(line), out);
    EXPECT_TRUE(o.complete());
    const auto calls = o.toolCalls();
    // Three calls were opened but the nameless one is dropped, since there is no tool to run for
    // it.
    ASSERT_EQ(calls.size(), 2u);
    // Calls come back in the order of their index, not of arrival: a has index 0 and was sent
    // second.
    EXPECT_EQ(calls[0], (ToolCall{"a", "A", "{}"}));
    // No arguments were sent for B, so they read as an empty object, which keeps them valid JSON.
    EXPECT_EQ(calls[1], (ToolCall{"b", "B", "{}"}));
    // The last finish_reason wins: "tool_calls" came first and "stop" replaced it.
    EXPECT_EQ(o.finish(calls).finishReason, QStringLiteral("stop"));
    EXPECT_EQ(o.finish(calls).raw["usage"]["prompt_tokens"], 5);
    // An in-band error chunk fails the stream instead of ending it as an empty answer.
    OpenAiStreamParser failing;
    try {
        failing.feedLine(QByteArray(R"(data: {"error":{"message":"quota exhausted","type":"insufficient_quota"}})"), out);
        ADD_FAILURE() << "no error";
    } catch (const LlmHttpException& e) {
        // The HTTP answer itself succeeded, so the exception carries 200 and the error's message
        // alone as its body.
        EXPECT_EQ(e.statusCode(), 200);
        EXPECT_EQ(e.body(), QStringLiteral("quota exhausted"));
    }
    // The parser remembers the failure after throwing, so a caller can still ask for it later.
    EXPECT_TRUE(failing.protocolError());
}

// Each call the model sent stays a call of its own with its own arguments, whichever fields it
// left out, streamed or in one answer. Ids left empty are given later, by the turn.
TEST(StreamParsers, EachCallKeepsItsNameAndArgumentsWhateverItsIdShape)
{
    // The two calls most rows expect, with empty ids. The helper below copies one and sets an id,
    // leaving the shared original as it was.
    const ToolCall read{"", "Read", R"({"p":1})"};
    const ToolCall glob{"", "Glob", R"({"q":2})"};
    auto named = [](ToolCall c, const char* id) {
        c.id = QString::fromUtf8(id);
        return c;
    };
    // Traced for the row with braces in a string: the first piece {"p":"}{\"[ ends inside a
    // string, so its braces don't close the object. The second piece names Read again but finishes
    // that string and object, so it joins the first call. The third comes when the arguments are
    // already whole, so it opens a new call.
    const struct {
        const char* name;
        QList<QByteArray> callsPerChunk; // each the "tool_calls" of one streamed chunk
        std::vector<ToolCall> want;
        // False for rows whose chunks hold pieces of a call: put together in one answer, each
        // piece would stand as a call of its own and the expected list would no longer fit.
        bool asOneAnswer = true; // the chunks' calls are whole calls, as one answer sends them
    } cases[] = {
        {"no index, no id",
         {R"([{"type":"function","function":{"name":"Read","arguments":"{\"p\":1}"}}])", R"([{"type":"function","function":{"name":"Glob","arguments":"{\"q\":2}"}}])"},
         {read, glob}},
        {"no index, one id twice",
         {R"([{"id":"c1","function":{"name":"Read","arguments":"{\"p\":1}"}}])", R"([{"id":"c1","function":{"name":"Glob","arguments":"{\"q\":2}"}}])"},
         {named(read, "c1"), named(glob, "c1")}},
        {"null ids, arguments in pieces",
         {R"([{"id":null,"function":{"name":"Read","arguments":"{\"p\""}}])", R"([{"function":{"arguments":":1}"}}])",
          R"([{"id":null,"function":{"name":"Glob","arguments":"{\"q\":2}"}}])"},
         {read, glob},
         false},
        // Providers that repeat the name in every piece of one call: a piece continues the call
        // until its arguments are whole, braces inside their strings included.
        {"name in every piece, one id",
         {R"([{"index":0,"id":"c1","function":{"name":"Read","arguments":"{\"p\""}}])", R"([{"index":0,"id":"c1","function":{"name":"Read","arguments":":1}"}}])"},
         {named(read, "c1")},
         false},
        {"name in every piece, no index, no id",
         {R"([{"function":{"name":"Read","arguments":"{\"p\":\"}{\\\"["}}])", R"([{"function":{"name":"Read","arguments":"\"}"}}])",
          R"([{"function":{"name":"Read","arguments":"{\"p\":1}"}}])"},
         {ToolCall{"", "Read", R"({"p":"}{\"["})"}, read},
         false},
        {"the same tool twice, no index, no id",
         {R"([{"function":{"name":"Read","arguments":"{\"p\":1}"}}])", R"([{"function":{"name":"Read","arguments":"{\"p\":1}"}}])"},
         {read, read}},
        // A last piece that names the call again, id and all, with no arguments is that call, not
        // a new one with none; a call opened that way and then given arguments is a call.
        {"name and id in every piece, an empty one last",
         {R"([{"index":0,"id":"c1","function":{"name":"Read","arguments":"{\"p\":1}"}}])",
          R"([{"index":0,"id":"c1","function":{"name":"Read","arguments":""}}])"},
         {named(read, "c1")},
         false},
        {"each call opened empty under one id, no index",
         {R"([{"id":"c1","function":{"name":"Read","arguments":""}}])", R"([{"function":{"arguments":"{\"p\":1}"}}])",
          R"([{"id":"c1","function":{"name":"Read","arguments":""}}])", R"([{"function":{"arguments":"{\"p\":1}"}}])"},
         {named(read, "c1"), named(read, "c1")},
         false},
        {"calls with no arguments, no index, no id",
         {R"([{"function":{"name":"Read","arguments":"{\"p\":1}"}}])", R"([{"function":{"name":"Read","arguments":""}}])",
          R"([{"function":{"name":"Read"}}])"},
         {read, ToolCall{"", "Read", "{}"}},
         false},
        {"arguments sent as objects", {R"([{"id":"a","function":{"name":"Read","arguments":{"p":1}}},{"index":1,"id":"b","function":{"name":"Glob","arguments":{"q":2}}}])"},
         {named(read, "a"), named(glob, "b")}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OpenAiStreamParser o;
        std::vector<LlmStreamEvent> out;
        // Collects the calls of all chunks into one flat array, the form in which a single answer
        // carries them.
        Json whole = Json::array();
        for (const QByteArray& calls : k.callsPerChunk) {
            // Each entry is wrapped as the delta of one chunk, so the parser sees the calls spread
            // over as many lines as the row has entries.
            o.feedLine(QByteArray("data: {\"choices\":[{\"delta\":{\"tool_calls\":" + calls + "}}]}"), out);
            for (const Json& c : Json::parse(calls.toStdString()))
                whole.push_back(c);
        }
        EXPECT_EQ(o.toolCalls(), k.want) << "streamed";
        // The one-shot answer of the same calls, whole.
        if (k.asOneAnswer) {
            // The same calls go through the other reader, which has to agree with the stream
            // parser on names, arguments and ids.
            const LlmResponse r = OpenAiClient::parseResponse(Json{{"choices", Json::array({Json{{"message", Json{{"content", ""}, {"tool_calls", whole}}}}})}});
            EXPECT_EQ(std::vector<ToolCall>(r.toolCalls.begin(), r.toolCalls.end()), k.want) << "one answer";
        }
    }
}

// What a reply holds besides its texts is counted too: many calls, or calls with huge ids and
// names, end the reply instead of growing memory without end, streamed or in one answer.
TEST(StreamParsers, CallsAndTheirIdsAndNamesAreBounded)
{
    // One mebibyte. The rows that use it send 40 calls, so about 40 MiB of ids or names would pile
    // up if only texts were counted.
    const QByteArray huge(1024 * 1024, 'i');
    // The lines of n calls with the given id and name; n new calls in one line when batched (OpenAI).
    auto vendorLines = [](int n, const QByteArray& id, const QByteArray& name) {
        // The start event comes first, then each call is a block that is opened and closed at
        // once. The number added to the id keeps the ids apart.
        QList<QByteArray> lines{"event: message_start", R"(data: {"message":{}})"};
        for (int i = 0; i < n; ++i) {
            const QByteArray index = QByteArray::number(i);
            lines << "event: content_block_start"
                  << R"(data: {"index":)" + index + R"(,"content_block":{"type":"tool_use","id":")" + id + QByteArray::number(i) + R"(","name":")" + name + R"("}})"
                  << "event: content_block_stop" << R"(data: {"index":)" + index + "}";
        }
        return lines;
    };
    // Batched puts all calls into one data line, so the cap must hold within a single chunk;
    // otherwise each call has a line to itself and the size adds up across lines.
    auto openAiLines = [](int n, const QByteArray& id, const QByteArray& name, bool batched) {
        QList<QByteArray> lines;
        QByteArray calls;
        for (int i = 0; i < n; ++i) {
            const QByteArray call = R"({"index":)" + QByteArray::number(i) + R"(,"id":")" + id + QByteArray::number(i) + R"(","function":{"name":")" + name + R"("}})";
            if (batched) {
                calls += (i ? "," : "") + call;
            } else {
                lines << R"(data: {"choices":[{"delta":{"tool_calls":[)" + call + "]}}]}";
            }
        }
        if (batched)
            lines << R"(data: {"choices":[{"delta":{"tool_calls":[)" + calls + "]}}]}";
        return lines;
    };
    // The one-shot answer of n calls.
    auto vendorAnswer = [](int n) {
        Json content = Json::array();
        for (int i = 0; i < n; ++i)
            content.push_back(Json{{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "Read"}, {"input", Json::object()}});
        return Json{{"content", content}, {"stop_reason", "tool_use"}};
    };
    auto openAiAnswer = [](int n) {
        Json calls = Json::array();
        for (int i = 0; i < n; ++i)
            calls.push_back(Json{{"id", "c" + std::to_string(i)}, {"type", "function"}, {"function", {{"name", "Read"}, {"arguments", "{}"}}}});
        return Json{{"choices", Json::array({Json{{"message", Json{{"content", ""}, {"tool_calls", calls}}}, {"finish_reason", "tool_calls"}}})}};
    };
    // These are the ways a reply can end: fine means nothing was thrown, tooLarge stands for
    // LlmReplyTooLargeException and tooMany for LlmProtocolException.
    enum Outcome { fine, tooLarge, tooMany };
    // Rows are built from the constant at the cap and one above it, so they follow if the cap is
    // changed.
    const int cap = kLlmMaxToolCallsPerReply;
    const struct {
        const char* name;
        bool vendor;
        QList<QByteArray> lines;
        Outcome outcome;
        // Rows with an answer leave lines empty and rows with lines leave this unset, so each row
        // runs just one of the two paths.
        std::optional<Json> answer = std::nullopt; // parsed as one answer instead of lines
    } cases[] = {
        {"vendor one-shot: calls at the cap", true, {}, fine, vendorAnswer(cap)},
        {"vendor one-shot: one call over", true, {}, tooMany, vendorAnswer(cap + 1)},
        {"openai one-shot: calls at the cap", false, {}, fine, openAiAnswer(cap)},
        {"openai one-shot: one call over", false, {}, tooMany, openAiAnswer(cap + 1)},
        {"vendor: calls at the cap", true, vendorLines(cap, "t", "Read"), fine},
        {"vendor: one call over", true, vendorLines(cap + 1, "t", "Read"), tooMany},
        {"vendor: megabyte ids", true, vendorLines(40, huge, "Read"), tooLarge},
        {"vendor: megabyte names", true, vendorLines(40, "t", huge), tooLarge},
        {"openai: calls at the cap in one line", false, openAiLines(cap, "c", "Read", true), fine},
        {"openai: one call over in one line", false, openAiLines(cap + 1, "c", "Read", true), tooMany},
        {"openai: megabyte ids", false, openAiLines(40, huge, "Read", false), tooLarge},
        {"openai: megabyte names", false, openAiLines(40, "c", huge, false), tooLarge},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        RarudarudStreamParser v;
        OpenAiStreamParser o;
        std::vector<LlmStreamEvent> out;
        Outcome got = fine;
        qsizetype oneShotCalls = 0;
        try {
            if (k.answer)
                oneShotCalls = (k.vendor ? RarudarudChatClient::parseResponse(*k.answer) : OpenAiClient::parseResponse(*k.answer)).toolCalls.size();
            // For a one-shot row this list is empty and the loop does nothing.
            for (const QByteArray& line : k.lines) {
                if (k.vendor)
                    v.feedLine(line, out);
                else
                    o.feedLine(line, out);
            }
        } catch (const LlmReplyTooLargeException&) {
            got = tooLarge;
        } catch (const LlmProtocolException&) {
            got = tooMany;
        }
        EXPECT_EQ(got, k.outcome);
        // Counting makes sense only when nothing was thrown. For the vendor parser each closed
        // call adds one event, so the size of out is the number of calls; the OpenAI parser is
        // asked for its list.
        if (k.outcome == fine)
            EXPECT_EQ(k.answer ? size_t(oneShotCalls) : k.vendor ? out.size() : o.toolCalls().size(), size_t(cap));
    }
}

// Checks what the clients would send without sending it: addresses, the system field, the
// effective parameters and the optional body fields.
TEST(ModelRequests, BodiesAndEndpoints)
{
    AiSubModel s;
    // Only one trailing slash is taken off before /v1/messages is added. With two, one remains and
    // the result has a double slash; with one, as in the second check, the address comes out
    // plain.
    s.baseUrl = QStringLiteral("https://api.test//");
    s.model = QStringLiteral("m");
    EXPECT_EQ(RarudarudChatClient(s).endpoint(), QStringLiteral("https://api.test//v1/messages"));
    s.baseUrl = QStringLiteral("https://api.test/");
    EXPECT_EQ(RarudarudChatClient(s).endpoint(), QStringLiteral("https://api.test/v1/messages"));
    // Here the base address already contains v1, so only chat/completions is added after its
    // trailing slash is dealt with.
    EXPECT_EQ(OpenAiClient(LlmProviderConfig{QStringLiteral("https://o.test/v1/"), {}, {}, 0.7, 1, {}}).endpoint(), QStringLiteral("https://o.test/v1/chat/completions"));
    // Blocks that hold only blanks count as none, so the plain text is used instead, with its
    // outer spaces kept. If that is blank too, as in the next check, there is no system field at
    // all.
    EXPECT_EQ(RarudarudChatClient::systemField({QStringLiteral(" ")}, QStringLiteral(" plain ")), Json(" plain "));
    EXPECT_FALSE(RarudarudChatClient::systemField({}, QStringLiteral("  ")));
    ModelTuningParams p;
    p.temperature = 0.2;
    p.defaultMaxTokens = 1000;
    // An enabled override replaces only the values it sets: temperature goes from 0.2 to 0.9,
    // while the missing token limit falls back to the default of 1000.
    RarudarudChatClient tuned(s, nullptr, nullptr, p, ModelOverrides{true, 0.9, std::nullopt});
    EXPECT_EQ(tuned.effectiveParams().temperature, 0.9);
    EXPECT_EQ(tuned.effectiveParams().maxTokens, 1000);
    // With the first flag false the override is ignored even though it has values, so the
    // temperature stays 0.2.
    RarudarudChatClient off(s, nullptr, nullptr, p, ModelOverrides{false, 0.9, 5});
    EXPECT_EQ(off.effectiveParams().temperature, 0.2);
    RarudarudChatClient::CallArgs args;
    args.effort = QStringLiteral("low");
    // A low effort here leaves the body without a thinking field.
    EXPECT_FALSE(off.oneShotBody({}, args).contains("thinking"));
    OpenAiClient::CallArgs oargs;
    // An effort given as a number is no level name, so it must not be sent as reasoning_effort.
    oargs.effort = QStringLiteral("8000");
    EXPECT_FALSE(OpenAiClient(LlmProviderConfig{}).oneShotBody(Json::array(), oargs).contains("reasoning_effort"));
}

namespace {
// Builds a row in single mode that is good apart from the children the test passes in. Tests then
// change single fields of it, so each failure has one cause.
Json catalogRow(const char* id, Json children)
{
    return Json{{"id", id}, {"mode", "single"}, {"display_name", id}, {"children", std::move(children)}};
}
} // namespace

TEST(ModelCatalogRows, PricesAreRequiredForBuiltinModels)
{
    // Prices of 0 are valid: a free model has to say so. What is refused is a price that is absent
    // or not a number.
    const Json priced{{"protocol", "openai_compat"}, {"base_url", "https://x"}, {"model", "m"}, {"input_price_per_mtok", 0}, {"output_price_per_mtok", 1},
                      {"cache_read_price_per_mtok", 0}, {"cache_write_price_per_mtok", 0}};
    EXPECT_TRUE(ModelCatalogRepository::builtinFromRow(catalogRow("a", {{"chat", priced}})));
    // A row with null or empty children gives an empty result and no exception, unlike a row whose
    // child lacks a price.
    EXPECT_FALSE(ModelCatalogRepository::builtinFromRow(catalogRow("a", nullptr)));
    EXPECT_FALSE(ModelCatalogRepository::builtinFromRow(catalogRow("a", Json::object())));
    // The text "0" is not taken for the number 0; it is reported just like a missing field.
    Json textPrice = priced;
    textPrice["input_price_per_mtok"] = "0";
    Json missing = priced;
    missing.erase("cache_write_price_per_mtok");
    try {
        ModelCatalogRepository::builtinFromRow(catalogRow("r9", {{"chat", textPrice}}));
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        // The whole text is compared because it must name the row, the child and the field, so
        // that whoever keeps the table can find the entry.
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("cc_ai_models(r9).children.chat 缺价格字段 input_price_per_mtok — 必须显式配置（不收 = 0），禁止省略"));
    }
    EXPECT_THROW(ModelCatalogRepository::builtinFromRow(catalogRow("r9", {{"chat", missing}})), std::logic_error);
    Json badMode = catalogRow("a", {{"chat", priced}});
    badMode["mode"] = "dual";
    // An unknown mode gives std::invalid_argument. That type derives from std::logic_error, so
    // checking the narrower one keeps it apart from the price failure.
    EXPECT_THROW(ModelCatalogRepository::builtinFromRow(badMode), std::invalid_argument);
    // A custom row needs no prices, and its null mode reads as single.
    Json custom = catalogRow("a", {{"chat", Json{{"protocol", "rarudarud"}, {"base_url", "https://x"}, {"model", "m"}}}});
    custom["mode"] = nullptr;
    const auto c = ModelCatalogRepository::customFromRow(custom);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, QStringLiteral("custom:a"));
    EXPECT_EQ(c->mode, CompositeMode::single);
    // The source goes in front of the row id, so row a gives custom:a in one case and builtin:a in
    // the other and the two can't clash.
    EXPECT_EQ(ModelCatalogRepository::builtinFromRow(catalogRow("a", {{"chat", priced}}))->id, QStringLiteral("builtin:a"));
}

namespace {
// A model with a single chat child. The key defaults to a filled one; a test that needs a model
// without a key passes {}.
AiModel model(const char* id, AiModelSource source, QString key = QStringLiteral("k"))
{
    AiSubModel s;
    s.baseUrl = QStringLiteral("https://x");
    s.model = QStringLiteral("m");
    s.apiKey = std::move(key);
    AiModel m;
    m.id = QString::fromUtf8(id);
    m.source = source;
    m.children = {{QStringLiteral("chat"), s}};
    return m;
}
} // namespace

TEST(ChatEndpointRules, ModelChoiceAndClients)
{
    // None of the three has a key. That is accepted for the builtin ones below but not for the
    // custom one.
    const QList<AiModel> all = {model("builtin:a", AiModelSource::builtin, {}), model("builtin:b", AiModelSource::builtin, {}),
                                model("custom:c", AiModelSource::custom, {})};
    // An empty choice means no restriction, so all three are enabled. A choice that matches
    // nothing gives an empty list and doesn't fall back to all.
    EXPECT_EQ(enabledModels(all, {}).size(), 3);
    EXPECT_EQ(enabledModels(all, {QStringLiteral("gone")}).size(), 0);
    const QList<AiModel> enabled = enabledModels(all, {QStringLiteral("builtin:b"), QStringLiteral("builtin:a")});
    // The result keeps the order of the catalog: b was listed first in the choice, yet a comes out
    // first. This matters because the first enabled model is the last resort below.
    EXPECT_EQ(enabled.first().id, QStringLiteral("builtin:a"));
    // The order of preference is the session's own model, then the second id, then the first
    // enabled model. An id that isn't enabled is skipped silently.
    EXPECT_EQ(resolveSessionModel(enabled, QStringLiteral("builtin:b"), std::nullopt)->id, QStringLiteral("builtin:b"));
    EXPECT_EQ(resolveSessionModel(enabled, QStringLiteral("disabled"), QStringLiteral("builtin:b"))->id, QStringLiteral("builtin:b"));
    EXPECT_EQ(resolveSessionModel(enabled, QStringLiteral("disabled"), std::nullopt)->id, QStringLiteral("builtin:a"));
    EXPECT_FALSE(resolveSessionModel({}, std::nullopt, std::nullopt));
    try {
        // A custom model without a key is refused with an exception instead of being replaced by
        // another model, so the user learns what to fill in.
        resolveSessionModel(all, QStringLiteral("custom:c"), std::nullopt);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).startsWith(QStringLiteral("The API key of the custom model [c] is missing")));
    }
    // With the first two candidates empty, the third is taken.
    EXPECT_EQ(newConversationDefaultModelId(std::nullopt, std::nullopt, QStringLiteral("builtin:a")), std::optional<QString>(QStringLiteral("builtin:a")));
    EXPECT_EQ(resolveSmallFastModel(all, std::nullopt, QStringLiteral("builtin:b"))->id, QStringLiteral("builtin:b"));
    // Unlike the session model, nothing is picked when no id is given: the caller gets an
    // exception. The custom model without a key is refused as well.
    EXPECT_THROW(resolveSmallFastModel(all, std::nullopt, std::nullopt), std::logic_error);
    EXPECT_THROW(resolveSmallFastModel(all, QStringLiteral("custom:c"), std::nullopt), std::logic_error);

    // The packer reads local images from the user's chat image folder under the app-data root.
    test::TempAppRoot appRoot;
    // The temporary root must be in place before this call. resetForTests further down ends the
    // sandbox's use of it, so later tests don't depend on a folder that is gone.
    FileToolsSandbox::warmAppDataRoot();
    // A single model takes images itself, so the packer sends them and no vision client is made.
    // The helper sets no protocol, so the OpenAI client here comes from the default.
    ChatEndpoint single = buildChatEndpoint(all[0], std::nullopt, nullptr, QStringLiteral("u1"));
    EXPECT_TRUE(single.openAi);
    EXPECT_FALSE(single.rarudarud);
    EXPECT_FALSE(single.visionClient);
    EXPECT_TRUE(single.packer.sendImages());
    AiModel multi = all[0];
    multi.mode = CompositeMode::multi;
    // Copied before the children are replaced below, so both new children keep the address, model
    // name and key.
    AiSubModel vendorVision = multi.children[0].second;
    vendorVision.protocol = AiModelProtocol::rarudarud;
    multi.children = {{QStringLiteral("chat_tools"), vendorVision}, {QStringLiteral("vision"), vendorVision}};
    ChatEndpoint m = buildChatEndpoint(multi, std::nullopt, nullptr, QStringLiteral("u1"));
    EXPECT_TRUE(m.rarudarud);
    // Although a vision child is set, no vision client results in this setup, and the packer must
    // not send images to the chat model either.
    EXPECT_FALSE(m.visionClient);
    EXPECT_FALSE(m.packer.sendImages());
    FileToolsSandbox::resetForTests();

    // Declared before the store that gets its address, so it is destroyed after it.
    InMemoryPreferenceStore prefs;
    LastUsedModelStore last;
    // Reading before ensureInitialized gives an empty result, not a failure.
    EXPECT_FALSE(last.read(QStringLiteral("u1")));
    last.ensureInitialized(&prefs);
    last.write(QStringLiteral("u1"), QStringLiteral("builtin:a"));
    // The value is looked up in the preferences themselves, which shows that write passed it on
    // under the key of that account.
    EXPECT_EQ(prefs.getString(accountStoreKey(QStringLiteral("u1"), QStringLiteral("last_used_chat_model_id"))), std::optional<QString>(QStringLiteral("builtin:a")));

    // Blanks, letter case and the [1m] suffix are removed before the lookup, so this reads as
    // "standard" and maps to a full model id. A name that isn't an alias passes through in lower
    // case.
    EXPECT_EQ(resolveSkillModelOverride(QStringLiteral("  STANDARD [1m] ")), std::optional<QString>(QStringLiteral("dovivo-standard-4.6")));
    EXPECT_EQ(resolveSkillModelOverride(QStringLiteral("Vendor-Model-X")), std::optional<QString>(QStringLiteral("vendor-model-x")));
    // These name no model: the override stays empty, also when only the suffix or blanks are left
    // after trimming.
    for (const char* none : {"max", "inherit", "[1m]", "  "})
        EXPECT_FALSE(resolveSkillModelOverride(QString::fromUtf8(none))) << none;
}

#include "services/api/payload_json.h"
#include "utils/json_limits.h"

// Holds PayloadJson against the general reader: same values for valid texts, refusal for broken,
// very deep or very wide ones, and the same width limit in both.
TEST(PayloadJson, ReadsWhatTheGeneralReaderReadsAndRefusesTheRest)
{
    // Valid texts read back exactly as the general JSON type reads them.
    for (const char* text : {R"({"a":1,"b":[true,false,null],"c":{"d":-2.5e3},"e":""})", R"([])", R"({})", R"("x")", "0", "-0.5",
                             R"({"esc":"q\"b\\s\/n\n\t\u00e9\ud83c\udf31","k\u0065y":1})", R"({"dup":1,"dup":2})", " \r\n{ \"s\" : [ 1 , 2 ] } "}) {
        SCOPED_TRACE(text);
        PayloadJson j;
        const QByteArray bytes(text);
        ASSERT_TRUE(j.parse(bytes));
        Json general = Json::parse(text);
        Json mine = j.toJson(0);
        // For the repeated member the general reader keeps the last value, 2, so the expected
        // value is set to 1 before the texts are compared.
        if (general.is_object() && general.contains("dup"))
            general["dup"] = 1; // the first member wins here, as the lookups read it
        EXPECT_EQ(toJsonText(mine), toJsonText(general));
    }
    PayloadJson j;
    const QByteArray escaped(R"({"k\u0065y":"v\ud83c\udf31","lone":"\ud800"})");
    ASSERT_TRUE(j.parse(escaped));
    EXPECT_EQ(j.optString(0, "key"), std::optional<QString>(QString::fromUtf8("v🌱")));
    EXPECT_EQ(j.optString(0, "lone"), std::optional<QString>(QString(QChar(0xFFFD))));
    // Among these are a leading zero, a trailing comma, an unknown escape, a raw control character
    // inside a string, an unquoted key and a second value after the first.
    for (const char* bad : {"", "{", R"({"a":})", R"({"a" 1})", "[1,]", "01", "1.", "-", R"("\x")", R"("\u12")", "tru", "{} {}", "\"a\x01\"", R"({a:1})"}) {
        EXPECT_FALSE(j.parse(QByteArray(bad))) << bad;
    }
    // Deep nesting from a hostile peer is refused, not recursed into without end.
    EXPECT_FALSE(j.parse(QByteArray(QByteArray(100000, '[') + QByteArray(100000, ']'))));
    // A depth of 100 must still be read, so the limit can't be set so low that ordinary replies
    // fail.
    EXPECT_TRUE(j.parse(QByteArray(QByteArray(100, '[') + QByteArray(100, ']'))));
    // An object too wide to build in time is refused by both readers of model replies, wherever
    // it sits; colons inside strings and members of sibling objects are not counted.
    auto members = [](int n, const QByteArray& key = "k") -> QByteArray {
        // For n = 2 this gives {"k0":0,"k1":1}. The numbered keys are all different, so no member
        // can be merged with another.
        QByteArray o = "{";
        for (int i = 0; i < n; ++i)
            o += (i ? "," : "") + ('"' + key + QByteArray::number(i) + "\":" + QByteArray::number(i));
        return o + '}';
    };
    // The rows sit exactly at the limit and one above it, so an off-by-one in either direction
    // shows.
    const int bound = kMaxPeerObjectMembers;
    const struct {
        const char* name;
        QByteArray text;
        bool wide;
    } widths[] = {
        {"at the bound", members(bound), false},
        {"one over", members(bound + 1), true},
        {"nested one over", "{\"usage\":" + members(bound + 1) + "}", true},
        {"in an array", "[" + members(bound + 1) + "]", true},
        {"two siblings at the bound", "[" + members(bound) + "," + members(bound) + "]", false},
        {"colons in keys", members(bound, "a:b:"), false},
    };
    for (const auto& w : widths) {
        SCOPED_TRACE(w.name);
        // The plain scan of the text and both readers have to agree on each row; otherwise a reply
        // could pass one and fail the other.
        EXPECT_EQ(jsonObjectWiderThan(w.text, bound), w.wide);
        EXPECT_EQ(j.parse(w.text), !w.wide);
        // Tells a refusal for width from one for bad syntax. The reader is reused, so the flag
        // must go back to false when a narrow text follows a wide one.
        EXPECT_EQ(j.tooWide(), w.wide);
        EXPECT_EQ(tryParsePeerJson(w.text).has_value(), !w.wide);
    }
}
