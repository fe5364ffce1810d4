#pragma once

#include "utils/async/task.h"
#include "utils/failures.h"
#include "utils/json.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <QtCore/QList>
#include <QtCore/QString>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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
    // Nobody waits for that request's answer any more (it timed out or was cancelled): an
    // exchange held for it alone ends, with what it read.
    virtual void abandon(const Json& requestId) {}

    bool isIncomingClosed() const noexcept { return incomingClosed_; }

Q_SIGNALS:
    void message(const tallisk::Json& object);
    void incomingError(std::exception_ptr error);
    // `incoming` ended: the channel closed or close was called. Emitted once.
    void incomingDone();
    // A message over kMcpMaxMessageBytes was dropped; the channel goes on. Whatever was waiting
    // may have lost its answer with it.
    void messageRefused(const QString& reason);

protected:
    // These three keep their order with the texts still being parsed.
    void deliver(Json object);
    void deliverError(std::exception_ptr error);
    void closeIncoming();
    // Reports a message that passed the budget, in order with the rest.
    void refuseMessage(QString what);
    // Hands the JSON of a message text (none when it is not JSON) to `then`, in arrival order
    // with everything else delivered. A large text parses on a worker, so a reply of several
    // megabytes does not hold up the event loop.
    void deliverParsed(QByteArray text, std::function<void(std::optional<Json>)> then);
    // The same for decoded text; a large one is also encoded on the worker.
    void deliverParsed(QString text, std::function<void(std::optional<Json>)> then);
    // The same for work of the caller's own on a text of that size: parse runs on a worker when
    // the text is large, and must then touch nothing of the transport.
    void deliverParsedBy(qsizetype size, std::function<std::optional<Json>()> parse, std::function<void(std::optional<Json>)> then);

private:
    struct InboxEntry;
    // A step that runs now, or after the texts still being parsed.
    void inOrder(std::function<void()> step);
    void drain();
    static Task<void> parseOnWorker(QPointer<McpTransportConnection> self, std::shared_ptr<InboxEntry> entry,
                                    std::function<std::optional<Json>()> parse);

    bool incomingClosed_ = false;
    std::deque<std::shared_ptr<InboxEntry>> inbox_;
    bool draining_ = false;
};

// The largest message a server may send in one piece (a line, a body, an event, a frame):
// anything larger is dropped before it is held whole.
inline constexpr qsizetype kMcpMaxMessageBytes = 32 * 1024 * 1024;
// The reason a refused message is given, in the words callers see.
QString mcpMessageTooLargeText(const QString& what);

// Texts from this size on are parsed on a worker.
inline constexpr qsizetype kMcpWorkerParseBytes = 256 * 1024;
// The JSON of a message text, none when it is not JSON; runs where it is called.
std::optional<Json> parseMcpJson(const QByteArray& text);
// The JSON of a message text, none when it is not JSON; large texts parse on a worker.
Task<std::optional<Json>> parseMcpMessageText(QByteArray text);

} // namespace tallisk
