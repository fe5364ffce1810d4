#pragma once

#include "services/mcp/transport/mcp_transport_connection.h"

#include <QtCore/QList>

#include <functional>
#include <memory>

namespace tallisk::test {

// An in-memory channel for the protocol layers: the test plays the server, pushing objects
// onto `incoming` and reading what the client sent.
class ScriptedMcpTransport : public McpTransportConnection {
    Q_OBJECT
public:
    Task<void> close() override;

    void push(const Json& object) { deliver(object); }
    void pushError(std::exception_ptr error) { deliverError(std::move(error)); }
    void end() { closeIncoming(); }

    QList<Json> sent;
    int closeCalls = 0;
    // When set, send fails with what it throws.
    std::function<void(const Json&)> onSend;

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;
};

// Passes everything through to another transport and keeps what the client sent.
class RecordingMcpTransport : public McpTransportConnection {
    Q_OBJECT
public:
    explicit RecordingMcpTransport(std::shared_ptr<McpTransportConnection> inner);

    Task<void> close() override;

    // The methods of the sent messages, in order ("" for responses).
    QStringList sentMethods() const;
    QList<Json> sent;

protected:
    Task<void> sendMessage(const Json& message, QByteArray bytes) override;

private:
    std::shared_ptr<McpTransportConnection> inner_;
};

} // namespace tallisk::test
