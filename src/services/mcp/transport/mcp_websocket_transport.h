#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/task_scope.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <memory>

class QWebSocket;

namespace tallisk {

// MCP over one WebSocket: each client message is a text frame holding one JSON object; a
// server frame holds an object or an array of them.
class McpWebSocketTransport : public McpTransportConnection {
    Q_OBJECT
public:
    static constexpr int kHandshakeTimeoutMs = 30000;

    McpWebSocketTransport(QUrl url, McpHeaders headers = {}, QStringList subprotocols = {QStringLiteral("mcp")});
    ~McpWebSocketTransport() override;

    Task<void> connect();
    Task<void> close() override;

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;
    // The socket takes a frame at once and writes it later.
    qsizetype bufferedBytes() const override;

private:
    void onFrame(const QString& text);
    void onBinaryFrame(const QByteArray& bytes);
    void deliverFrame(std::optional<Json> value);

    QUrl url_;
    McpHeaders headers_;
    QStringList subprotocols_;
    std::unique_ptr<QWebSocket> socket_;
    QList<QMetaObject::Connection> connections_;
    bool closed_ = false;
    // Frames go to the socket in the order they were sent.
    McpSendOrder frames_;
    TaskScope scope_;
};

} // namespace tallisk
