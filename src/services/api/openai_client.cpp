/*
 * Sends chat completion requests in the OpenAI format and turns the replies into the program's own
 * types, either over HTTP or through the proxy object when one was given. A streamed call packs
 * body, headers, timings and a parser factory into one StreamCall and returns the event generator
 * that runs it. A one-shot call goes through chatCompletionRaw, which opens the diagnostic
 * operation, to runRaw, which sends the body, reads the reply and hands it to parseResponse. Both
 * build their JSON from the same config and fall back to it wherever the call gives no value of
 * its own.
 */
#include "services/api/openai_client.h"

#include "services/api/diagnose_llm_stream.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_client_support.h"
#include "services/api/llm_stream_parsers.h"
#include "services/api/llm_stream_runner.h"
#include "services/api/model_call_diagnostics.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/async/abort_signal.h"
#include "utils/effort.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
// Adapts OpenAiStreamParser to the interface that the stream runner drives. Reading stops as soon
// as the parser is complete, so stopReading and complete give the same answer.
class OpenAiAttemptParser : public StreamAttemptParser {
public:
    explicit OpenAiAttemptParser(StreamParseObserver* o) : p_(o) {}
    bool isTerminal(QByteArrayView line) const override { return OpenAiStreamParser::isTerminal(line); }
    void feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out) override { p_.feedLine(line, out); }
    bool stopReading() const override { return p_.complete(); }
    bool complete() const override { return p_.complete(); }
    bool protocolError() const override { return p_.protocolError(); }
    std::vector<LlmStreamEvent> finish() override
    {
        // The tool calls are taken once and used twice: each becomes its own ready event, then the
        // same list goes into the closing event. A consumer therefore sees the calls before the
        // finish; with two calls the result is ready, ready, finish.
        const std::vector<ToolCall> calls = p_.toolCalls();
        std::vector<LlmStreamEvent> out;
        for (const ToolCall& c : calls)
            out.emplace_back(LlmToolCallReady{c});
        out.emplace_back(p_.finish(calls));
        return out;
    }
    std::optional<Json> usage() const override { return p_.usage(); }
    qsizetype replyChars() const override { return p_.replyChars(); }

private:
    OpenAiStreamParser p_;
};
} // namespace

// Without an http client the constructor makes its own, so http_ is never left null by an omitted
// argument. proxy_ may stay null, and that alone selects the direct route later. A missing
// sub-model leaves subModel_ null, which the usage accounting receives as it is.
OpenAiClient::OpenAiClient(LlmProviderConfig config, std::optional<AiSubModel> subModel, std::shared_ptr<LlmHttpClient> http,
                           std::shared_ptr<EdgeFunctionLlmClient> proxy, LlmStreamTimings timings)
    : config_(std::move(config)), subModel_(subModel ? std::make_shared<const AiSubModel>(*subModel) : nullptr),
      http_(http ? std::move(http) : std::make_shared<LlmHttpClient>()), proxy_(std::move(proxy)), timings_(timings)
{
}

// Closes the HTTP client even if it was passed in, so other holders of the same object are
// affected too. The proxy is not touched.
void OpenAiClient::close()
{
    http_->close();
}

QString OpenAiClient::endpoint() const
{
    return joinEndpoint(config_.baseUrl, QStringLiteral("/chat/completions"));
}

// Collects the values to register as credentials: the API key, plus the value of each extra header
// whose name contains one of the listed words in any case. "X-Api-Key" matches through "key";
// "X-Region" does not match and is left out.
QStringList OpenAiClient::credentials() const
{
    static const QRegularExpression secretName(QStringLiteral("auth|key|cookie|secret|token"), QRegularExpression::CaseInsensitiveOption);
    QStringList out{config_.apiKey};
    for (const auto& [name, value] : config_.extraHeaders)
        if (secretName.match(name).hasMatch())
            out << value;
    return out;
}

LlmHeaders OpenAiClient::headers(bool streaming) const
{
    LlmHeaders h{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + config_.apiKey.toUtf8()}};
    if (streaming)
        h.append(qMakePair(QByteArray("Accept"), QByteArray("text/event-stream")));
    // An extra header replaces a default one of the same name in any case, so a configured
    // "authorization" removes the Bearer line instead of being sent beside it. Among extra headers
    // whose names differ only in case, the later one wins.
    for (const auto& [name, value] : config_.extraHeaders) {
        const QByteArray n = name.toUtf8();
        // Runs backwards because removeAt shifts the entries behind it; those still to be visited
        // keep their index.
        for (qsizetype i = h.size() - 1; i >= 0; --i)
            if (h[i].first.compare(n, Qt::CaseInsensitive) == 0)
                h.removeAt(i);
        h.append(qMakePair(n, value.toUtf8()));
    }
    return h;
}

// With a proxy the id reported is the proxy's own, even if the call names a model. Otherwise the
// call's model comes before the configured one.
QString OpenAiClient::modelIdForDiagnostics(const std::optional<QString>& callModel) const
{
    if (proxy_)
        return proxy_->modelId();
    return callModel.value_or(config_.model);
}

// Builds the streaming body. Model and temperature come from the config alone; only the token
// limit can be set per call. include_usage asks the endpoint to report token usage within the
// stream, which it otherwise leaves out.
Json OpenAiClient::streamBody(const StreamArgs& args) const
{
    Json body{{"model", config_.model},
              {"temperature", config_.temperature},
              {"max_tokens", args.maxTokens.value_or(config_.maxTokens)},
              {"stream", true},
              {"stream_options", {{"include_usage", true}}},
              {"messages", args.messages}};
    // tools and tool_choice go in together or not at all: an empty or non-array value adds neither
    // field.
    if (args.tools && args.tools->is_array() && !args.tools->empty()) {
        body["tools"] = *args.tools;
        body["tool_choice"] = "auto";
    }
    return body;
}

// Builds the body of a single reply, where the call can override model, temperature and token
// limit separately. There is no "stream" field, so the endpoint answers with one JSON object.
Json OpenAiClient::oneShotBody(const Json& messages, const CallArgs& args) const
{
    Json body{{"model", args.model.value_or(config_.model)},
              {"temperature", args.temperature.value_or(config_.temperature)},
              {"max_tokens", args.maxTokens.value_or(config_.maxTokens)},
              {"messages", messages}};
    // An effort for which effortReasoningLevel gives no level leaves the field out, so the
    // endpoint's default applies.
    if (args.effort)
        if (auto level = effortReasoningLevel(args.effort))
            body["reasoning_effort"] = *level;
    if (args.tools && args.tools->is_array() && !args.tools->empty()) {
        body["tools"] = *args.tools;
        body["tool_choice"] = "auto";
    }
    if (args.responseFormat)
        body["response_format"] = Json{{"type", *args.responseFormat}};
    return body;
}

// This is an ordinary function and not a coroutine: the operation is started and the body and
// headers are built at the moment of the call, before the first event is read. Later changes to
// the arguments do not reach the request.
QCoro::AsyncGenerator<LlmStreamEvent> OpenAiClient::chatCompletionStream(StreamArgs args)
{
    model_evidence::registerCredentials(credentials());
    DiagnosticOperation op = Diagnostics::startOperation(
        QStringLiteral("llm.stream"), llmOperationFields(QStringLiteral("openai"), QStringLiteral("openai_compat"), modelIdForDiagnostics(std::nullopt),
                                                         bool(proxy_), args.sessionId, true, timings_.headMs, endpoint()));
    auto call = std::make_shared<StreamCall>();
    call->client = QStringLiteral("openai");
    call->protocol = QStringLiteral("openai_compat");
    call->endpoint = endpoint();
    call->sessionId = args.sessionId;
    call->usageKind = args.usageKind;
    call->body = streamBody(args);
    // The body is kept both as JSON and as bytes, and the bytes are made from that same JSON, so
    // the two must be changed together.
    call->bodyText = toJsonBytes(call->body);
    call->headers = headers(true);
    call->maxTokens = args.maxTokens;
    call->signal = args.signal;
    call->timings = timings_;
    call->http = http_;
    call->proxy = proxy_;
    // A refusal keeps its raw body; a retryable status that persisted gets its message.
    call->statusErrorBody = [](int, const QString& body, bool retryable) { return retryable ? extractLlmErrorMessage(body) : cutLlmErrorText(body); };
    // A factory and not a parser, so that an attempt can begin with empty parser state.
    call->makeParser = [](StreamParseObserver* o) { return std::make_unique<OpenAiAttemptParser>(o); };
    call->cost = args.cost;
    call->pricedModel = subModel_;
    // The marks are shared between the runner, which gets them to fill in, and the two lambdas
    // that read them afterwards. The lambdas hold their own reference, so the marks outlive this
    // function.
    auto marks = std::make_shared<StreamMarks>();
    return diagnoseLlmStream(std::make_shared<DiagnosticStreamOperation>(op), runStreamAttempts(call, op, marks),
                             [marks] { return marks->complete; }, args.signal, [marks] { return marks->protocolError; });
}

// Reads a complete reply. Only the first choice is used, and each structural fault ends in an
// LlmProtocolException. An "error" member matters here only when there is no usable choices array;
// its message then becomes the exception text.
LlmResponse OpenAiClient::parseResponse(const Json& obj)
{
    auto choices = obj.find("choices");
    if (choices == obj.end() || !choices->is_array())
        throw LlmProtocolException(obj.contains("error") ? QStringLiteral("Error response: ") + extractLlmErrorMessage(toJsonText(obj))
                                                         : QStringLiteral("Missing choices in response"));
    if (choices->empty())
        throw LlmProtocolException(QStringLiteral("Empty choices in response"));
    const Json& first = choices->front();
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object())
        throw LlmProtocolException(QStringLiteral("Malformed choice in response"));
    const Json& message = first["message"];
    LlmResponse r;
    r.content = jsonString(message, "content");
    if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array())
        for (const Json& c : *calls) {
            // Receives the number of calls taken so far, 0 for the first, before the next one is
            // added.
            takeReplyToolCall(r.toolCalls.size());
            try {
                r.toolCalls.append(ToolCall::fromOpenAiJson(c));
            } catch (const std::invalid_argument& e) {
                // A malformed tool call is rethrown as a protocol error, so callers handle it like
                // the other faults of a reply.
                throw LlmProtocolException(QString::fromUtf8(e.what()));
            }
        }
    // A missing finish reason counts as a normal stop.
    r.finishReason = jsonOptString(first, "finish_reason").value_or(QStringLiteral("stop"));
    r.raw = obj;
    r.reasoningContent = jsonOptString(message, "reasoning_content");
    return r;
}

// Opens the diagnostic operation and wraps the real work in finishingFailedRequest, because runRaw
// finishes the operation only on success. args is copied and not moved into runRaw, since its
// signal is needed again on the next line.
Task<LlmResponse> OpenAiClient::chatCompletionRaw(Json messages, CallArgs args)
{
    model_evidence::registerCredentials(credentials());
    DiagnosticOperation op = Diagnostics::startOperation(
        QStringLiteral("llm.request"),
        llmOperationFields(QStringLiteral("openai"), QStringLiteral("openai_compat"), modelIdForDiagnostics(args.model), bool(proxy_), args.sessionId,
                           false, args.timeoutMs > 0 ? std::optional<qint64>(args.timeoutMs) : std::nullopt, endpoint()));
    auto run = runRaw(std::move(messages), args, op);
    co_return co_await finishingFailedRequest(op, args.signal, std::move(run));
}

// Does the work of one call: send, read, parse, count the usage, finish the operation. There is
// one attempt and no retry, hence the constant attempt_id of 1.
Task<LlmResponse> OpenAiClient::runRaw(Json messages, CallArgs args, DiagnosticOperation op)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    const Json body = oneShotBody(messages, args);
    const QByteArray bodyText = toJsonBytes(body);
    model_evidence::recordRequest(op, body,
                                  Json{{"protocol", "openai_compat"}, {"is_proxy", bool(proxy_)}, {"endpoint", endpoint()}, {"usage_kind", args.usageKind}});
    Json obj;
    if (!proxy_) {
        op.checkpoint(QStringLiteral("http_start"), Json{{"attempt_id", 1}, {"bytes_out", bodyText.size()}});
        // A call aborted beforehand ends here as cancelled, without a request being sent.
        if (args.signal && args.signal->isAborted())
            throw NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), endpoint());
        LlmHttpRequest request{QUrl(endpoint()), headers(false), bodyText, args.timeoutMs, args.signal};
        request.idleMs = timings_.idleMs;
        request.limitMs = timings_.callMs;
        auto post = http_->post(std::move(request));
        LlmHttpResponse response = co_await std::move(post);
        auto reading = readOneShotReply(std::move(response), cutLlmErrorText, QStringLiteral("the response"), args.signal);
        OneShotReply reply = co_await std::move(reading);
        reply.summary["ttfb_ms"] = stopwatch.elapsed();
        op.checkpoint(QStringLiteral("response"), reply.summary);
        // The reply is recorded before its failure is rethrown, so a refused or unreadable answer
        // is on record as well.
        model_evidence::recordResponse(op, std::move(reply.evidence), Json{{"stage", "http_response"}, {"attempt_id", 1}});
        if (reply.failure)
            std::rethrow_exception(reply.failure);
        obj = std::move(reply.object);
    } else {
        obj = co_await proxy_->chatCompletion(body, op, endpoint(), args.sessionId, args.signal, args.timeoutMs, args.usageKind);
    }
    auto reading = readReplyObject(std::move(obj), [](const Json& o, ReadReply& out) {
        // The error is noted before parsing because parseResponse may throw. A reply holding both
        // "error" and valid choices gets through: it yields a response, and its evidence is marked
        // with the outcome "error".
        if (o.contains("error"))
            out.inBandError = Diagnostics::responseMetadata(200, {}, toJsonText(o));
        out.response = parseResponse(o);
    }, args.signal);
    ReadReply read = co_await std::move(reading);
    if (read.inBandError)
        op.checkpoint(QStringLiteral("http_200_error"), *read.inBandError);
    op.checkpoint(QStringLiteral("parse_response"));
    if (read.failure)
        std::rethrow_exception(read.failure);
    LlmResponse response = std::move(read.response);
    // Reached only after parsing succeeded, so a failed reply adds no usage here. Both the
    // accumulator and the sub-model may be null.
    if (read.usage)
        accumulateUsage(args.cost.get(), subModel_.get(), *read.usage, double(stopwatch.elapsed()));
    model_evidence::recordResponse(op, std::move(read.evidence),
                                   Json{{"stage", "parsed_response"},
                                        {"outcome", read.inBandError ? "error" : "success"},
                                        {"finish_reason", response.finishReason}});
    op.finish(QStringLiteral("success"), Json{{"finish_reason", diagnosticFinishReason(response.finishReason)}});
    co_return response;
}

} // namespace tallisk
