#include "services/mcp/transport/mcp_transport_connection.h"

namespace tallisk {

McpTransportClosedError::McpTransportClosedError(const QString& message) : StateError(message, QStringLiteral("transport_closed")) {}

McpTransportConnection::~McpTransportConnection() = default;

void McpTransportConnection::deliver(const Json& object)
{
    if (!incomingClosed_)
        Q_EMIT message(object);
}

void McpTransportConnection::deliverError(std::exception_ptr error)
{
    if (!incomingClosed_)
        Q_EMIT incomingError(std::move(error));
}

void McpTransportConnection::closeIncoming()
{
    if (incomingClosed_)
        return;
    incomingClosed_ = true;
    Q_EMIT incomingDone();
}

} // namespace tallisk
