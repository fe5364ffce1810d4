/*
 * Speaks MCP over two HTTP paths: a GET whose event stream brings the server's messages, and a
 * POST for each outgoing one. connect() opens the stream, spawns readStream() and waits on
 * endpointKnown_, which resolveEndpoint() completes once the server has announced where to POST;
 * sendMessage() throws until then. readStream() feeds body chunks to the decoder and gives each
 * event to onEvent(), which separates refusals, the announcement and JSON messages. The abort
 * signal is shared with the requests, and close() and the destructor both fire it.
 */
#include "services/mcp/transport/mcp_sse_transport.h"

#include "services/api/llm_http.h"
#include "services/mcp/transport/mcp_sse_decoder.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {
// Replaces rather than adds: entries whose name matches without regard to letter case are removed
// first, so a configured "accept" takes the place of the built-in "Accept" instead of being sent
// beside it.
void setHeader(QList<std::pair<QByteArray, QByteArray>>& headers, const QString& name, const QString& value)
{
    const QByteArray key = name.toUtf8();
    headers.removeIf([&](const auto& h) { return h.first.compare(key, Qt::CaseInsensitive) == 0; });
    headers.append({key, value.toUtf8()});
}

// A port that is not given counts as the scheme's default, so an https URL without a port matches
// one that spells out 443, but not an http URL on the same host.
bool sameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 && a.host().compare(b.host(), Qt::CaseInsensitive) == 0
        && a.port(a.scheme() == QLatin1String("https") ? 443 : 80) == b.port(b.scheme() == QLatin1String("https") ? 443 : 80);
}
} // namespace

McpSseAuthException::McpSseAuthException()
    : Error(ErrorKind::network, QStringLiteral("SSE server returned 401 (authentication required)"), QStringLiteral("http_status"))
{
}

McpSseTransport::McpSseTransport(McpHeaders headers, QUrl url)
    : headers_(std::move(headers)), url_(std::move(url)), http_(std::make_unique<LlmHttpClient>()),
      abort_(std::make_shared<AbortSignal>())
{
}

McpSseTransport::~McpSseTransport()
{
    abort_->abort();
}

// Returns once the endpoint is known, not when the GET is answered, so a caller may send right
// after it. A 401 has its own exception type, other statuses from 400 up throw StateError, and an
// unusable endpoint payload completes the awaited future with a FormatError.
Task<void> McpSseTransport::connect()
{
    co_await scope_.enter();
    if (closed_)
        throw StateError(QStringLiteral("McpSseTransport is closed"));
    LlmHttpRequest request;
    request.url = url_;
    request.method = "GET";
    request.headers = {{"Accept", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    for (const auto& [name, value] : headers_)
        setHeader(request.headers, name, value);
    request.timeoutMs = kRequestTimeoutMs;
    request.abort = abort_;
    std::shared_ptr<LlmStreamedBody> body = co_await http_->stream(std::move(request));
    const int status = body->status();
    if (status == 401) {
        body->close();
        throw McpSseAuthException();
    }
    if (status >= 400) {
        body->close();
        throw StateError(QStringLiteral("SSE GET returned %1").arg(status));
    }
    // Kept so that close() can end the body while readStream() waits on it; the spawned task holds
    // a shared reference of its own.
    stream_ = body;
    scope_.spawn([this, body] { return readStream(body); }, "McpSseTransport: event stream");
    auto waitForEndpoint = [known = endpointKnown_.future()]() -> Task<void> { co_await known; };
    const bool known = co_await withTimeout(std::move(waitForEndpoint), kRequestTimeoutMs);
    if (!known)
        throw TimeoutError(QStringLiteral("SSE server did not deliver `endpoint` event in time"));
}

Task<void> McpSseTransport::readStream(std::shared_ptr<LlmStreamedBody> body)
{
    McpSseDecoder decoder(kMcpMaxMessageBytes);
    std::exception_ptr failure;
    try {
        while (auto chunk = co_await body->next()) {
            for (const McpSseEvent& e : decoder.feed(*chunk))
                onEvent(e);
        }
        for (const McpSseEvent& e : decoder.finish())
            onEvent(e);
    } catch (const CancelledError&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // close() sets closed_ before it closes the body and then closes incoming itself, so a stream
    // that ends because of it reports neither an error nor an end from here.
    if (closed_)
        co_return;
    if (failure)
        deliverError(failure);
    closeIncoming();
}

void McpSseTransport::onEvent(const McpSseEvent& event)
{
    if (event.refused == McpSseRefusal::tooLarge) {
        refuseMessage(QStringLiteral("an event"));
        return;
    }
    if (event.refused == McpSseRefusal::notUtf8) {
        qDebug().noquote() << QStringLiteral("[mcp/sse] dropped an event that is not valid UTF-8");
        return;
    }
    if (event.event == QLatin1String("endpoint")) {
        resolveEndpoint(QString::fromUtf8(event.data));
        return;
    }
    deliverParsed(event.data, QStringLiteral("an event"), [this](std::optional<Json> value) {
        if (value && value->is_object())
            deliver(std::move(*value));
    });
}

// The first endpoint event settles endpointKnown_, with success or an error, and later ones are
// ignored, so the POST address cannot move during a session. A relative payload such as
// "/messages?id=7" takes its scheme, host and port from the stream's URL.
void McpSseTransport::resolveEndpoint(const QString& data)
{
    if (endpointKnown_.isCompleted())
        return;
    const QString trimmed = data.trimmed();
    const QUrl parsed(trimmed, QUrl::StrictMode);
    const auto invalid = [&] {
        endpointKnown_.completeError(std::make_exception_ptr(FormatError(QStringLiteral("Invalid endpoint payload: ") + trimmed)));
    };
    if (!parsed.isValid() || trimmed.isEmpty()) {
        invalid();
        return;
    }
    const QUrl resolved = parsed.scheme().isEmpty() ? url_.resolved(parsed) : parsed;
    // Messages may only go back to the server that holds the event stream.
    if (!sameOrigin(resolved, url_)) {
        invalid();
        return;
    }
    // Set before the completer fires, because the caller that connect() releases may send at once.
    endpoint_ = resolved;
    endpointKnown_.complete();
}

Task<void> McpSseTransport::sendMessage(const Json&, QByteArray bytes)
{
    co_await scope_.enter();
    if (closed_)
        throw StateError(QStringLiteral("McpSseTransport is closed"));
    if (!endpoint_)
        throw StateError(QStringLiteral("SSE endpoint not yet announced; call connect() first"));
    LlmHttpRequest request;
    request.url = *endpoint_;
    request.headers = {{"Content-Type", "application/json"}};
    for (const auto& [name, value] : headers_)
        setHeader(request.headers, name, value);
    request.body = std::move(bytes);
    request.timeoutMs = kRequestTimeoutMs;
    request.abort = abort_;
    std::unique_ptr<LlmStreamedBody> body = co_await http_->stream(std::move(request));
    const int status = body->status();
    // Every answer arrives on the event stream; what a POST answers is let go as it comes, and
    // only the start of an error's is kept to say why.
    constexpr qsizetype kKeptErrorBytes = 4096;
    QByteArray kept;
    while (std::optional<QByteArray> chunk = co_await body->next()) {
        if (status < 400)
            continue;
        // left() takes only what still fits: with 4000 bytes kept, the next chunk adds at most 96,
        // so kept never passes 4096.
        kept += chunk->left(kKeptErrorBytes - kept.size());
        if (kept.size() >= kKeptErrorBytes) {
            body->close();
            break;
        }
    }
    if (status >= 400)
        throw StateError(QStringLiteral("SSE POST returned %1: %2").arg(status).arg(QString::fromUtf8(kept)));
}

Task<void> McpSseTransport::close()
{
    if (closed_)
        co_return;
    closed_ = true;
    if (stream_) {
        stream_->close();
        stream_.reset();
    }
    closeIncoming();
    abort_->abort();
    http_->close();
}

} // namespace tallisk
