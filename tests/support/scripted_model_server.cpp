/*
 * Plays a model backend on a loopback HTTP server, answering in either of two protocols from turns
 * made of scripted steps. A request goes to Impl::answer, which takes a matching aside or else the
 * next queued turn, and Impl::render picks the form: a flood, an error status, an event stream or
 * one JSON body. For a stream, Writer gathers the events as segments with their delay, gate and
 * cut, and streamReply turns those into the pieces of a chunked reply. A turn has to be queued
 * before the request meant for it arrives.
 */
#include "tests/support/scripted_model_server.h"

#include "utils/json.h"

#include <QtCore/QUrl>

#include <deque>

namespace tallisk::test {

// The pieces are fragments of the arguments' JSON text, each sent as its own delta: {"a": and 1}
// reach a streaming client separately and join to {"a":1}.
ModelStep ModelStep::toolCall(QString id, QString name, QStringList argumentPieces)
{
    ModelStep s{Kind::ToolCall, std::move(argumentPieces)};
    s.id = std::move(id);
    s.name = std::move(name);
    return s;
}

ModelStep ModelStep::error(QString message, QString type)
{
    ModelStep s{Kind::Error};
    s.errorMessage = std::move(message);
    s.errorType = std::move(type);
    return s;
}

ModelStep ModelStep::stall(int ms, QString gate)
{
    ModelStep s{Kind::Stall};
    s.stallMs = ms;
    s.gate = std::move(gate);
    return s;
}

ModelStep ModelStep::cut()
{
    return ModelStep{Kind::Cut};
}

// render reads errorBody only when the status is not 200.
ModelTurn ModelTurn::failure(int status, QByteArray body)
{
    ModelTurn t;
    t.status = status;
    t.errorBody = std::move(body);
    return t;
}

// The bytes replace the events of a stream, so steps, line ends and the closing event settings
// play no part. A request without streaming does not get them, as renderJson builds its body from
// the steps.
ModelTurn ModelTurn::recorded(QByteArray raw, int writeBytes)
{
    ModelTurn t;
    t.raw = std::move(raw);
    t.writeBytes = writeBytes;
    return t;
}

// The flood is looked at before the status, so a status other than 200 also gets the flood as its
// body.
ModelTurn ModelTurn::flooded(int status, Flood flood)
{
    ModelTurn t;
    t.status = status;
    t.flood = std::move(flood);
    return t;
}

namespace {

// A stretch of the reply body and what happens before and after it.
struct Segment {
    QByteArray bytes;
    int delayMs = 0;
    QString gate;
    // Nothing after this segment is sent: the connection drops here.
    bool cutAfter = false;
};

// Settles the default stop reason: one tool call among the steps is enough, even with text after
// it.
bool hasToolCall(const ModelTurn& t)
{
    for (const ModelStep& s : t.steps)
        if (s.kind == ModelStep::Kind::ToolCall)
            return true;
    return false;
}

// Makes each event a segment of its own, so that a wait or a cut falls exactly between two events.
class Writer {
public:
    explicit Writer(const ModelTurn& t) : crlf_(t.crlf) {}

    // A null name leaves out the event line, as the OpenAI form needs. The second line end after
    // the data gives the blank line that closes the event for the reader.
    void event(const char* name, const Json& data)
    {
        QByteArray text;
        if (name)
            text += QByteArray("event: ") + name + nl();
        text += "data: " + toJsonBytes(data) + nl() + nl();
        add(text);
    }
    void data(const QByteArray& payload) { add("data: " + payload + nl() + nl()); }
    // Writes nothing: the wait is kept for the next event added. Two stalls in a row do not add
    // up, 100 ms then 50 ms waits 50 ms, and a stall right before a cut is lost because no event
    // follows it.
    void stall(const ModelStep& s)
    {
        pendingDelay_ = s.stallMs;
        pendingGate_ = s.gate;
    }
    void cut()
    {
        // A cut marks the last segment, so one is made when nothing has been written yet.
        if (segments_.isEmpty())
            segments_.append(Segment{});
        segments_.last().cutAfter = true;
    }
    QList<Segment> take() { return std::move(segments_); }

private:
    QByteArray nl() const { return crlf_ ? QByteArray("\r\n") : QByteArray("\n"); }
    void add(const QByteArray& bytes)
    {
        // The pending wait goes to this segment alone and is cleared, or each later event would
        // wait again.
        segments_.append(Segment{bytes, pendingDelay_, pendingGate_, false});
        pendingDelay_ = 0;
        pendingGate_.clear();
    }

    bool crlf_;
    QList<Segment> segments_;
    int pendingDelay_ = 0;
    QString pendingGate_;
};

// Each text, thinking or tool step becomes a content block with a start, its deltas and a stop.
// Blocks are numbered in step order, so Text, Stall, ToolCall gives blocks 0 and 1; errors, stalls
// and cuts take no number.
QList<Segment> rarudarudSegments(const ModelTurn& t)
{
    Writer w(t);
    // The output count here is only a start value; the turn's own count comes with message_delta.
    Json startUsage{{"input_tokens", t.inputTokens}, {"output_tokens", 1}};
    if (t.cachedTokens)
        startUsage["cache_read_input_tokens"] = t.cachedTokens;
    w.event("message_start", Json{{"type", "message_start"},
                                  {"message", {{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"model", "scripted"},
                                               {"content", Json::array()}, {"stop_reason", nullptr}, {"usage", startUsage}}}});
    w.event("ping", Json{{"type", "ping"}});
    int index = 0;
    for (const ModelStep& s : t.steps) {
        switch (s.kind) {
        case ModelStep::Kind::Text:
        case ModelStep::Kind::Thinking: {
            const bool thinking = s.kind == ModelStep::Kind::Thinking;
            w.event("content_block_start", Json{{"type", "content_block_start"},
                                                {"index", index},
                                                {"content_block", thinking ? Json{{"type", "thinking"}, {"thinking", ""}} : Json{{"type", "text"}, {"text", ""}}}});
            for (const QString& p : s.pieces)
                w.event("content_block_delta", Json{{"type", "content_block_delta"},
                                                    {"index", index},
                                                    {"delta", thinking ? Json{{"type", "thinking_delta"}, {"thinking", p}} : Json{{"type", "text_delta"}, {"text", p}}}});
            if (thinking)
                w.event("content_block_delta", Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "c2ln"}}}});
            w.event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
            ++index;
            break;
        }
        case ModelStep::Kind::ToolCall: {
            Json block{{"type", "tool_use"}, {"id", s.id}, {"name", s.name}, {"input", Json::object()}};
            // Drops the key altogether, which a client sees differently from an empty id.
            if (s.noId)
                block.erase("id");
            w.event("content_block_start", Json{{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
            for (const QString& p : s.pieces)
                w.event("content_block_delta",
                        Json{{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", p}}}});
            w.event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", index}});
            ++index;
            break;
        }
        case ModelStep::Kind::Error:
            // An error does not end the stream by itself: later steps and the closing events still
            // follow unless a Cut step comes next.
            w.event("error", Json{{"type", "error"}, {"error", {{"type", s.errorType}, {"message", s.errorMessage}}}});
            break;
        case ModelStep::Kind::Stall:
            w.stall(s);
            break;
        case ModelStep::Kind::Cut:
            // Steps after the cut and the closing events are left out, so the client sees no stop
            // reason.
            w.cut();
            return w.take();
        }
    }
    // A finish reason set on the turn wins over the one derived from its steps.
    const QString reason = !t.finishReason.isEmpty() ? t.finishReason : hasToolCall(t) ? QStringLiteral("tool_use") : QStringLiteral("end_turn");
    w.event("message_delta", Json{{"type", "message_delta"}, {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}}, {"usage", {{"output_tokens", t.outputTokens}}}});
    // Without this event the body still ends in the regular way, unlike after a cut.
    if (!t.omitTerminal)
        w.event("message_stop", Json{{"type", "message_stop"}});
    return w.take();
}

// The finish reason stays null on every chunk but the closing one.
Json chunk(Json delta, Json finish = nullptr)
{
    return Json{{"id", "chatcmpl-scripted"},
                {"object", "chat.completion.chunk"},
                {"created", 1700000000},
                {"model", "scripted"},
                {"choices", Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

Json openAiUsage(const ModelTurn& t)
{
    // Cached tokens count as part of the prompt here, while the other protocol reports them beside
    // the input: 10 input and 90 cached tokens give prompt_tokens 100 with cached_tokens 90,
    // against input_tokens 10 and cache_read_input_tokens 90.
    Json u{{"prompt_tokens", t.inputTokens + t.cachedTokens}, {"completion_tokens", t.outputTokens}, {"total_tokens", t.inputTokens + t.cachedTokens + t.outputTokens}};
    if (t.cachedTokens)
        u["prompt_tokens_details"] = Json{{"cached_tokens", t.cachedTokens}};
    return u;
}

QList<Segment> openAiSegments(const ModelTurn& t)
{
    Writer w(t);
    w.event(nullptr, chunk(Json{{"role", "assistant"}, {"content", ""}}));
    // Counts tool calls only, not steps: Text, ToolCall, ToolCall numbers the calls 0 and 1, where
    // the block numbers of the other protocol would be 1 and 2.
    int call = 0;
    for (const ModelStep& s : t.steps) {
        switch (s.kind) {
        case ModelStep::Kind::Text:
            for (const QString& p : s.pieces)
                w.event(nullptr, chunk(Json{{"content", p}}));
            break;
        case ModelStep::Kind::Thinking:
            for (const QString& p : s.pieces)
                w.event(nullptr, chunk(Json{{"reasoning_content", p}}));
            break;
        case ModelStep::Kind::ToolCall: {
            // Only this first chunk carries the id and name. The argument chunks after it are tied
            // to the call by the index alone, so with noCallIndex a client has just their order to
            // go by.
            Json open{{"index", call}, {"id", s.id}, {"type", "function"}, {"function", {{"name", s.name}, {"arguments", ""}}}};
            if (s.noId)
                open.erase("id");
            if (t.noCallIndex)
                open.erase("index");
            w.event(nullptr, chunk(Json{{"tool_calls", Json::array({open})}}));
            for (const QString& p : s.pieces) {
                Json more{{"index", call}, {"function", {{"arguments", p}}}};
                if (t.noCallIndex)
                    more.erase("index");
                w.event(nullptr, chunk(Json{{"tool_calls", Json::array({more})}}));
            }
            ++call;
            break;
        }
        case ModelStep::Kind::Error:
            w.event(nullptr, Json{{"error", {{"message", s.errorMessage}, {"type", s.errorType}, {"code", nullptr}}}});
            break;
        case ModelStep::Kind::Stall:
            w.stall(s);
            break;
        case ModelStep::Kind::Cut:
            w.cut();
            return w.take();
        }
    }
    const QString reason = !t.finishReason.isEmpty() ? t.finishReason : hasToolCall(t) ? QStringLiteral("tool_calls") : QStringLiteral("stop");
    w.event(nullptr, chunk(Json::object(), reason));
    // Usage comes after the finish reason, in a chunk with no choices, so a client that stops
    // reading at the finish reason misses it.
    w.event(nullptr, Json{{"id", "chatcmpl-scripted"}, {"object", "chat.completion.chunk"}, {"choices", Json::array()}, {"usage", openAiUsage(t)}});
    if (!t.omitTerminal)
        w.data("[DONE]");
    return w.take();
}

// Recorded bytes form a single segment with no wait, whatever the protocol.
QList<Segment> segmentsOf(ModelProtocol protocol, const ModelTurn& t)
{
    if (!t.raw.isEmpty())
        return {Segment{t.raw}};
    return protocol == ModelProtocol::rarudarud ? rarudarudSegments(t) : openAiSegments(t);
}

HttpReply streamReply(ModelProtocol protocol, const ModelTurn& t)
{
    HttpReply r;
    r.chunked = true;
    r.headerGate = t.headGate;
    r.headers << std::pair{QByteArray("Content-Type"), QByteArray("text/event-stream; charset=utf-8")}
              << std::pair{QByteArray("Cache-Control"), QByteArray("no-cache")}
              << std::pair{QByteArray("request-id"), QByteArray("req_scripted")};
    for (const Segment& s : segmentsOf(protocol, t)) {
        // The wait belongs to the first piece of a segment only. With writeBytes 4, a 10-byte
        // event after a 200 ms stall goes out as 4, 4 and 2 bytes and waits once, not three times.
        bool first = true;
        auto addPiece = [&](QByteArray bytes) {
            r.pieces << BodyPiece(std::move(bytes), first ? s.delayMs : 0, first ? s.gate : QString());
            first = false;
        };
        if (t.writeBytes > 0 && !s.bytes.isEmpty()) {
            for (qsizetype at = 0; at < s.bytes.size(); at += t.writeBytes)
                addPiece(s.bytes.mid(at, t.writeBytes));
        } else if (!s.bytes.isEmpty() || s.delayMs || !s.gate.isEmpty()) {
            // An empty segment is worth a piece only for its delay or gate.
            addPiece(s.bytes);
        }
        if (s.cutAfter) {
            r.drop = HttpReply::Drop::MidBody;
            // Counts the pieces gathered so far, so the whole segment before the cut goes out
            // first. Returning here also skips holdOpenGate.
            r.dropAfterPieces = int(r.pieces.size());
            return r;
        }
    }
    // The end of the chunked body waits at the gate with this empty piece.
    if (!t.holdOpenGate.isEmpty())
        r.pieces << BodyPiece(QByteArray(), 0, t.holdOpenGate);
    return r;
}

} // namespace

// Gives the stream's bytes with no timing: stalls and writeBytes leave no trace, and a cut shows
// only as a missing end.
QByteArray ScriptedModelServer::renderStream(ModelProtocol protocol, const ModelTurn& turn)
{
    QByteArray out;
    for (const Segment& s : segmentsOf(protocol, turn))
        out += s.bytes;
    return out;
}

// Only text, thinking and tool steps count here; errors, stalls and cuts are passed over. Two Text
// steps "a" and "b" stay two content blocks in the one protocol and become the single content "ab"
// in the other.
QByteArray ScriptedModelServer::renderJson(ModelProtocol protocol, const ModelTurn& t)
{
    QString text;
    QString thinking;
    Json vendorContent = Json::array();
    Json calls = Json::array();
    for (const ModelStep& s : t.steps) {
        if (s.kind == ModelStep::Kind::Text) {
            text += s.pieces.join(QString());
            vendorContent.push_back(Json{{"type", "text"}, {"text", s.pieces.join(QString())}});
        } else if (s.kind == ModelStep::Kind::Thinking) {
            thinking += s.pieces.join(QString());
            vendorContent.push_back(Json{{"type", "thinking"}, {"thinking", s.pieces.join(QString())}, {"signature", "c2ln"}});
        } else if (s.kind == ModelStep::Kind::ToolCall) {
            const QString args = s.pieces.join(QString());
            // The input has to be a JSON value in this protocol, so arguments that are empty or do
            // not parse become an empty object. The OpenAI form below carries them as text, so
            // broken JSON reaches the client unchanged there and only empty arguments become {}.
            vendorContent.push_back(Json{{"type", "tool_use"}, {"id", s.id}, {"name", s.name},
                                         {"input", tryParseJson(args.toUtf8()).value_or(Json::object())}});
            calls.push_back(Json{{"id", s.id}, {"type", "function"}, {"function", {{"name", s.name}, {"arguments", args.isEmpty() ? QStringLiteral("{}") : args}}}});
        }
    }
    if (protocol == ModelProtocol::rarudarud) {
        const QString reason = !t.finishReason.isEmpty() ? t.finishReason : hasToolCall(t) ? QStringLiteral("tool_use") : QStringLiteral("end_turn");
        Json usage{{"input_tokens", t.inputTokens}, {"output_tokens", t.outputTokens}};
        if (t.cachedTokens)
            usage["cache_read_input_tokens"] = t.cachedTokens;
        return toJsonBytes(Json{{"id", "msg_scripted"}, {"type", "message"}, {"role", "assistant"}, {"model", "scripted"},
                                {"content", vendorContent}, {"stop_reason", reason}, {"usage", usage}});
    }
    const QString reason = !t.finishReason.isEmpty() ? t.finishReason : hasToolCall(t) ? QStringLiteral("tool_calls") : QStringLiteral("stop");
    Json message{{"role", "assistant"}, {"content", text}};
    if (!thinking.isEmpty())
        message["reasoning_content"] = thinking;
    if (!calls.empty())
        message["tool_calls"] = calls;
    return toJsonBytes(Json{{"id", "chatcmpl-scripted"}, {"object", "chat.completion"}, {"model", "scripted"},
                            {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", reason}}})},
                            {"usage", openAiUsage(t)}});
}

static HttpReply floodReply(const ModelTurn& t, const RecordedRequest& req)
{
    const auto body = tryParseJson(req.body);
    // Only a 200 reply to a streaming request is labelled an event stream; an error flood is
    // labelled JSON even if the client asked for a stream.
    const bool stream = t.status == 200 && body && body->is_object() && body->value("stream", false);
    HttpReply r;
    r.status = t.status;
    r.chunked = t.flood->chunked;
    r.headers << std::pair{QByteArray("Content-Type"), stream ? QByteArray("text/event-stream") : QByteArray("application/json")};
    if (!t.flood->prefix.isEmpty())
        r.pieces << BodyPiece(t.flood->prefix);
    // Each repeat is a piece with its own delay, so size and time both grow with the count: 1000
    // repeats of 1024 bytes at 5 ms make 1,024,000 bytes over about 5 seconds.
    for (int i = 0; i < t.flood->repeat; ++i)
        r.pieces << BodyPiece(t.flood->unit, t.flood->unitDelayMs);
    return r;
}

// Both routes share this one queue, so a turn is not bound to a protocol: it is rendered in that
// of the request that takes it.
struct ScriptedModelServer::Impl {
    LoopbackHttpServer http;
    std::deque<ModelTurn> turns;
    std::vector<std::pair<std::function<bool(const QByteArray&)>, ModelTurn>> asides;

    HttpReply answer(ModelProtocol protocol, const RecordedRequest& req)
    {
        // Asides are tried in the order they were added and the first match answers. They are not
        // used up, so one can answer many requests, and the queue stays as it was.
        for (const auto& [picks, turn] : asides)
            if (picks(req.body))
                return render(protocol, turn, req);
        // A request too many gets an error reply that names the cause instead of hanging.
        if (turns.empty())
            return HttpReply::json(500, R"({"error":{"type":"api_error","message":"the script has no turn left"}})");
        // Moved out before pop_front, which destroys the element.
        ModelTurn t = std::move(turns.front());
        turns.pop_front();
        return render(protocol, t, req);
    }

    // The order of the checks is the precedence: a flood first, then an error status, and the
    // steps only for a plain 200.
    HttpReply render(ModelProtocol protocol, const ModelTurn& t, const RecordedRequest& req)
    {
        if (t.flood)
            return floodReply(t, req);
        if (t.status != 200)
            return HttpReply::json(t.status, t.errorBody);
        const auto body = tryParseJson(req.body);
        // A body that is not a JSON object counts as a request without streaming.
        const bool stream = body && body->is_object() && body->value("stream", false);
        if (stream)
            return streamReply(protocol, t);
        HttpReply whole = HttpReply::json(200, renderJson(protocol, t));
        whole.headerGate = t.headGate;
        return whole;
    }
};

ScriptedModelServer::ScriptedModelServer() : d_(std::make_unique<Impl>())
{
    // The handlers capture the Impl, whose heap address stays fixed for as long as this object
    // owns it.
    Impl* d = d_.get();
    d->http.route(QStringLiteral("POST"), QStringLiteral("/v1/messages"),
                  [d](const RecordedRequest& r) { return d->answer(ModelProtocol::rarudarud, r); });
    d->http.route(QStringLiteral("POST"), QStringLiteral("/v1/chat/completions"),
                  [d](const RecordedRequest& r) { return d->answer(ModelProtocol::openai, r); });
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
ScriptedModelServer::~ScriptedModelServer() = default;

void ScriptedModelServer::enqueue(ModelTurn turn)
{
    d_->turns.push_back(std::move(turn));
}

// The turns go behind those already queued, in list order.
void ScriptedModelServer::enqueue(QList<ModelTurn> turns)
{
    for (ModelTurn& t : turns)
        d_->turns.push_back(std::move(t));
}

void ScriptedModelServer::answerAside(std::function<bool(const QByteArray& body)> picks, ModelTurn turn)
{
    d_->asides.emplace_back(std::move(picks), std::move(turn));
}

// Asides are not counted, so 0 means that every queued turn was taken.
int ScriptedModelServer::turnsLeft() const
{
    return int(d_->turns.size());
}

// Has no /v1, though the route does: the client has to append /v1/messages.
QString ScriptedModelServer::rarudarudBaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(d_->http.port());
}

// Includes /v1, so the client appends only /chat/completions.
QString ScriptedModelServer::openAiBaseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(d_->http.port());
}

void ScriptedModelServer::release(const QString& gate)
{
    d_->http.release(gate);
}

QList<RecordedRequest> ScriptedModelServer::requests() const
{
    return d_->http.requests();
}

LoopbackHttpServer& ScriptedModelServer::http()
{
    return d_->http;
}

} // namespace tallisk::test
