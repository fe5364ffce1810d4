#pragma once

#include "utils/async/task.h"
#include "utils/failures.h"
#include "utils/json.h"

#include <QtCore/QObject>

#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>
#include <utility>

namespace tallisk {

// Extra request headers of a remote server, in the order they are sent.
using McpHeaders = QList<std::pair<QString, QString>>;

// The state error with which requests still waiting fail when their session or transport ends.
class McpTransportClosedError : public StateError {
public:
    explicit McpTransportClosedError(const QString& message);
};

// One MCP connection's channel: whole JSON objects from the server on `incoming` (the
// message, incomingError and incomingDone signals; an object that arrives while nobody is
// connected is lost), `send` for the client's objects, `close` to end both.
class McpTransportConnection : public QObject {
    Q_OBJECT
public:
    ~McpTransportConnection() override;

    // Completes once the object is handed to the channel; fails when the transport is closed
    // or not connected.
    virtual Task<void> send(Json message) = 0;
    // Idempotent; ends the channel and `incoming`.
    virtual Task<void> close() = 0;

    bool isIncomingClosed() const noexcept { return incomingClosed_; }

Q_SIGNALS:
    void message(const tallisk::Json& object);
    void incomingError(std::exception_ptr error);
    // `incoming` ended: the channel closed or close was called. Emitted once.
    void incomingDone();

protected:
    void deliver(const Json& object);
    void deliverError(std::exception_ptr error);
    void closeIncoming();

private:
    bool incomingClosed_ = false;
};

} // namespace tallisk
