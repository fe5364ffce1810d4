#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"

#include <QtCore/QHash>
#include <QtCore/QUrl>

#include <memory>
#include <optional>

namespace tallisk {

class LlmHttpClient;
class LlmStreamedBody;

// An HTTP status that ends an MCP exchange; 401 means authentication is required.
// what() is "McpHttpException(<code>): <message>".
class McpHttpException : public Error {
public:
    McpHttpException(int statusCode, QString message);

    int statusCode() const noexcept { return statusCode_; }
    const QString& message() const noexcept { return message_; }

private:
    int statusCode_;
    QString message_;
};

// The streamable HTTP transport: every client message is a POST answered with nothing (202),
// one JSON body or a stream of server-sent events; "Mcp-Session-Id" names the server's session.
class McpHttpTransport : public McpTransportConnection {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 30000;

    McpHttpTransport(QUrl url, McpHeaders headers = {});
    ~McpHttpTransport() override;

    Task<void> close() override;
    // Aborts the POST that carries the request, so that its connection and body go.
    void abandon(const Json& requestId) override;
    // The POSTs that wait for their answers.
    qsizetype openExchanges() const { return exchanges_->size(); }
    // The server-push GET stream; a server without one (404, 405) is no failure.
    Task<void> openServerStream();

    const QString& protocolVersion() const { return protocolVersion_; }
    void setProtocolVersion(const QString& version) { protocolVersion_ = version; }
    const std::optional<QString>& sessionId() const { return sessionId_; }

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;

private:
    QList<std::pair<QByteArray, QByteArray>> buildHeaders() const;
    void takeSessionId(const LlmStreamedBody& body);
    // Delivers the objects of one body or event; true when one answers awaitedId.
    Task<bool> dispatchJsonText(QByteArray text, bool arraysToo, Json awaitedId);
    // A request's event stream must carry its answer (awaitedId; null for other streams).
    Task<void> readEvents(LlmStreamedBody& body, Json awaitedId);
    Task<void> readServerStream(std::shared_ptr<LlmStreamedBody> body);

    QUrl url_;
    McpHeaders headers_;
    QString protocolVersion_;
    std::optional<QString> sessionId_;
    std::unique_ptr<LlmHttpClient> http_;
    std::shared_ptr<AbortSignal> abort_;
    // By request id (its JSON text): the signal that ends that request's POST. Shared with the
    // POSTs, which may end after the transport.
    using Exchanges = QHash<QByteArray, std::shared_ptr<AbortSignal>>;
    std::shared_ptr<Exchanges> exchanges_ = std::make_shared<Exchanges>();
    std::shared_ptr<LlmStreamedBody> serverStream_;
    bool closed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
