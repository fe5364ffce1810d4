/*
 * Sends chat requests in the rarudarud messages format and maps tools, system text and replies
 * between that format and the program's common types. Streamed calls are handed to the stream
 * runner as a StreamCall. One-shot calls go from chatCompletion to runCompletion, which uses the
 * proxy if there is one and otherwise postJson, with at most one retry after a dropped connection.
 * Token limit and temperature come from the resolved model parameters unless the call sets its
 * own.
 */
#include "services/api/rarudarud_chat_client.h"

#include "services/api/diagnose_llm_stream.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_client_support.h"
#include "services/api/llm_stream_parsers.h"
#include "services/api/llm_stream_runner.h"
#include "services/api/model_call_diagnostics.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/async/abort_signal.h"
#include "utils/async/timeout.h"
#include "utils/effort.h"
#include "utils/network_error.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

namespace {
// Adapts RarudarudStreamParser to the stream runner. It never asks for reading to stop early, even
// when the parser is complete, and it ends with the single event that the parser's finish gives.
class RarudarudAttemptParser : public StreamAttemptParser {
public:
    explicit RarudarudAttemptParser(StreamParseObserver* o) : p_(o) {}
    bool isTerminal(QByteArrayView line) const override { return RarudarudStreamParser::isTerminal(line); }
    void feedLine(QByteArrayView line, std::vector<LlmStreamEvent>& out) override { p_.feedLine(line, out); }
    bool stopReading() const override { return false; }
    bool complete() const override { return p_.complete(); }
    std::vector<LlmStreamEvent> finish() override { return {p_.finish()}; }
    std::optional<Json> usage() const override { return p_.usage(); }
    qsizetype replyChars() const override { return p_.replyChars(); }

private:
    RarudarudStreamParser p_;
};

// Goes out as the rarudarud-version header of direct requests, streamed and one-shot alike, so a
// change affects both.
const QByteArray kVersion = "2023-06-01";
} // namespace

// priced_ is copied from the member model_, since the parameter has been moved from by then.
// model_ must therefore be declared before priced_ in the class, because declaration order decides
// the order of initialisation.
RarudarudChatClient::RarudarudChatClient(AiSubModel model, std::shared_ptr<LlmHttpClient> http, std::shared_ptr<EdgeFunctionLlmClient> proxy,
                                         std::optional<ModelTuningParams> modelParams, std::optional<ModelOverrides> userOverrides,
                                         LlmStreamTimings timings)
    : model_(std::move(model)), http_(http ? std::move(http) : std::make_shared<LlmHttpClient>()), proxy_(std::move(proxy)),
      modelParams_(std::move(modelParams)), userOverrides_(std::move(userOverrides)), timings_(timings),
      priced_(std::make_shared<const AiSubModel>(model_))
{
}

// Closes the HTTP client even if it was passed in and is shared with others; the proxy is left
// alone.
void RarudarudChatClient::close()
{
    http_->close();
}

QString RarudarudChatClient::endpoint() const
{
    return joinEndpoint(model_.baseUrl, QStringLiteral("/v1/messages"));
}

// Resolved anew for each body from the model's own parameters and the user's overrides.
EffectiveParams RarudarudChatClient::effectiveParams() const
{
    return resolveParams(AiModelProtocol::rarudarud, modelParams_, userOverrides_);
}

// Turns OpenAI-style tools into flat entries: {"function":{"name":"f","parameters":P}} becomes
// {"name":"f","input_schema":P}. No tools, an empty list or a value that is no array gives
// nullopt, and the callers then leave the field out.
std::optional<Json> RarudarudChatClient::convertTools(const std::optional<Json>& tools)
{
    if (!tools || !tools->is_array() || tools->empty())
        return std::nullopt;
    Json out = Json::array();
    for (const Json& t : *tools) {
        // Entries without a "function" object are dropped, and the rest keep their order.
        if (!t.is_object())
            continue;
        auto fn = t.find("function");
        if (fn == t.end() || !fn->is_object())
            continue;
        Json entry{{"name", fn->contains("name") && (*fn)["name"].is_string() ? (*fn)["name"] : Json("")}};
        if (fn->contains("description") && (*fn)["description"].is_string() && !(*fn)["description"].get<std::string>().empty())
            entry["description"] = (*fn)["description"];
        // An input schema is always written: a tool without usable parameters gets an object
        // schema with no properties.
        if (fn->contains("parameters") && (*fn)["parameters"].is_object())
            entry["input_schema"] = (*fn)["parameters"];
        else
            entry["input_schema"] = Json{{"type", "object"}, {"properties", Json::object()}};
        out.push_back(std::move(entry));
    }
    return out;
}

// Has three results: a list of text blocks if a cacheable block has text, a plain string if only
// the pack has text, and nullopt if neither does. Blocks holding only white space are dropped. Two
// blocks and a pack text give three entries.
std::optional<Json> RarudarudChatClient::systemField(const QStringList& blocks, const std::optional<QString>& packSystem)
{
    Json list = Json::array();
    for (const QString& b : blocks)
        if (!b.trimmed().isEmpty())
            list.push_back(Json{{"type", "text"}, {"text", b}, {"cache_control", {{"type", "ephemeral"}}}});
    const bool packHasText = packSystem && !packSystem->trimmed().isEmpty();
    if (!list.empty()) {
        // The pack's text comes last and without a cache mark, so a change in it leaves the marked
        // blocks before it the same.
        if (packHasText)
            list.push_back(Json{{"type", "text"}, {"text", packSystem->trimmed()}});
        return list;
    }
    if (packHasText)
        return Json(*packSystem);
    return std::nullopt;
}

// Builds the streaming body. Only the token limit can be set per call; model and temperature are
// the client's own. "system" and "tools" appear only if there is something to put in them.
Json RarudarudChatClient::streamBody(const StreamArgs& args) const
{
    const EffectiveParams p = effectiveParams();
    Json body{{"model", model_.model},
              {"max_tokens", args.maxTokens.value_or(p.maxTokens)},
              {"temperature", p.temperature},
              {"stream", true},
              {"messages", args.pack.messages}};
    if (auto system = systemField(args.cacheableSystemBlocks, args.pack.system))
        body["system"] = *system;
    if (auto tools = convertTools(args.tools))
        body["tools"] = *tools;
    return body;
}

// Builds the body of a single reply. Unlike the streaming body it takes model and temperature from
// the call if they are given, and it can switch on thinking.
Json RarudarudChatClient::oneShotBody(const RarudarudPack& pack, const CallArgs& args) const
{
    const EffectiveParams p = effectiveParams();
    Json body{{"model", args.model.value_or(model_.model)},
              {"max_tokens", args.maxTokens.value_or(p.maxTokens)},
              {"temperature", args.temperature.value_or(p.temperature)},
              {"messages", pack.messages}};
    // Thinking is enabled only when the effort maps to a token budget; otherwise the field stays
    // out.
    if (args.effort)
        if (auto budget = effortThinkingBudget(args.effort))
            body["thinking"] = Json{{"type", "enabled"}, {"budget_tokens", *budget}};
    if (auto system = systemField(args.cacheableSystemBlocks, pack.system))
        body["system"] = *system;
    if (auto tools = convertTools(args.tools))
        body["tools"] = *tools;
    return body;
}

// With a proxy its own model id is reported, even if the call names another model.
QString RarudarudChatClient::modelIdForDiagnostics(const std::optional<QString>& callModel) const
{
    if (proxy_)
        return proxy_->modelId();
    return callModel.value_or(model_.model);
}

// Runs at once and not as a coroutine, so the operation is started and the request fixed when it
// is called, before the first event is read.
QCoro::AsyncGenerator<LlmStreamEvent> RarudarudChatClient::chatCompletionStream(StreamArgs args)
{
    model_evidence::registerCredentials({model_.apiKey});
    DiagnosticOperation op = Diagnostics::startOperation(
        QStringLiteral("llm.stream"), llmOperationFields(QStringLiteral("rarudarud"), QStringLiteral("rarudarud"), modelIdForDiagnostics(std::nullopt),
                                                         bool(proxy_), args.sessionId, true, timings_.headMs, endpoint()));
    auto call = std::make_shared<StreamCall>();
    call->client = QStringLiteral("rarudarud");
    call->protocol = QStringLiteral("rarudarud");
    call->endpoint = endpoint();
    call->sessionId = args.sessionId;
    call->usageKind = args.usageKind;
    call->body = streamBody(args);
    call->bodyText = toJsonBytes(call->body);
    call->headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + model_.apiKey.toUtf8()},
                     {"rarudarud-version", kVersion},
                     {"Accept", "text/event-stream"}};
    call->maxTokens = args.maxTokens;
    call->signal = args.signal;
    call->timings = timings_;
    call->http = http_;
    call->proxy = proxy_;
    // The message is extracted for each status, retryable or not; both other arguments are
    // ignored.
    call->statusErrorBody = [](int, const QString& body, bool) { return extractLlmErrorMessage(body); };
    call->makeParser = [](StreamParseObserver* o) { return std::make_unique<RarudarudAttemptParser>(o); };
    call->cost = args.cost;
    call->pricedModel = priced_;
    // Shared by the runner and the lambda that later tells whether the stream was complete, so the
    // marks must outlive this function.
    auto marks = std::make_shared<StreamMarks>();
    return diagnoseLlmStream(std::make_shared<DiagnosticStreamOperation>(op), runStreamAttempts(call, op, marks),
                             [marks] { return marks->complete; }, args.signal);
}

// Opens the operation and leaves failures to finishingFailedRequest, since runCompletion closes it
// only on success. args is copied because its signal is used again afterwards.
Task<LlmResponse> RarudarudChatClient::chatCompletion(RarudarudPack pack, CallArgs args)
{
    model_evidence::registerCredentials({model_.apiKey});
    DiagnosticOperation op = Diagnostics::startOperation(
        QStringLiteral("llm.request"),
        llmOperationFields(QStringLiteral("rarudarud"), QStringLiteral("rarudarud"), modelIdForDiagnostics(args.model), bool(proxy_), args.sessionId,
                           false, args.timeoutMs > 0 ? std::optional<qint64>(args.timeoutMs) : std::nullopt, endpoint()));
    auto run = runCompletion(std::move(pack), args, op);
    co_return co_await finishingFailedRequest(op, args.signal, std::move(run));
}

// Joins all text blocks in order and collects the tool_use blocks as calls; blocks of other types
// are passed over. A reply without a content array gives an empty response and no exception, so an
// error object has to be caught before this is called.
LlmResponse RarudarudChatClient::parseResponse(const Json& obj)
{
    LlmResponse r;
    auto content = obj.find("content");
    if (content != obj.end() && content->is_array()) {
        for (const Json& e : *content) {
            if (!e.is_object())
                continue;
            const QString type = jsonString(e, "type");
            if (type == QLatin1String("text")) {
                r.content += jsonString(e, "text");
            } else if (type == QLatin1String("tool_use")) {
                takeReplyToolCall(r.toolCalls.size());
                // Arguments are kept as JSON text. If the input is absent or is neither an object
                // nor an array, they stay "{}", which still parses as an empty argument list.
                ToolCall c{jsonString(e, "id"), jsonString(e, "name"), QStringLiteral("{}")};
                auto input = e.find("input");
                if (input != e.end() && (input->is_object() || input->is_array()))
                    c.arguments = toJsonText(*input);
                r.toolCalls.append(c);
            }
        }
    }
    // Maps the stop reasons to the names used by the OpenAI-style client: tool_use becomes
    // tool_calls and end_turn becomes stop. Other reasons, for example max_tokens, pass unchanged,
    // and a missing one counts as stop.
    QString reason = jsonOptString(obj, "stop_reason").value_or(QStringLiteral("stop"));
    if (reason == QLatin1String("tool_use"))
        reason = QStringLiteral("tool_calls");
    else if (reason == QLatin1String("end_turn"))
        reason = QStringLiteral("stop");
    r.finishReason = reason;
    r.raw = obj;
    return r;
}

// Sends the body, reads the reply, parses it, counts the usage and finishes the operation. Each
// stage leaves its checkpoint before its failure is rethrown, so the diagnostics show how far a
// failed call got.
Task<LlmResponse> RarudarudChatClient::runCompletion(RarudarudPack pack, CallArgs args, DiagnosticOperation op)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    const Json body = oneShotBody(pack, args);
    const QByteArray bodyText = toJsonBytes(body);
    model_evidence::recordRequest(op, body,
                                  Json{{"protocol", "rarudarud"}, {"is_proxy", bool(proxy_)}, {"endpoint", endpoint()}, {"usage_kind", args.usageKind}});
    Json obj;
    if (!proxy_) {
        // attempts is 1, or 2 if the reply came from the retry; the records below carry it, so
        // they refer to the attempt that was answered.
        auto [attempts, response] = co_await postJson(bodyText, body, op, args.signal, args.timeoutMs);
        auto reading = readOneShotReply(std::move(response), extractLlmErrorMessage, QStringLiteral("the response"), args.signal);
        OneShotReply reply = co_await std::move(reading);
        reply.summary["attempt_id"] = attempts;
        op.checkpoint(QStringLiteral("response"), reply.summary);
        model_evidence::recordResponse(op, std::move(reply.evidence), Json{{"stage", "http_response"}, {"attempt_id", attempts}});
        if (reply.failure)
            std::rethrow_exception(reply.failure);
        obj = std::move(reply.object);
    } else {
        obj = co_await proxy_->chatCompletion(body, op, endpoint(), args.sessionId, args.signal, args.timeoutMs, args.usageKind);
    }
    auto reading = readReplyObject(std::move(obj), [](const Json& o, ReadReply& out) {
        // An error object can arrive with HTTP status 200. Without "content" it is thrown as an
        // LlmHttpException with that status; with "content" the reply is parsed normally. The
        // metadata is stored before the throw, so that it is still there for the checkpoint
        // further down.
        if (o.contains("error") && !o.contains("content")) {
            const QString text = toJsonText(o);
            Json meta = Diagnostics::responseMetadata(200, {}, text);
            meta["status"] = 200;
            out.inBandError = std::move(meta);
            throw LlmHttpException(200, extractLlmErrorMessage(text));
        }
        out.response = parseResponse(o);
    }, args.signal);
    ReadReply read = co_await std::move(reading);
    if (read.inBandError) {
        op.checkpoint(QStringLiteral("http_200_error"), *read.inBandError);
        // inBandError is set only right before a throw, so a failure goes with it. This path ends
        // before the parse_response checkpoint.
        std::rethrow_exception(read.failure);
    }
    op.checkpoint(QStringLiteral("parse_response"));
    if (read.failure)
        std::rethrow_exception(read.failure);
    LlmResponse response = std::move(read.response);
    // Usage is counted only for replies that were parsed. The time passed along runs from the
    // start of the call, so it includes a first attempt and the pause before a retry.
    if (read.usage)
        accumulateUsage(args.cost.get(), priced_.get(), *read.usage, double(stopwatch.elapsed()));
    model_evidence::recordResponse(op, std::move(read.evidence),
                                   Json{{"stage", "parsed_response"}, {"outcome", "success"}, {"finish_reason", response.finishReason}});
    op.finish(QStringLiteral("success"), Json{{"finish_reason", diagnosticFinishReason(response.finishReason)}});
    co_return response;
}

// Posts the body and returns the attempt count with the response. Only a reset or refused
// connection is tried again, once; a response with an error status is not a transport failure and
// is returned as it is.
Task<std::pair<int, LlmHttpResponse>> RarudarudChatClient::postJson(QByteArray body, Json requestBody, DiagnosticOperation op, std::shared_ptr<AbortSignal> signal,
                                                                    int timeoutMs)
{
    int attempts = 0;
    // One limit for the call: a retry takes what the first attempt left, not the whole limit again.
    const int limitMs = timeoutMs > 0 ? timeoutMs : timings_.callMs;
    QElapsedTimer clock;
    clock.start();
    // Zero here means that there is no limit, but with a limit it means that the time is used up.
    // The code therefore tests limitMs first. With 15000 ms and a reset after 2000, the retry gets
    // about 12200 after its pause.
    auto leftMs = [&] { return limitMs > 0 ? limitMs - int(clock.elapsed()) : 0; };
    auto doPost = [&](std::shared_ptr<AbortSignal> abort) {
        ++attempts;
        const int left = leftMs();
        // Without this check a used-up limit would be passed on as 0 or less, and 0 is also the
        // value for no limit.
        if (limitMs > 0 && left <= 0)
            throw NetworkError(NetworkFailure::timeout, QStringLiteral("timed out waiting for the response"), endpoint());
        op.checkpoint(QStringLiteral("http_start"), Json{{"attempt_id", attempts}, {"retry_count", attempts - 1}, {"bytes_out", body.size()}});
        model_evidence::recordRequest(op, requestBody,
                                      Json{{"protocol", "rarudarud_messages"}, {"attempt_id", attempts}, {"retry_count", attempts - 1}, {"endpoint", endpoint()}});
        // body is copied into the request, so it is still whole for a second attempt. The
        // remaining time is set both as the timeout and as limitMs.
        LlmHttpRequest req{QUrl(endpoint()),
                           {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + model_.apiKey.toUtf8()}, {"rarudarud-version", kVersion}},
                           body,
                           left,
                           std::move(abort)};
        req.idleMs = timings_.idleMs;
        req.limitMs = left;
        return http_->post(std::move(req));
    };
    // A call aborted beforehand fails as cancelled before any attempt is counted.
    if (signal && signal->isAborted())
        throwTransportFailure(std::make_exception_ptr(NetworkError(NetworkFailure::cancelled, QStringLiteral("Operation aborted"), endpoint())),
                              endpoint());
    std::exception_ptr first;
    bool dropped = false;
    try {
        auto post = doPost(signal);
        LlmHttpResponse r = co_await std::move(post);
        co_return std::pair{attempts, std::move(r)};
    } catch (const NetworkError& e) {
        // The exception is stored because co_await is not allowed inside a catch handler; the
        // pause and the retry have to run after it.
        first = std::current_exception();
        dropped = e.failure() == NetworkFailure::reset || e.failure() == NetworkFailure::refused;
    } catch (...) {
        first = std::current_exception();
    }
    // A retry needs a dropped connection, no abort, and more time left than the pause itself
    // takes. With 700 ms left the first failure is reported at once.
    if (dropped && !(signal && signal->isAborted()) && (limitMs <= 0 || leftMs() > 800)) {
        // The pause is outside the try block, so an exception thrown from it reaches the caller
        // and is not swallowed by the handler below.
        co_await pauseBeforeRetry(800, signal);
        try {
            auto again = doPost(signal);
            LlmHttpResponse r = co_await std::move(again);
            co_return std::pair{attempts, std::move(r)};
        } catch (...) {
            // The first failure says what went wrong.
        }
    }
    // Reports the first failure, whether the retry was skipped or failed too.
    throwTransportFailure(first, endpoint());
}

} // namespace tallisk
