/*
 * Carries JSON objects over one client WebSocket. connect opens the socket and attaches the
 * lasting handlers only once the handshake is done; from then on text and binary frames go through
 * the base class's ordered parsing and meet in deliverFrame, which passes on the objects found.
 * Outgoing messages arrive already serialised in sendMessage, which turns them back into text and
 * writes them in call order. closed_ is final: after close, neither connect nor a send succeeds.
 * connections_ holds the handlers that point back at the transport, so that close and the
 * destructor can detach them first.
 */
#include "services/mcp/transport/mcp_websocket_transport.h"

#include "utils/async/completer.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/network_error.h"

#include <QtCore/QDebug>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkRequest>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketHandshakeOptions>

namespace tallisk {

McpWebSocketTransport::McpWebSocketTransport(QUrl url, McpHeaders headers, QStringList subprotocols)
    : url_(std::move(url)), headers_(std::move(headers)), subprotocols_(std::move(subprotocols))
{
}

McpWebSocketTransport::~McpWebSocketTransport()
{
    // The handlers capture this, and abort can emit disconnected at once, so they are detached
    // before the socket is touched; otherwise one would run on a transport being destroyed.
    for (const auto& c : connections_)
        QObject::disconnect(c);
    if (socket_)
        socket_->abort();
}

Task<void> McpWebSocketTransport::connect()
{
    co_await scope_.enter();
    if (closed_)
        throw StateError(QStringLiteral("McpWebSocketTransport is closed"));
    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* s = socket_.get();
    // Past these the socket refuses the frame and closes with "message too big" (1009) before
    // holding it; a frame cannot be skipped and the stream kept.
    s->setMaxAllowedIncomingFrameSize(quint64(kMcpMaxMessageBytes));
    s->setMaxAllowedIncomingMessageSize(quint64(kMcpMaxMessageBytes));
    QNetworkRequest request(url_);
    for (const auto& [name, value] : headers_)
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    QWebSocketHandshakeOptions options;
    options.setSubprotocols(subprotocols_);

    // One Completer gathers the three ways a handshake can end: connected, a socket error, or a
    // disconnect. The handlers hold copies of it that share its state, and waitForOpen waits on
    // its future.
    Completer<void> opened;
    auto onOpen = QObject::connect(s, &QWebSocket::connected, s, [opened]() mutable { opened.complete(); });
    auto onFail = QObject::connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), s, [opened, s](QAbstractSocket::SocketError e) mutable {
        // User info and query are cut from the URL because they can carry credentials, and this
        // text ends up in an error message.
        opened.completeError(std::make_exception_ptr(NetworkError(NetworkError::failureOf(e), s->errorString(), s->requestUrl().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery))));
    });
    auto onGone = QObject::connect(s, &QWebSocket::disconnected, s, [opened, s]() mutable {
        opened.completeError(std::make_exception_ptr(NetworkError(NetworkFailure::reset, QStringLiteral("the WebSocket handshake was refused: ") + s->errorString())));
    });
    s->open(request, options);
    auto waitForOpen = [f = opened.future()]() -> Task<void> { co_await f; };
    bool open = false;
    try {
        open = co_await withTimeout(std::move(waitForOpen), kHandshakeTimeoutMs);
    } catch (...) {
        // The handshake handlers come off on both paths, so a later error or disconnect is
        // reported through the lasting handlers below and not to a wait that is already over.
        QObject::disconnect(onOpen);
        QObject::disconnect(onFail);
        QObject::disconnect(onGone);
        throw;
    }
    QObject::disconnect(onOpen);
    QObject::disconnect(onFail);
    QObject::disconnect(onGone);
    // False means the time ran out with no outcome. The handlers are already gone, so the
    // disconnect that abort causes is not taken for a refused handshake.
    if (!open) {
        s->abort();
        throw TimeoutError(QStringLiteral("WebSocket handshake did not finish in time"));
    }
    // Attached only after a successful handshake: a failed one is reported by the exception from
    // connect alone, not through incomingError or incomingDone.
    connections_ << QObject::connect(s, &QWebSocket::textMessageReceived, s, [this](const QString& text) { onFrame(text); })
                 << QObject::connect(s, &QWebSocket::binaryMessageReceived, s, [this](const QByteArray& bytes) { onBinaryFrame(bytes); })
                 << QObject::connect(s, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), s, [this, s](QAbstractSocket::SocketError e) {
                        deliverError(std::make_exception_ptr(NetworkError(NetworkError::failureOf(e), s->errorString())));
                    })
                 << QObject::connect(s, &QWebSocket::disconnected, s, [this, s] {
                        // The close code is read before closeIncoming so that the specific error
                        // is delivered ahead of the end of incoming. Any other code ends it
                        // without an extra error from here.
                        if (s->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData)
                            deliverError(std::make_exception_ptr(FormatError(mcpMessageTooLargeText(QStringLiteral("a frame"), serverName()))));
                        // The socket itself ends the connection on such a frame; say so rather than
                        // let it read as the server going away.
                        else if (s->closeCode() == QWebSocketProtocol::CloseCodeWrongDatatype)
                            deliverError(std::make_exception_ptr(FormatError(
                                QStringLiteral("the MCP server \"%1\" sent a text frame that is not valid UTF-8; the connection ended on it").arg(serverName()))));
                        closeIncoming();
                    });
    // The socket answers each ping itself; a peer that pings and never reads piles the answers up
    // in the write buffer, where no send of ours sees them. Watched while the session lives.
    auto* unsentWatch = new QTimer(s);
    unsentWatch->setInterval(100);
    connections_ << QObject::connect(unsentWatch, &QTimer::timeout, s, [this, s, unsentWatch] {
        // The limit is 2 * 32 MiB, or 67108864 bytes; exactly that much may still wait, one byte
        // more ends the session.
        if (qsizetype(s->bytesToWrite()) <= kMcpMaxUnsentBytes)
            return;
        // Stopping the timer first keeps the error from being reported again on the next tick. The
        // error is delivered before abort, because abort can run the disconnected handler, which
        // closes incoming.
        unsentWatch->stop();
        deliverError(std::make_exception_ptr(FormatError(unsentTooLargeText())));
        s->abort();
        closeIncoming();
    });
    unsentWatch->start();
}

void McpWebSocketTransport::onFrame(const QString& text)
{
    if (text.isEmpty())
        return;
    deliverParsed(text, QStringLiteral("a frame"), [this](std::optional<Json> value) { deliverFrame(std::move(value)); });
}

// A binary frame carries the same JSON text; one that is not UTF-8 is dropped whole, as a
// stdio line is, rather than read with its bad bytes replaced.
void McpWebSocketTransport::onBinaryFrame(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    // The parse step may run on a worker, so it captures only the bytes (a shared QByteArray, not
    // a deep copy). The second function is the one that touches the transport.
    deliverParsedBy(
        bytes.size(), QStringLiteral("a frame"),
        [bytes]() -> std::optional<Json> {
            if (!QByteArrayView(bytes).isValidUtf8()) {
                qDebug().noquote() << QStringLiteral("[mcp/ws] dropped a frame that is not valid UTF-8 (%1 bytes)").arg(bytes.size());
                return std::nullopt;
            }
            return parseMcpJson(bytes);
        },
        [this](std::optional<Json> value) { deliverFrame(std::move(value)); });
}

void McpWebSocketTransport::deliverFrame(std::optional<Json> value)
{
    if (!value)
        return;
    // Only objects are passed on, and arrays are opened one level deep: [{"n":3},"x",{"n":4}]
    // delivers 3 and then 4, while 42 or [[{"n":1}]] delivers nothing.
    if (value->is_object())
        deliver(std::move(*value));
    else if (value->is_array())
        for (auto& e : *value)
            if (e.is_object())
                deliver(std::move(e));
}

Task<void> McpWebSocketTransport::sendMessage(const Json&, QByteArray bytes)
{
    if (closed_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        throw StateError(QStringLiteral("McpWebSocketTransport is not open"));
    // The socket takes text: a large message is decoded on a worker, and frames keep their order.
    McpSendOrder::Place place = frames_.take();
    QPointer<McpWebSocketTransport> self(this);
    QString text;
    if (bytes.size() >= kMcpWorkerSerializeBytes) {
        Task<QString> decoded = onWorker<QString>(std::function<QString()>([bytes = std::move(bytes)] { return QString::fromUtf8(bytes); }));
        text = co_await std::move(decoded);
        // The transport may have been destroyed while the worker ran, so no member may be read
        // before this check.
        if (!self)
            throw StateError(QStringLiteral("McpWebSocketTransport is not open"));
    } else {
        text = QString::fromUtf8(bytes);
    }
    co_await place.turn();
    // Waiting for the turn can suspend too, and close or a disconnect may have happened meanwhile,
    // so the whole check from the top is repeated.
    if (!self || closed_ || !socket_ || socket_->state() != QAbstractSocket::ConnectedState)
        throw StateError(QStringLiteral("McpWebSocketTransport is not open"));
    socket_->sendTextMessage(text);
}

qsizetype McpWebSocketTransport::bufferedBytes() const
{
    // Before connect there is no socket and so nothing buffered.
    return socket_ ? qsizetype(socket_->bytesToWrite()) : 0;
}

Task<void> McpWebSocketTransport::close()
{
    if (closed_)
        co_return;
    // Set before the first suspension: sends still waiting for their turn then fail, and a second
    // close returns at once, without waiting for the first to finish.
    closed_ = true;
    // With the handlers gone, frames that arrive during the closing handshake are dropped, and the
    // end of incoming is reported once, by the call at the end.
    for (const auto& c : connections_)
        QObject::disconnect(c);
    connections_.clear();
    if (socket_ && socket_->state() != QAbstractSocket::UnconnectedState) {
        QWebSocket* s = socket_.get();
        Completer<void> gone;
        auto onGone = QObject::connect(s, &QWebSocket::disconnected, s, [gone]() mutable { gone.complete(); });
        s->close();
        auto waitForClose = [f = gone.future()]() -> Task<void> { co_await f; };
        // The server gets 1000 ms to answer the close; after that the socket is aborted, so a
        // silent server cannot hold close up.
        const bool closedCleanly = co_await withTimeout(std::move(waitForClose), 1000);
        QObject::disconnect(onGone);
        if (!closedCleanly)
            s->abort();
    }
    closeIncoming();
}

} // namespace tallisk
