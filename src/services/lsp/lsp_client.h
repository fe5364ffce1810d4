#pragma once

#include "utils/async/completer.h"
#include "utils/shell/owned_process.h"
#include "utils/async/serial_queue.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QProcess;

namespace tallisk {
class ChildOutput;
}

namespace tallisk {

// A failure of the language-server exchange: "LspError(<code>): <message>".
class LspError : public Error {
public:
    LspError(int code, const QString& message);
    int code() const noexcept { return code_; }
    const QString& lspMessage() const noexcept { return message_; }
    QString toString() const;

private:
    int code_;
    QString message_;
};

// A header block and a body may be at most this long; a server that sends more is stopped.
constexpr qsizetype kLspMaxHeaderBytes = 8 << 10;
constexpr qint64 kLspMaxFrameBytes = 64LL << 20;
// What the server's error stream may hold without a line end before it is logged as it is.
constexpr qint64 kLspStderrLineBytes = 64 << 10;
// Messages read but not yet handled may hold this much before the server is stopped.
constexpr qint64 kLspMaxWaitingBytes = 64LL << 20;
// And answers to the server's own requests that it has not read yet, each counted with what one
// write holds besides its bytes.
constexpr qint64 kLspMaxUnreadAnswerBytes = 16LL << 20;
constexpr qint64 kLspAnswerWriteCost = 1 << 10;
// All that waits for the server to read it: past this the server has stopped reading.
constexpr qint64 kLspMaxUnreadBytes = 256LL << 20;
// The handshake and each request wait this long when the configuration names no limit.
constexpr int kLspDefaultInitializeTimeoutMs = 60000;
constexpr int kLspDefaultRequestTimeoutMs = 60000;

// Cuts the complete frames ("Content-Length" header, blank line, body) off the front of the
// buffer and returns their bodies; a partial frame stays for the next call. Header lines may
// end in CR LF or LF alone. A header without a usable length is dropped with its terminator.
// A header block longer than kLspMaxHeaderBytes or a length above kLspMaxFrameBytes throws
// an LspError; the frames before it are in the list when given.
QList<QByteArray> takeLspFrames(QByteArray& buffer, QList<QByteArray>* taken = nullptr);
// The frame of one message: the header and the UTF-8 body.
QByteArray lspFrame(const Json& message);

// One language server as a child process, spoken to in JSON-RPC over its standard input and
// output: requests matched to responses by id, server notifications and requests handed to
// the registered handlers, a crash reported once, and the shutdown and exit sequence.
class LspClient {
public:
    using CrashCallback = std::function<void(const LspError& error)>;
    // A handler may take the params away (move them to a worker) rather than copy them.
    using NotificationHandler = std::function<void(Json& params)>;
    using RequestHandler = std::function<Task<Json>(Json params)>;

    LspClient(QString name, CrashCallback onCrash);
    ~LspClient();
    LspClient(const LspClient&) = delete;
    LspClient& operator=(const LspClient&) = delete;

    Task<void> start(QString command, QStringList args, QString workingFolder, QMap<QString, QString> env);
    // Each waits for the server's answer at most the given time (0: the default).
    Task<Json> initialize(Json params, int timeoutMs = 0);
    // The response's "result"; none when the response carries none.
    Task<std::optional<Json>> sendRequest(QString method, Json params);
    void setRequestTimeout(int ms) { requestTimeoutMs_ = ms > 0 ? ms : kLspDefaultRequestTimeoutMs; }
    Task<void> sendNotification(QString method, Json params);
    void onNotification(const QString& method, NotificationHandler handler);
    void onRequest(const QString& method, RequestHandler handler);
    Task<void> stop();

    const QString& name() const noexcept { return name_; }
    bool isInitialized() const noexcept { return initialized_; }
    bool hasProcess() const noexcept { return bool(process_); }
    qint64 processId() const;

private:
    void checkStartFailed() const;
    void requireProcess() const;
    // answer: a reply to the server's own request, counted until the server has read it.
    Task<void> writeMessage(Json message, bool answer = false);
    void put(const QByteArray& frame, bool answer);
    void noteWritten(qint64 bytes);
    void onStdout(const QByteArray& bytes);
    void onStderr(const QByteArray& bytes);
    // The server broke the protocol or its budget: it is ended and every waiter learns why.
    void abandon(const LspError& error);
    // The answer to request id, or onTimeout once timeoutMs passed (the server is then told to
    // cancel the request).
    Task<std::optional<Json>> awaitResponse(qint64 id, Completer<std::optional<Json>> response, int timeoutMs,
                                            std::exception_ptr onTimeout);
    void dispatch(Json message);
    void take(QByteArray body);
    Task<void> answerRequest(Json id, QString method, Json params);
    void failPending(const LspError& error);
    LspError outputClosedError() const;
    LspError requestTimeoutError(const QString& method) const;

    QString name_;
    CrashCallback onCrash_;
    OwnedProcess process_;
    std::unique_ptr<ChildOutput> output_;
    int requestTimeoutMs_ = kLspDefaultRequestTimeoutMs;
    bool initialized_ = false;
    bool startFailed_ = false;
    std::exception_ptr startError_;
    bool stopping_ = false;
    bool outputClosed_ = false;
    qint64 nextId_ = 1;
    QHash<qint64, Completer<std::optional<Json>>> pending_;
    QHash<QString, NotificationHandler> notificationHandlers_;
    QHash<QString, RequestHandler> requestHandlers_;
    QList<std::pair<QString, NotificationHandler>> queuedNotificationHandlers_;
    QList<std::pair<QString, RequestHandler>> queuedRequestHandlers_;
    QByteArray buffer_;
    QByteArray stderrPending_;
    // Large messages are read on a worker; every message after one waits its turn here.
    SerialQueue incoming_;
    int incomingQueued_ = 0;
    // What the queued messages hold, each counted with what its turn in the queue costs.
    qint64 incomingWaitingBytes_ = 0;
    // Large messages are framed on a worker; every message after one waits its turn here, and
    // what waits counts toward what the server has not read.
    SerialQueue outgoing_;
    int outgoingQueued_ = 0;
    qint64 outboxBytes_ = 0;
    // Set once the server broke its budget: nothing more it sends is handled.
    bool abandoned_ = false;
    // Counts the servers started: a message still queued from an earlier one is dropped.
    quint64 serverGeneration_ = 0;
    // What was handed to the server's input and what it took, in bytes since the start; the
    // answers not taken yet, by where they end.
    qint64 queuedBytes_ = 0;
    qint64 writtenBytes_ = 0;
    qint64 unreadAnswerBytes_ = 0;
    QList<std::pair<qint64, qint64>> unreadAnswers_;
    TaskScope scope_;
};

} // namespace tallisk
