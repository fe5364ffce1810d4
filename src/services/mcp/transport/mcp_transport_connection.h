#pragma once

#include "utils/async/completer.h"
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

// What a message held too much of: values in all, or members in one object.
enum class McpMessageExcess { none, values, members };

// A message text that would parse to more values than kMcpMaxMessageValues, or with an object of
// more than kMaxPeerObjectMembers members; thrown by parseMcpJson before the rest is built.
class McpMessageTooComplexError : public FormatError {
public:
    explicit McpMessageTooComplexError(McpMessageExcess excess = McpMessageExcess::values);
    McpMessageExcess excess() const noexcept { return excess_; }

private:
    McpMessageExcess excess_;
};

// Keeps messages in the order they were sent while one ahead still waits for a worker: each
// takes a place, waits its turn, and lets the next one go once it is handed on (or dropped).
class McpSendOrder {
public:
    struct Place {
        std::optional<Completer<void>> ahead;
        Completer<void> mine;
        Place(std::optional<Completer<void>> before, Completer<void> own) : ahead(std::move(before)), mine(std::move(own)) {}
        Place(const Place&) = delete;
        ~Place() { mine.complete(); }
        // Completes once every message ahead was handed on.
        Task<void> turn();
        void handedOn() { mine.complete(); }
    };
    Place take()
    {
        Completer<void> own;
        return Place(std::exchange(last_, own), own);
    }

private:
    std::optional<Completer<void>> last_;
};

// One MCP connection's channel: whole JSON objects from the server on `incoming` (the
// message, incomingError and incomingDone signals; an object that arrives while nobody is
// connected is lost), `send` for the client's objects, `close` to end both.
class McpTransportConnection : public QObject {
    Q_OBJECT
public:
    ~McpTransportConnection() override;

    // Completes once the object is handed to the channel; fails when the transport is closed
    // or not connected. Every message goes out through here: a large one is serialised on a
    // worker (in order with the rest), and one that would take what waits to be written past
    // kMcpMaxUnsentBytes fails the session, naming the server.
    Task<void> send(Json message);
    // Idempotent; ends the channel and `incoming`.
    virtual Task<void> close() = 0;
    // Nobody waits for that request's answer any more (it timed out or was cancelled): an
    // exchange held for it alone ends, with what it read.
    virtual void abandon(const Json& requestId) {}

    bool isIncomingClosed() const noexcept { return incomingClosed_; }

    // The server this channel speaks to, as its refusals name it.
    void setServerName(QString name) { serverName_ = std::move(name); }
    // What the session holds of messages read but not yet handed on, over all its streams.
    qsizetype unreadBytes() const noexcept { return unreadBytes_; }

Q_SIGNALS:
    void message(const tallisk::Json& object);
    void incomingError(std::exception_ptr error);
    // `incoming` ended: the channel closed or close was called. Emitted once.
    void incomingDone();
    // A message over kMcpMaxMessageBytes was dropped; the channel goes on. Whatever was waiting
    // may have lost its answer with it.
    void messageRefused(const QString& reason);

protected:
    // Hands the serialised message (`bytes`, without a line end) to the channel.
    virtual Task<void> sendMessage(const Json& message, QByteArray bytes) = 0;
    // What the channel holds of messages handed to it beyond those sendMessage still waits on.
    virtual qsizetype bufferedBytes() const { return 0; }
    // These three keep their order with the texts still being parsed.
    void deliver(Json object);
    void deliverError(std::exception_ptr error);
    void closeIncoming();
    // Reports a message that passed the budget, in order with the rest.
    void refuseMessage(QString what);
    // Takes bytes of a message being read into the session's unread budget; false when they
    // do not fit. Every held byte is given back with releaseUnread.
    bool holdUnread(qsizetype bytes);
    void releaseUnread(qsizetype bytes);
    // Reports, in order with the rest, `what` dropped because the budget was full.
    void refuseUnread(const QString& what);
    // Why `what` was dropped for the full budget, in the words callers see.
    QString unreadTooLargeText(const QString& what) const;
    // Why the session ended on a server that stopped reading, naming it.
    QString unsentTooLargeText() const;
    // Why `what` was dropped for holding too many values or too wide an object, naming this server.
    QString tooComplexText(const QString& what, McpMessageExcess excess = McpMessageExcess::values) const;
    // Reports, in order with the rest, a message dropped for `reason`.
    void refuseFor(QString reason);
    const QString& serverName() const noexcept { return serverName_; }
    // Bytes already taken with holdUnread, given back when it goes (also when its reader does).
    struct UnreadHeld {
        UnreadHeld(McpTransportConnection* owner, qsizetype held) : owner(owner), bytes(held) {}
        UnreadHeld(const UnreadHeld&) = delete;
        UnreadHeld& operator=(const UnreadHeld&) = delete;
        ~UnreadHeld()
        {
            if (owner)
                owner->releaseUnread(bytes);
        }
        QPointer<McpTransportConnection> owner;
        qsizetype bytes = 0;
    };
    // Hands the JSON of a message text (none when it is not JSON) to `then`, in arrival order
    // with everything else delivered. A large text parses on a worker, so a reply of several
    // megabytes does not hold up the event loop.
    // A text that does not fit the session's unread budget is refused as `what` and dropped.
    void deliverParsed(QByteArray text, const QString& what, std::function<void(std::optional<Json>)> then);
    // The same for decoded text; a large one is also encoded on the worker.
    void deliverParsed(QString text, const QString& what, std::function<void(std::optional<Json>)> then);
    // The same for work of the caller's own on a text of that many bytes: parse runs on a worker
    // when the text is large, and must then touch nothing of the transport.
    void deliverParsedBy(qsizetype bytes, const QString& what, std::function<std::optional<Json>()> parse,
                         std::function<void(std::optional<Json>)> then);

private:
    struct InboxEntry;
    // A step that runs now, or after the texts still being parsed.
    void inOrder(std::function<void()> step);
    void drain();
    static Task<void> parseOnWorker(QPointer<McpTransportConnection> self, std::shared_ptr<InboxEntry> entry,
                                    std::function<std::optional<Json>()> parse);

    bool incomingClosed_ = false;
    QString serverName_;
    // Bytes of the messages whose sendMessage has not completed yet.
    qsizetype unsentBytes_ = 0;
    // Set once the write budget ended the session: every later send fails with it.
    std::exception_ptr writeFailure_;
    McpSendOrder order_;
    qsizetype unreadBytes_ = 0;
    std::deque<std::shared_ptr<InboxEntry>> inbox_;
    bool draining_ = false;
};

// The largest message a server may send in one piece (a line, a body, an event, a frame):
// anything larger is dropped before it is held whole.
inline constexpr qsizetype kMcpMaxMessageBytes = 32 * 1024 * 1024;
// What a session may hold in all of messages read and not yet handed on: one message of the
// largest size, so a server that sends faster than its messages parse costs the budget once.
inline constexpr qsizetype kMcpMaxUnreadBytes = kMcpMaxMessageBytes;
// What may wait to be written to a server, over every message handed to its channel and not
// taken by it yet: a server that stops reading ends its session here instead of growing the
// application's memory.
inline constexpr qsizetype kMcpMaxUnsentBytes = 2 * kMcpMaxMessageBytes;
// Messages from this size on are serialised on a worker.
inline constexpr qsizetype kMcpWorkerSerializeBytes = 256 * 1024;
// The reason a refused message is given, in the words callers see.
QString mcpMessageTooLargeText(const QString& what, const QString& serverName = {});

// The most values (objects, arrays, strings, numbers, literals) one message may parse to: a
// text of tiny items costs many times its bytes once parsed, so it is counted before.
inline constexpr qsizetype kMcpMaxMessageValues = 500'000;
// An upper bound on the values `text` parses to, counted without parsing it.
qsizetype mcpJsonValueCount(QByteArrayView text);
qsizetype mcpJsonValueCount(QStringView text);

// Texts from this size on are parsed on a worker.
inline constexpr qsizetype kMcpWorkerParseBytes = 256 * 1024;
// The JSON of a message text, none when it is not JSON; runs where it is called. Throws
// McpMessageTooComplexError for a text of more than kMcpMaxMessageValues values or with an
// object wider than kMaxPeerObjectMembers.
std::optional<Json> parseMcpJson(const QByteArray& text);
// The JSON of a message text, none when it is not JSON; large texts parse on a worker.
Task<std::optional<Json>> parseMcpMessageText(QByteArray text);

} // namespace tallisk
