#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/async/abort_signal.h"
#include "utils/async/completer.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"

#include <QtCore/QUrl>

#include <memory>
#include <optional>

namespace tallisk {

class LlmHttpClient;
class LlmStreamedBody;
struct McpSseEvent;

// The event-stream GET was answered 401.
class McpSseAuthException : public Error {
public:
    McpSseAuthException();
};

// The older HTTP transport: one long-lived GET event stream whose first "endpoint" event names
// where the client POSTs; every server message arrives on the stream.
class McpSseTransport : public McpTransportConnection {
    Q_OBJECT
public:
    static constexpr int kRequestTimeoutMs = 30000;

    McpSseTransport(McpHeaders headers, QUrl url);
    ~McpSseTransport() override;

    Task<void> connect();
    Task<void> close() override;

    const std::optional<QUrl>& endpoint() const { return endpoint_; }

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;

private:
    void onEvent(const McpSseEvent& event);
    void resolveEndpoint(const QString& data);
    Task<void> readStream(std::shared_ptr<LlmStreamedBody> body);

    McpHeaders headers_;
    QUrl url_;
    std::unique_ptr<LlmHttpClient> http_;
    std::shared_ptr<AbortSignal> abort_;
    std::optional<QUrl> endpoint_;
    Completer<void> endpointKnown_;
    std::shared_ptr<LlmStreamedBody> stream_;
    bool closed_ = false;
    TaskScope scope_;
};

} // namespace tallisk
