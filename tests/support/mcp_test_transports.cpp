/*
 * Two transports that log each outgoing message before acting on it, so a send that then fails is
 * still in the log. One hands the message to a test's callback, the other to a wrapped transport
 * whose incoming signals it relays.
 */
#include "tests/support/mcp_test_transports.h"

namespace tallisk::test {

Task<void> ScriptedMcpTransport::sendMessage(const Json& message, QByteArray)
{
    sent << message;
    if (onSend)
        onSend(message);
    co_return;
}

Task<void> ScriptedMcpTransport::close()
{
    ++closeCalls;
    closeIncoming();
    co_return;
}

RecordingMcpTransport::RecordingMcpTransport(std::shared_ptr<McpTransportConnection> inner) : inner_(std::move(inner))
{
    McpTransportConnection* t = inner_.get();
    // Passed on as it comes: a reply can be megabytes, and a copy here would hold up the loop.
    QObject::connect(t, &McpTransportConnection::message, this, &McpTransportConnection::message);
    QObject::connect(t, &McpTransportConnection::incomingError, this, [this](std::exception_ptr e) { deliverError(e); });
    QObject::connect(t, &McpTransportConnection::incomingDone, this, [this] { closeIncoming(); });
}

Task<void> RecordingMcpTransport::sendMessage(const Json& message, QByteArray)
{
    sent << message;
    // The copy keeps the wrapped transport alive across co_await even if this object goes
    // meanwhile.
    auto inner = inner_;
    co_await inner->send(message);
}

Task<void> RecordingMcpTransport::close()
{
    auto inner = inner_;
    co_await inner->close();
    closeIncoming();
}

QStringList RecordingMcpTransport::sentMethods() const
{
    QStringList out;
    // Each message gives one entry, so index n here is message n of sent.
    for (const Json& m : sent)
        out << (m.contains("method") ? QString::fromStdString(m["method"].get<std::string>()) : QString());
    return out;
}

} // namespace tallisk::test
