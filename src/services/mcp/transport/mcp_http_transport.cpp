/*
 * Carries MCP messages over HTTP: sendMessage() POSTs one message and reads the reply as a JSON
 * body or an event stream, and openServerStream() keeps a GET open for what the server pushes.
 * Both event streams run through readEvents(), and JSON text from either form ends in
 * dispatchJsonText(), which delivers the messages and reports whether the awaited answer was among
 * them. The session id taken from POST replies goes into the headers of later requests. One abort
 * signal covers the whole transport, with a signal of its own for each request that waits for an
 * answer. After close() a send fails.
 */
#include "services/mcp/transport/mcp_http_transport.h"

#include "services/api/llm_http.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/transport/mcp_sse_decoder.h"
#include "utils/exception_text.h"
#include "utils/network_error.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {
std::optional<QByteArray> firstHeader(const LlmHeaders& headers, const QByteArray& name)
{
    for (const auto& [k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return std::nullopt;
}
// A status of 400 or more ends the exchange: 401 as the authentication failure.
void failOnErrorStatus(LlmStreamedBody& body, const QString& message)
{
    const int status = body.status();
    if (status < 400)
        return;
    // The body is closed before the throw because the callers read no further after an error
    // status.
    body.close();
    if (status == 401)
        throw McpHttpException(401, QStringLiteral("authentication required"));
    throw McpHttpException(status, message);
}
} // namespace

McpHttpException::McpHttpException(int statusCode, QString message)
    : Error(ErrorKind::network, QStringLiteral("McpHttpException(%1): %2").arg(statusCode).arg(message), QStringLiteral("http_status")),
      statusCode_(statusCode), message_(std::move(message))
{
}

McpHttpTransport::McpHttpTransport(QUrl url, McpHeaders headers)
    : url_(std::move(url)), headers_(std::move(headers)), protocolVersion_(QString::fromLatin1(McpClient::kProtocolVersion)),
      http_(std::make_unique<LlmHttpClient>()), abort_(std::make_shared<AbortSignal>())
{
}

McpHttpTransport::~McpHttpTransport()
{
    // Ends running HTTP work even when close() was not called. The signals are shared with the
    // exchanges, so they outlast this object where needed.
    abort_->abort();
    for (const auto& signal : std::as_const(*exchanges_))
        signal->abort();
}

void McpHttpTransport::abandon(const Json& requestId)
{
    // An unknown or finished id yields a null pointer and nothing happens. The local copy keeps
    // the signal alive if ending the exchange removes its entry during abort(). The key is JSON
    // text, so the number 1 and the string "1" are different requests.
    if (const std::shared_ptr<AbortSignal> signal = exchanges_->value(toJsonBytes(requestId)))
        signal->abort();
}

QList<std::pair<QByteArray, QByteArray>> McpHttpTransport::buildHeaders() const
{
    QList<std::pair<QByteArray, QByteArray>> out = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"MCP-Protocol-Version", protocolVersion_.toUtf8()},
    };
    if (sessionId_)
        out.append({"Mcp-Session-Id", sessionId_->toUtf8()});
    for (const auto& [name, value] : headers_) {
        const QByteArray key = name.toUtf8();
        // A configured header replaces a built-in one whatever its letter case: "content-type"
        // removes "Content-Type" first, so the name is not sent twice. This applies to the session
        // and protocol headers as well.
        out.removeIf([&](const auto& h) { return h.first.compare(key, Qt::CaseInsensitive) == 0; });
        out.append({key, value.toUtf8()});
    }
    return out;
}

void McpHttpTransport::takeSessionId(const LlmStreamedBody& body)
{
    // A reply without the header, or with an empty one, keeps the current session.
    if (auto id = firstHeader(body.headers(), "mcp-session-id"); id && !id->isEmpty())
        sessionId_ = QString::fromUtf8(*id);
}

Task<bool> McpHttpTransport::dispatchJsonText(QByteArray text, bool arraysToo, Json awaitedId)
{
    std::optional<Json> value;
    McpMessageExcess tooComplex = McpMessageExcess::none;
    try {
        value = co_await parseMcpMessageText(std::move(text));
    } catch (const McpMessageTooComplexError& e) {
        tooComplex = e.excess();
    }
    // The call that waits for it learns why; otherwise the session is told, as of any refusal.
    if (tooComplex != McpMessageExcess::none && !awaitedId.is_null())
        throw FormatError(tooComplexText(arraysToo ? QStringLiteral("a reply body") : QStringLiteral("an event"), tooComplex));
    if (tooComplex != McpMessageExcess::none) {
        refuseFor(tooComplexText(QStringLiteral("an event"), tooComplex));
        co_return false;
    }
    if (!value)
        co_return false;
    // An answer has the awaited id and no method. A request from the server may carry the same
    // number as its own id, and its method keeps it from being taken for the answer.
    auto answers = [&](const Json& o) { return !awaitedId.is_null() && o.contains("id") && !o.contains("method") && o["id"] == awaitedId; };
    bool answered = false;
    if (value->is_object()) {
        // Tested before deliver(), which moves the message away.
        answered = answers(*value);
        deliver(std::move(*value));
    } else if (arraysToo && value->is_array()) {
        // Elements that are not objects are skipped, and delivery goes on after the answer is
        // found: with [progress, answer, 7] two messages go out and the result is true.
        for (auto& e : *value)
            if (e.is_object()) {
                answered = answered || answers(e);
                deliver(std::move(e));
            }
    }
    co_return answered;
}

Task<void> McpHttpTransport::readEvents(LlmStreamedBody& body, Json awaitedId)
{
    McpSseDecoder decoder(kMcpMaxMessageBytes);
    bool answered = false;
    const auto dispatch = [&](const QList<McpSseEvent>& events) -> Task<void> {
        for (const McpSseEvent& e : events) {
            // Where a call waits, a refused event fails that call. On the push stream the refusal
            // is reported and reading goes on with the next event.
            if (e.refused == McpSseRefusal::tooLarge && !awaitedId.is_null())
                throw FormatError(mcpMessageTooLargeText(QStringLiteral("an event"), serverName()));
            if (e.refused == McpSseRefusal::tooLarge)
                refuseMessage(QStringLiteral("an event"));
            else if (e.refused == McpSseRefusal::notUtf8)
                qDebug().noquote() << QStringLiteral("[mcp/http] dropped an event that is not valid UTF-8");
            else if (!holdUnread(e.data.size())) {
                if (!awaitedId.is_null())
                    throw FormatError(unreadTooLargeText(QStringLiteral("an event")));
                refuseUnread(QStringLiteral("an event"));
            } else {
                // The size was reserved by holdUnread() just above; held carries that reservation
                // while the event is dispatched.
                const UnreadHeld held(this, e.data.size());
                if (co_await dispatchJsonText(e.data, false, awaitedId))
                    answered = true;
            }
        }
    };
    // The answer to a request is one of many streams a session may read at once: what its
    // unended event holds counts against the session's budget. The one push stream is bounded
    // by the event limit alone.
    UnreadHeld partial(this, 0);
    const auto track = [&] {
        // partial.bytes mirrors what this stream has reserved, so just the difference moves: going
        // from 100 to 250 held bytes reserves 150 more, and falling to 0 releases 250.
        const qsizetype now = awaitedId.is_null() ? 0 : decoder.heldBytes();
        if (now > partial.bytes && !holdUnread(now - partial.bytes))
            throw FormatError(unreadTooLargeText(QStringLiteral("an event")));
        if (now < partial.bytes)
            releaseUnread(partial.bytes - now);
        partial.bytes = now;
    };
    while (auto chunk = co_await body.next()) {
        QList<McpSseEvent> events = decoder.feed(*chunk);
        // Runs before dispatch, so bytes of events that have just ended are given back before
        // dispatch reserves them again.
        track();
        co_await dispatch(events);
    }
    // The decoder may still hold a last event that no blank line ended.
    co_await dispatch(decoder.finish());
    // A stream cut off by a server that went away can look like a normal end; without this
    // the request would wait for its whole time limit.
    if (!awaitedId.is_null() && !answered)
        throw NetworkError(NetworkFailure::reset, QStringLiteral("the MCP server ended the event stream before answering request %1").arg(QString::fromStdString(awaitedId.dump())));
}

Task<void> McpHttpTransport::sendMessage(const Json& message, QByteArray bytes)
{
    co_await scope_.enter();
    // Checked before the request is built, as close() has shut the HTTP client.
    if (closed_)
        throw StateError(QStringLiteral("McpHttpTransport is closed"));
    LlmHttpRequest request;
    request.url = url_;
    request.headers = buildHeaders();
    request.body = std::move(bytes);
    request.timeoutMs = kRequestTimeoutMs;
    request.abort = abort_;
    // A request's exchange can be ended alone, once nobody waits for its answer.
    struct Exchange {
        std::shared_ptr<Exchanges> all;
        QByteArray id;
        std::shared_ptr<AbortSignal> whole;
        AbortListenerId listener = 0;
        // Runs however the send ends, by return, exception or destruction of the coroutine. For a
        // message that is not a request the pointers stay null and there is nothing to undo.
        ~Exchange()
        {
            if (all)
                all->remove(id);
            if (whole)
                whole->removeAbortListener(listener);
        }
    } exchange;
    // An id with a method marks a request; notifications and responses get no answer and use the
    // transport's signal directly. The listener passes a transport-wide abort on to the request's
    // own signal. Ids must differ among open requests, since insert() replaces an entry with the
    // same key.
    if (message.contains("id") && message.contains("method")) {
        auto signal = std::make_shared<AbortSignal>();
        exchange.all = exchanges_;
        exchange.id = toJsonBytes(message["id"]);
        exchange.whole = abort_;
        exchange.listener = abort_->addAbortListener([signal] { signal->abort(); });
        exchanges_->insert(exchange.id, signal);
        request.abort = signal;
    }
    std::unique_ptr<LlmStreamedBody> body = co_await http_->stream(std::move(request));
    // Comes before the status checks, so a 202 or an error reply can also set the session.
    takeSessionId(*body);
    const int status = body->status();
    // Accepted without a reply: the body is discarded, and even a request returns normally here
    // with its answer still outstanding.
    if (status == 202) {
        body->close();
        co_return;
    }
    failOnErrorStatus(*body, QStringLiteral("POST returned %1").arg(status));
    const QByteArray contentType = firstHeader(body->headers(), "content-type").value_or(QByteArray()).toLower();
    const Json awaitedId = message.contains("id") && message.contains("method") ? message["id"] : Json();
    // A substring test on lowered text, so parameters such as a charset do not matter. Any other
    // type, or none, is read as JSON.
    if (contentType.contains("text/event-stream")) {
        co_await readEvents(*body, awaitedId);
        co_return;
    }
    QByteArray all;
    // Every body being read counts against the session's budget until it is handed on.
    UnreadHeld held(this, 0);
    while (std::optional<QByteArray> chunk = co_await body->next()) {
        // Checked before appending, so the buffer does not grow past the limit; a body of exactly
        // the limit passes.
        if (all.size() + chunk->size() > kMcpMaxMessageBytes) {
            body->close();
            throw FormatError(mcpMessageTooLargeText(QStringLiteral("a reply body"), serverName()));
        }
        // The reservation is made first and recorded in held afterwards, so a refused chunk is not
        // counted.
        if (!holdUnread(chunk->size())) {
            body->close();
            throw FormatError(unreadTooLargeText(QStringLiteral("a reply body")));
        }
        held.bytes += chunk->size();
        all += *chunk;
    }
    // Malformed UTF-8 in a plain reply becomes replacement characters rather than a lost reply.
    if (!QByteArrayView(all).isValidUtf8())
        all = QString::fromUtf8(all).toUtf8();
    bool answered = false;
    // An empty body is fine for a notification but leaves a request unanswered, which fails below.
    if (!all.isEmpty())
        answered = co_await dispatchJsonText(std::move(all), true, awaitedId);
    // A body cut off by a server that went away can look like a whole one.
    if (!awaitedId.is_null() && !answered)
        throw NetworkError(NetworkFailure::reset, QStringLiteral("the MCP server's reply ended before it answered request %1").arg(QString::fromStdString(awaitedId.dump())));
}

Task<void> McpHttpTransport::openServerStream()
{
    co_await scope_.enter();
    if (closed_)
        co_return;
    LlmHttpRequest request;
    request.url = url_;
    request.method = "GET";
    request.headers = buildHeaders();
    request.abort = abort_;
    std::shared_ptr<LlmStreamedBody> body = co_await http_->stream(std::move(request));
    const int status = body->status();
    if (status == 404 || status == 405) {
        body->close();
        co_return;
    }
    failOnErrorStatus(*body, QStringLiteral("server-stream GET failed"));
    serverStream_ = body;
    // Reading goes on in the scope, so the caller returns once the status is known. The body is
    // shared between the reader and serverStream_, through which close() can end it.
    scope_.spawn([this, body] { return readServerStream(body); }, "McpHttpTransport: server-push stream");
}

Task<void> McpHttpTransport::readServerStream(std::shared_ptr<LlmStreamedBody> body)
{
    QString failure;
    try {
        co_await readEvents(*body, Json());
    } catch (const CancelledError&) {
        // Cancellation has to reach the scope; other errors end just this stream and leave the
        // session usable.
        throw;
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!failure.isEmpty() && !closed_)
        qDebug().noquote() << QStringLiteral("[mcp/http] server-push stream error (session kept): ") + failure;
    // close() may have cleared the field, or a later openServerStream() may have put another
    // stream there, which must stay.
    if (serverStream_ == body)
        serverStream_.reset();
}

Task<void> McpHttpTransport::close()
{
    if (closed_)
        co_return;
    // Set before anything is ended, so the push reader sees it and does not log the break that
    // close() causes. A second close() returns above.
    closed_ = true;
    if (serverStream_) {
        serverStream_->close();
        serverStream_.reset();
    }
    closeIncoming();
    abort_->abort();
    http_->close();
}

} // namespace tallisk
