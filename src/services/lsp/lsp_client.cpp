/*
 * Runs a language server as a child process and speaks JSON-RPC with it over its standard streams.
 * start launches the process, initialize performs the handshake, and sendRequest is refused until
 * that has succeeded. Outgoing messages pass through writeMessage and put; incoming bytes go from
 * onStdout through takeLspFrames and take to dispatch, which completes a waiter in pending_, calls
 * a notification handler or has answerRequest reply. Large messages are converted on a worker, and
 * serverGeneration_ keeps those queued for one process from reaching the next. Byte counters bound
 * what may pile up, and abandon ends a server that exceeds them.
 */
#include "services/lsp/lsp_client.h"
#include "utils/json_limits.h"
#include "utils/shell/owned_process.h"

#include "services/lsp/lsp_log.h"
#include "utils/async/on_worker.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/program_lookup.h"
#include "utils/shell/process_tree.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

namespace tallisk {

namespace {
// Invalid UTF-8 becomes replacement characters instead of an error, so one bad byte does not cost
// the whole text.
QString decodeLenient(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

// Resolves to true when the process has ended and to false when ms pass first; a timeout leaves
// the process running. The process must outlive the wait.
Task<bool> waitForExit(QProcess* process, int ms)
{
    // A process that has already ended emits no further finished signal, so waiting for one would
    // always run into the timeout.
    if (process->state() == QProcess::NotRunning)
        co_return true;
    Completer<bool> done;
    QTimer timer;
    timer.setSingleShot(true);
    auto finished = QObject::connect(process, &QProcess::finished, process, [done]() mutable { done.complete(true); });
    QObject::connect(&timer, &QTimer::timeout, &timer, [done]() mutable { done.complete(false); });
    timer.start(ms);
    const bool exited = co_await done.future();
    // The process outlives this wait and may be waited for again, so the handler must not stay
    // attached to it.
    QObject::disconnect(finished);
    co_return exited;
}
} // namespace

// The base class gets the text with the code in it, while message_ keeps the bare message that
// abandon logs.
LspError::LspError(int code, const QString& message)
    : Error(ErrorKind::generic, QStringLiteral("LspError(%1): %2").arg(code).arg(message), QStringLiteral("lsp")),
      code_(code), message_(message)
{
}

QString LspError::toString() const
{
    return QStringLiteral("LspError(%1): %2").arg(code_).arg(message_);
}

// Cuts complete message bodies off the front of buffer and leaves an unfinished one there for the
// next call. For "Content-Length: 2\r\n\r\n{}Con" the body starts at byte 21, "{}" is taken, 23
// bytes are removed and "Con" stays. With taken given, bodies cut before a throw remain with the
// caller; without it they are lost with the exception.
QList<QByteArray> takeLspFrames(QByteArray& buffer, QList<QByteArray>* taken)
{
    QList<QByteArray> local;
    QList<QByteArray>& bodies = taken ? *taken : local;
    for (;;) {
        // Header lines end in CR LF or a bare LF, and the first empty line ends the header:
        // servers differ in which they write.
        std::optional<qint64> length;
        qsizetype bodyStart = -1;
        // The scan starts at the front of the buffer on each call, because a header is removed
        // only together with its body or when it is skipped.
        for (qsizetype pos = 0;;) {
            const qsizetype nl = buffer.indexOf('\n', pos);
            // The offset is measured from the start of the buffer, so the limit covers all header
            // lines together. Without a newline the whole buffer counts as header, which stops a
            // header that never ends before the return below could wait for more.
            if ((nl < 0 ? buffer.size() : nl) > kLspMaxHeaderBytes)
                throw LspError(-32700, I("The language server sent a message header longer than {size} KB.",
                                         {{"size", QString::number(kLspMaxHeaderBytes >> 10)}}));
            if (nl < 0)
                return bodies;
            QByteArray line = buffer.mid(pos, nl - pos);
            if (line.endsWith('\r'))
                line.chop(1);
            pos = nl + 1;
            if (line.isEmpty()) {
                bodyStart = pos;
                break;
            }
            const qsizetype colon = line.indexOf(':');
            // Lines without a colon, with nothing before it, or with another name are skipped. The
            // name is compared without regard to case or surrounding spaces.
            if (colon < 1 || line.left(colon).trimmed().toLower() != "content-length")
                continue;
            bool ok = false;
            const qint64 n = line.mid(colon + 1).trimmed().toLongLong(&ok);
            // The last Content-Length line decides: "5" followed by "x" leaves no length, and so
            // does a negative number.
            length = ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
            // Checked as soon as the line is read, so an oversized body is refused before it is
            // collected.
            if (length && *length > kLspMaxFrameBytes)
                throw LspError(-32700, I("The language server announced a message of {length} bytes; at most {size} MB are read.",
                                         {{"length", QString::number(*length)}, {"size", childOutputMegabytes(kLspMaxFrameBytes)}}));
        }
        // A header without a usable length says nothing about where its body ends. Only the header
        // is dropped, and whatever follows the empty line is read as the next header.
        if (!length) {
            buffer.remove(0, bodyStart);
            continue;
        }
        // The header stays in the buffer too, since its length is needed again once the rest of
        // the body has arrived. A length of 0 passes and yields an empty body.
        if (buffer.size() - bodyStart < *length)
            return bodies;
        bodies.append(buffer.mid(bodyStart, qsizetype(*length)));
        buffer.remove(0, bodyStart + qsizetype(*length));
    }
}

// The length counts the bytes of the serialised text, not its characters: an unescaped "é" adds 2.
// For the body "{}" the frame is "Content-Length: 2", two CR LF pairs and the body.
QByteArray lspFrame(const Json& message)
{
    const QByteArray body = toJsonBytes(message);
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

LspClient::LspClient(QString name, CrashCallback onCrash) : name_(std::move(name)), onCrash_(std::move(onCrash)) {}

namespace {

// Ends a server this client no longer speaks to, with its helpers (a clangd index worker, a
// node child). Its process object goes once the child is reaped, so no thread waits for the exit.
void letServerGo(OwnedProcess process)
{
    QProcess* old = process.release();
    // The handlers that start connects capture the client, which may be gone before the process
    // object is.
    old->disconnect();
    letProcessTreeGo(old);
}

} // namespace

// Ends the server without the shutdown handshake, which needs awaiting and belongs to stop.
// output_ was built on the process, so it goes first.
LspClient::~LspClient()
{
    if (process_) {
        stopping_ = true;
        output_.reset();
        letServerGo(std::move(process_));
    }
}

// Gives 0 when no process is held or when the one held is not running.
qint64 LspClient::processId() const
{
    return process_ ? process_->processId() : 0;
}

// Throws the very exception that start stored, so later callers see the original reason and not a
// general one.
void LspClient::checkStartFailed() const
{
    if (!startFailed_)
        return;
    if (startError_)
        std::rethrow_exception(startError_);
    throw LspError(-32000, QStringLiteral("LSP server ") + name_ + QStringLiteral(" failed to start"));
}

void LspClient::requireProcess() const
{
    if (!process_)
        throw LspError(-32000, QStringLiteral("LSP client not started"));
}

// Finds the program, resets what belongs to the previous process, launches, waits until the launch
// has succeeded or failed, and then puts the queued handlers in place. Any failure is both stored
// for checkStartFailed and thrown to the caller. The server still needs initialize before it takes
// requests.
Task<void> LspClient::start(QString command, QStringList args, QString workingFolder, QMap<QString, QString> env)
{
    try {
        EnvironmentMap extra;
        for (auto it = env.constBegin(); it != env.constEnd(); ++it)
            extra.merge(it.key(), it.value());
        const EnvironmentMap childEnv = buildProcessEnvironment({.explicitEnvironment = extra});
        // The plugin names a program and its arguments; they are run as given, never re-read by a shell.
        const QString program = programOnChildPath(command, childEnv.joinedValues(QStringLiteral("PATH")), workingFolder);
        // Thrown before the previous process is let go and before any counter is reset.
        if (program.isEmpty())
            throw StateError(QStringLiteral("command not found: ") + command);
        // A server abandoned for breaking its budget may not be reaped yet; it goes on its own.
        if (process_) {
            output_.reset();
            letServerGo(std::move(process_));
        }
        // Bytes left over from the previous server would be read as the start of the new one's
        // first frame, and the write totals count from zero for each process.
        buffer_.clear();
        stderrPending_.clear();
        outputClosed_ = false;
        stopping_ = false;
        abandoned_ = false;
        // Tasks queued for the previous process compare this number and drop their message. The
        // queue counters are left alone here, because those tasks still subtract their own share
        // when they finish.
        ++serverGeneration_;
        queuedBytes_ = 0;
        writtenBytes_ = 0;
        unreadAnswerBytes_ = 0;
        unreadAnswers_.clear();
        auto process = OwnedProcess::create();
        QProcess* p = process.get();
        p->setProgram(program);
        p->setArguments(args);
        p->setProcessEnvironment(childEnv.toProcessEnvironment());
        if (!workingFolder.isEmpty())
            p->setWorkingDirectory(workingFolder);
        startInOwnProcessGroup(*p);
        // A frame, its header and one read's worth past it; the error stream holds one line.
        output_ = std::make_unique<ChildOutput>(*p, kLspMaxFrameBytes + kLspMaxHeaderBytes + (1 << 20), kLspStderrLineBytes);
        // The readers are attached before the process starts, so its first output already has
        // somewhere to go.
        output_->onStandardOutput([this](const QByteArray& bytes) { onStdout(bytes); });
        output_->onStandardError([this](const QByteArray& bytes) { onStderr(bytes); });
        output_->onExceeded([this](QProcess::ProcessChannel) {
            abandon(LspError(-32700, I("The language server {name} wrote more than {size} MB without finishing a message and was stopped.",
                                       {{"name", name_}, {"size", childOutputMegabytes(kLspMaxFrameBytes)}})));
        });
        QObject::connect(p, &QIODevice::bytesWritten, p, [this](qint64 bytes) { noteWritten(bytes); });
        QObject::connect(p, &QProcess::readChannelFinished, p, [this, p] {
            outputClosed_ = true;
            // The exit code usually follows at once and tells a crash from a plain end; waiters
            // learn the crash when there is one. A server let go meanwhile leaves the next one's
            // waiters alone.
            QTimer::singleShot(500, p, [this, p] {
                if (process_.get() == p)
                    failPending(outputClosedError());
            });
        });
        QObject::connect(p, &QProcess::finished, p, [this](int exitCode, QProcess::ExitStatus status) {
            // A crash that carries exit code 0 becomes -1, otherwise the next test would take it
            // for a clean end. A normal exit with code 1 stays 1 and is reported as a crash as
            // well.
            const int code = status == QProcess::CrashExit ? (exitCode != 0 ? exitCode : -1) : exitCode;
            // An exit with code 0, or one that was asked for, fails the waiters but does not reach
            // onCrash_.
            if (code == 0 || stopping_) {
                failPending(outputClosedError());
                return;
            }
            initialized_ = false;
            const LspError crash(code, QStringLiteral("LSP server %1 crashed with exit code %2").arg(name_).arg(code));
            if (onCrash_)
                onCrash_(crash);
            failPending(crash);
            // failPending empties the map before it completes the waiters, so this second call can
            // only reach requests registered since the first one took the map.
            failPending(outputClosedError());
        });
        Completer<bool> started;
        auto onStarted = QObject::connect(p, &QProcess::started, p, [started]() mutable { started.complete(true); });
        auto onError = QObject::connect(p, &QProcess::errorOccurred, p, [started](QProcess::ProcessError e) mutable {
            // Other errors, such as a crash after launch, must not decide the launch; the finished
            // handler deals with an exit.
            if (e == QProcess::FailedToStart)
                started.complete(false);
        });
        p->start(QIODevice::ReadWrite);
        // The process is stored before the wait because onStdout ignores output while process_ is
        // empty.
        process_ = std::move(process);
        const bool ok = co_await started.future();
        QObject::disconnect(onStarted);
        QObject::disconnect(onError);
        if (!ok) {
            // The error text has to be read while the process object still exists.
            const QString why = p->errorString();
            output_.reset();
            process_.reset();
            throw StateError(QStringLiteral("failed to start ") + command + QStringLiteral(": ") + why);
        }
        // insert replaces an existing entry, so the last handler registered for a method wins. The
        // handler maps are not cleared here, so they carry over to the next start.
        for (auto& [method, handler] : queuedNotificationHandlers_)
            notificationHandlers_.insert(method, std::move(handler));
        for (auto& [method, handler] : queuedRequestHandlers_)
            requestHandlers_.insert(method, std::move(handler));
        queuedNotificationHandlers_.clear();
        queuedRequestHandlers_.clear();
    } catch (...) {
        startFailed_ = true;
        startError_ = std::current_exception();
        lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("] failed to start: ") +
                    failureText(startError_));
        throw;
    }
}

// Before a start, and again after stop, handlers are queued for the next start. With a process
// they take effect at once and replace an earlier one for the method. After a failed start the
// stored failure is thrown.
void LspClient::onNotification(const QString& method, NotificationHandler handler)
{
    if (!process_ && !startFailed_) {
        queuedNotificationHandlers_.append({method, std::move(handler)});
        return;
    }
    checkStartFailed();
    notificationHandlers_.insert(method, std::move(handler));
}

// Follows the same rules as onNotification. A method with no handler is answered with error -32601
// by answerRequest.
void LspClient::onRequest(const QString& method, RequestHandler handler)
{
    if (!process_ && !startFailed_) {
        queuedRequestHandlers_.append({method, std::move(handler)});
        return;
    }
    checkStartFailed();
    requestHandlers_.insert(method, std::move(handler));
}

// Sends its request by itself because sendRequest refuses to work until initialized_ is set. The
// result is an empty object when the server sends none or sends something other than an object.
Task<Json> LspClient::initialize(Json params, int timeoutMs)
{
    requireProcess();
    checkStartFailed();
    const qint64 id = nextId_++;
    Completer<std::optional<Json>> response;
    // Registered before the request is written, because dispatch drops an answer whose id it does
    // not find.
    pending_.insert(id, response);
    Json request = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", std::move(params)}};
    co_await writeMessage(std::move(request));
    const int limit = timeoutMs > 0 ? timeoutMs : kLspDefaultInitializeTimeoutMs;
    const std::exception_ptr late =
        std::make_exception_ptr(TimeoutError(QStringLiteral("LSP server '%1' timed out after %2ms during initialization").arg(name_).arg(limit)));
    const std::optional<Json> result = co_await awaitResponse(id, response, limit, late);
    Json empty = Json::object();
    co_await sendNotification(QStringLiteral("initialized"), std::move(empty));
    // Set only after the "initialized" notification has been written, so no request made through
    // sendRequest can get ahead of it.
    initialized_ = true;
    co_return result && result->is_object() ? *result : Json::object();
}

// Resolves to the result, or to no value when the response has no "result" member. An error
// response, a timeout or the end of the server arrives as an exception.
Task<std::optional<Json>> LspClient::sendRequest(QString method, Json params)
{
    requireProcess();
    checkStartFailed();
    if (!initialized_)
        throw LspError(-32002, QStringLiteral("LSP server not initialized"));
    // Nothing answers once the server's output has ended.
    if (outputClosed_)
        throw outputClosedError();
    const qint64 id = nextId_++;
    Completer<std::optional<Json>> response;
    pending_.insert(id, response);
    Json request = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    co_await writeMessage(std::move(request));
    // The time limit starts once the message has been handed to the process, so time spent in the
    // outbox does not count against it.
    co_return co_await awaitResponse(id, response, requestTimeoutMs_, std::make_exception_ptr(requestTimeoutError(method)));
}

// Seconds are shown with up to three significant digits: 2500 ms reads "2.5" and 30000 ms reads
// "30".
LspError LspClient::requestTimeoutError(const QString& method) const
{
    return LspError(-32803, I("The language server {name} did not answer {method} within {seconds} s.",
                              {{"name", name_}, {"method", method}, {"seconds", QString::number(requestTimeoutMs_ / 1000.0, 'g', 3)}}));
}

Task<std::optional<Json>> LspClient::awaitResponse(qint64 id, Completer<std::optional<Json>> response, int timeoutMs,
                                                   std::exception_ptr onTimeout)
{
    // The timer holds only the completer: it may fire after this client is gone.
    std::shared_ptr<bool> expired = std::make_shared<bool>(false);
    // expired takes what completeError returned and not a plain true, so that a timer firing after
    // the answer does not by itself mark the request as timed out.
    const std::shared_ptr<void> timer = detail::startTimer(timeoutMs, [response, expired, onTimeout]() mutable {
        *expired = response.completeError(onTimeout);
    });
    std::exception_ptr failure;
    std::optional<Json> result;
    try {
        // Only this call waits for the answer: it is moved out, not copied (it can hold hundreds of
        // thousands of entries).
        result = co_await response.future().takeValue();
    } catch (...) {
        // co_await is not allowed inside a catch block, so the exception is carried out and
        // rethrown after the cancel message has been sent.
        failure = std::current_exception();
    }
    // dispatch and failPending take the entry out themselves, so finding it here means that nobody
    // answered. With the entry gone, a late answer is ignored. A cancel message that fails is
    // swallowed, and the caller still gets the timeout.
    if (*expired && pending_.remove(id) > 0) {
        // Let the server drop the work it no longer owes anyone.
        try {
            Json cancel = Json::object();
            cancel["id"] = id;
            co_await sendNotification(QStringLiteral("$/cancelRequest"), std::move(cancel));
        } catch (...) {
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(result);
}

// Does not check initialized_, which lets initialize send "initialized" before that flag is set.
// Completion means the frame was handed to the process, not that the server has read it.
Task<void> LspClient::sendNotification(QString method, Json params)
{
    requireProcess();
    checkStartFailed();
    Json notification = Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    co_await writeMessage(std::move(notification));
}

namespace {
// A frame this large takes the calling thread long enough to notice when serialised there.
constexpr qint64 kLspFrameOnLoopBytes = 1 << 20;
// What a message's turn in the outbox holds besides its bytes.
constexpr qint64 kLspOutboxMessageCost = 1 << 10;

// About what message takes once serialised, counted up to past limit: a walk over its values,
// far cheaper than writing it.
qint64 roughJsonBytes(const Json& message, qint64 limit)
{
    qint64 total = 0;
    std::vector<const Json*> open{&message};
    // Uses its own stack instead of recursion, so deep nesting does not eat into the call stack.
    // The limit is tested between values, so the total may pass it by what the last value added.
    while (!open.empty() && total <= limit) {
        const Json* value = open.back();
        open.pop_back();
        if (value->is_string()) {
            // Two is for the quotes; escapes are not counted. For {"a":"bc","n":[1,2]} the sum is
            // 5 + 4 for the first member, 5 + 2 for the second and its items, and 8 for each
            // number: 32, against 20 bytes of real text.
            total += qint64(value->get_ref<const std::string&>().size()) + 2;
        } else if (value->is_object()) {
            for (auto it = value->begin(); it != value->end(); ++it) {
                total += qint64(it.key().size()) + 4;
                open.push_back(&it.value());
            }
        } else if (value->is_array()) {
            for (const Json& item : *value) {
                total += 1;
                open.push_back(&item);
            }
        } else {
            total += 8;
        }
    }
    return total;
}
} // namespace

// Small messages are serialised and written at once; large ones, and any that arrive behind them,
// take a turn in the outbox. answer marks replies to the server's own requests, which put counts
// separately.
Task<void> LspClient::writeMessage(Json message, bool answer)
{
    // A reply that becomes ready after the server was stopped is dropped quietly; requests and
    // notifications have already been checked by requireProcess.
    if (!process_)
        co_return;
    QProcess* p = process_.get();
    if (abandoned_ || (p->state() != QProcess::Running && p->state() != QProcess::Starting))
        throw StateError(QStringLiteral("stdio is not connected"));
    // A server that stopped reading would have all it is sent pile up here.
    if (p->bytesToWrite() + outboxBytes_ > kLspMaxUnreadBytes) {
        const LspError error(-32700, I("The language server {name} stopped reading what it is sent (more than {size} MB waiting) and was stopped.",
                                       {{"name", name_}, {"size", childOutputMegabytes(kLspMaxUnreadBytes)}}));
        // abandon fails the requests already waiting, and the throw tells the present caller.
        abandon(error);
        throw error;
    }
    const qint64 size = roughJsonBytes(message, kLspMaxUnreadBytes);
    // Even a tiny message has to queue while another is being serialised, or it would overtake it:
    // a 100-byte notification sent after a 2 MB one waits for its turn.
    if (outgoingQueued_ == 0 && size <= kLspFrameOnLoopBytes) {
        put(lspFrame(message), answer);
        co_return;
    }
    const qint64 cost = size + kLspOutboxMessageCost;
    outboxBytes_ += cost;
    ++outgoingQueued_;
    Completer<void> written;
    // The generation is captured when the message is queued, so the task can later tell whether
    // the server it was meant for is still the current one.
    scope_.spawn(
        [this, cost, answer, written, generation = serverGeneration_, message = std::move(message)]() mutable {
            return outgoing_.run([this, cost, answer, written, generation, message = std::move(message)]() mutable -> Task<void> {
                std::optional<QByteArray> frame;
                std::exception_ptr failure;
                try {
                    // Serialised and freed on the worker.
                    std::function<QByteArray()> framing = [message = std::move(message)]() mutable {
                        const Json taken = std::move(message);
                        return lspFrame(taken);
                    };
                    frame = co_await onWorker<QByteArray>(std::move(framing));
                } catch (...) {
                    failure = std::current_exception();
                    // Cancellation completes the waiter and leaves without touching the client's
                    // members.
                    if (isCancellation(failure)) {
                        written.completeError(failure);
                        throw;
                    }
                }
                // Given back before the checks below, so a message that is dropped frees its share
                // as well.
                --outgoingQueued_;
                outboxBytes_ -= cost;
                // The server may have been abandoned, stopped or replaced while the worker ran. A
                // message queued under generation 3 fails here once start has moved on to 4.
                if (!failure && (abandoned_ || !process_ || generation != serverGeneration_))
                    failure = std::make_exception_ptr(StateError(QStringLiteral("stdio is not connected")));
                if (failure) {
                    written.completeError(failure);
                    co_return;
                }
                put(*frame, answer);
                written.complete();
            });
        },
        "language server message");
    co_await written.future();
}

// Needs process_ to be set; both callers check it with no wait in between.
void LspClient::put(const QByteArray& frame, bool answer)
{
    // Header and body go out in one write, so frames never interleave; the process's write
    // buffer keeps them in order.
    process_->write(frame);
    // A running total for this process. An answer is filed under the total at which its frame
    // ends, to be compared with writtenBytes_.
    queuedBytes_ += frame.size();
    if (answer) {
        const qint64 cost = frame.size() + kLspAnswerWriteCost;
        unreadAnswers_.append({queuedBytes_, cost});
        unreadAnswerBytes_ += cost;
    }
}

// Drops answers from the count once their last byte has been written out. After a 300-byte
// notification and a 200-byte answer the entry stands at 500: a report of 300 bytes leaves it, and
// 200 more remove it. Totals only grow, so looking at the front of the list is enough.
void LspClient::noteWritten(qint64 bytes)
{
    writtenBytes_ += bytes;
    while (!unreadAnswers_.isEmpty() && unreadAnswers_.first().first <= writtenBytes_)
        unreadAnswerBytes_ -= unreadAnswers_.takeFirst().second;
}

void LspClient::onStdout(const QByteArray& bytes)
{
    if (!process_ || abandoned_)
        return;
    buffer_ += bytes;
    const qsizetype before = buffer_.size();
    QList<QByteArray> bodies;
    std::optional<LspError> broken;
    try {
        // Frames cut before a broken header arrive through bodies; a return value would be lost in
        // the throw. They are handled first and the server is abandoned afterwards.
        takeLspFrames(buffer_, &bodies);
    } catch (const LspError& e) {
        broken = e;
    }
    // Gives back only what was consumed: with 140 bytes held and 120 taken as frames, 20 still
    // count against the budget. This precedes take, because abandon may clear buffer_ there and
    // falsify the difference.
    output_->release(QProcess::StandardOutput, before - buffer_.size());
    for (QByteArray& body : bodies)
        take(std::move(body));
    if (broken)
        abandon(*broken);
}

namespace {
// A frame this large takes the loop thread long enough to notice when decoded and parsed there.
constexpr qsizetype kLspParseOnLoopBytes = 1 << 20;
// What a message's turn in the queue holds besides its bytes (its task and its closures).
constexpr qint64 kLspQueuedMessageCost = 1 << 10;

// Gives no value for text that does not parse or is not an object, so a batch array is dropped
// whole. It touches no member of the client, as it also runs on a worker.
std::optional<Json> readLspMessage(const QByteArray& body)
{
    std::optional<Json> message = tryParsePeerJson(decodeLenient(body).toUtf8());
    if (message && !message->is_object())
        message.reset();
    return message;
}
} // namespace

void LspClient::take(QByteArray body)
{
    if (abandoned_)
        return;
    // The same ordering rule as in writeMessage: a small message waits while an earlier one is
    // still queued, so the server's messages are handled in the order sent.
    if (body.size() <= kLspParseOnLoopBytes && incomingQueued_ == 0) {
        try {
            if (std::optional<Json> message = readLspMessage(body))
                dispatch(std::move(*message));
        } catch (...) {
            // A message that cannot be read or handled is dropped; the next frames still count.
        }
        return;
    }
    // A server that writes faster than its messages are read would fill the queue without end.
    const qint64 cost = body.size() + kLspQueuedMessageCost;
    // Unlike the outbox check, this one counts the message at hand before accepting it.
    if (incomingWaitingBytes_ + cost > kLspMaxWaitingBytes) {
        abandon(LspError(-32700, I("The language server {name} sent messages faster than they could be read (more than {size} MB waiting) and was stopped.",
                                   {{"name", name_}, {"size", childOutputMegabytes(kLspMaxWaitingBytes)}})));
        return;
    }
    incomingWaitingBytes_ += cost;
    ++incomingQueued_;
    // A large notification nobody listens to is dropped where it was parsed: freeing it would
    // take the loop as long as building it.
    QSet<QString> heard;
    // The names are copied on the loop thread, since the worker must not read the handler map
    // while it may change. A handler registered after this point does not hear this notification.
    for (auto it = notificationHandlers_.cbegin(); it != notificationHandlers_.cend(); ++it)
        heard.insert(it.key());
    scope_.spawn(
        [this, cost, generation = serverGeneration_, body = std::move(body), heard = std::move(heard)]() mutable {
            return incoming_.run([this, cost, generation, body = std::move(body), heard = std::move(heard)]() mutable -> Task<void> {
                std::optional<Json> message;
                try {
                    std::function<std::optional<Json>()> reading = [body = std::move(body), heard = std::move(heard)] {
                        std::optional<Json> read = readLspMessage(body);
                        // Messages with an id are kept whatever their method, because they are
                        // requests or responses that dispatch must see.
                        if (read && !read->contains("id") && !heard.contains(jsonString(*read, "method")))
                            read.reset();
                        return read;
                    };
                    message = co_await onWorker<std::optional<Json>>(std::move(reading));
                } catch (...) {
                    if (isCancellation(std::current_exception()))
                        throw;
                }
                --incomingQueued_;
                incomingWaitingBytes_ -= cost;
                try {
                    // message is empty when it could not be read or nobody listens. The other
                    // tests keep output of an abandoned or replaced server away from the current
                    // handlers.
                    if (message && process_ && !abandoned_ && generation == serverGeneration_)
                        dispatch(std::move(*message));
                } catch (...) {
                    if (isCancellation(std::current_exception()))
                        throw;
                }
            });
        },
        "language server message");
}

// Logs complete lines and keeps the unfinished rest. With "abc\nde" pending, "abc" is logged, "de"
// stays and 4 bytes are given back to the budget.
void LspClient::onStderr(const QByteArray& bytes)
{
    stderrPending_ += bytes;
    const qsizetype before = stderrPending_.size();
    qsizetype last = stderrPending_.lastIndexOf('\n');
    // A line that never ends is logged in pieces, so the stream stays within its budget.
    if (last < 0 && stderrPending_.size() >= kLspStderrLineBytes)
        last = stderrPending_.size();
    if (last >= 0) {
        const QString text = decodeLenient(stderrPending_.left(last));
        // When a piece without a newline is logged, last equals the size, and last + 1 would point
        // past the end.
        stderrPending_.remove(0, std::min(last + 1, stderrPending_.size()));
        for (const QString& line : text.split(u'\n'))
            if (!line.trimmed().isEmpty())
                lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("/stderr] ") + line.trimmed());
    }
    output_->release(QProcess::StandardError, before - stderrPending_.size());
}

// Ends a server that broke a limit or the protocol. process_ stays set until start, stop or the
// destructor lets it go. The flags change before the callbacks run, so a nested call returns at
// the first test and new writes are refused.
void LspClient::abandon(const LspError& error)
{
    if (!process_ || stopping_)
        return;
    lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("] ") + error.message());
    abandoned_ = true;
    buffer_.clear();
    initialized_ = false;
    outputClosed_ = true;
    stopping_ = true; // the exit that follows is ours, not a crash
    if (onCrash_)
        onCrash_(error);
    // Done before the process is ended, so waiters learn this reason and not merely that the
    // output closed.
    failPending(error);
    endProcessTreeNow(*process_);
}

// An id together with a method is a request from the server, a method alone is a notification, and
// an id alone answers one of this client's requests. A message with neither is dropped. Parameters
// that are missing or not an object become an empty object.
void LspClient::dispatch(Json message)
{
    const bool hasId = message.contains("id");
    const bool hasMethod = message.contains("method");
    // Moved, not copied: a message can hold megabytes.
    Json params = message.contains("params") && message.at("params").is_object() ? std::move(message.at("params")) : Json::object();
    if (hasId && hasMethod) {
        const QString method = jsonString(message, "method");
        Json id = message.at("id");
        // The handler may take its time, so it runs as its own task, and later messages are
        // dispatched meanwhile. The id is kept as JSON because it must go back exactly as sent, be
        // it a number or a string.
        scope_.spawn([this, id = std::move(id), method, params = std::move(params)]() mutable {
                         return answerRequest(std::move(id), method, std::move(params));
                     },
                     "language server request");
        return;
    }
    if (!hasId) {
        const QString method = jsonString(message, "method");
        if (method.isEmpty())
            return;
        const auto handler = notificationHandlers_.constFind(method);
        if (handler != notificationHandlers_.constEnd())
            (*handler)(params);
        return;
    }
    // This client numbers its requests with integers, so any other id cannot belong to one of
    // them.
    if (!message.at("id").is_number_integer())
        return;
    const auto it = pending_.find(message.at("id").get<qint64>());
    if (it == pending_.end())
        return;
    // Taken out of the map before it is completed, so whoever is woken finds the request already
    // settled.
    Completer<std::optional<Json>> response = *it;
    pending_.erase(it);
    if (message.contains("error")) {
        const Json& error = message.at("error");
        // A malformed error still fails the request: if "error" is the string "x", the waiter gets
        // code -32603 and the general text.
        const int code = error.is_object() && error.contains("code") && error["code"].is_number_integer()
                             ? error["code"].get<int>()
                             : -32603;
        const QString text = error.is_object() && error.contains("message") && error["message"].is_string()
                                 ? error["message"].get<QString>()
                                 : QStringLiteral("unknown JSON-RPC error");
        response.completeError(std::make_exception_ptr(LspError(code, text)));
        return;
    }
    // A "result" of null is passed on as JSON null, while a missing one gives no value, so callers
    // can tell them apart.
    response.complete(message.contains("result") ? std::optional<Json>(std::move(message.at("result"))) : std::nullopt);
}

Task<void> LspClient::answerRequest(Json id, QString method, Json params)
{
    // A server that asks without reading the answers would have them pile up here.
    if (unreadAnswerBytes_ > kLspMaxUnreadAnswerBytes) {
        // Tested before the handler runs, so no work is done for a server that leaves earlier
        // answers unread.
        abandon(LspError(-32700, I("The language server {name} did not read its answers (more than {size} MB waiting) and was stopped.",
                                   {{"name", name_}, {"size", childOutputMegabytes(kLspMaxUnreadAnswerBytes)}})));
        co_return;
    }
    const auto handler = requestHandlers_.constFind(method);
    if (handler == requestHandlers_.constEnd()) {
        Json missing = Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", "Method not found"}}}};
        co_await writeMessage(std::move(missing), true);
        co_return;
    }
    Json reply;
    try {
        const Json result = co_await (*handler)(std::move(params));
        reply = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    } catch (...) {
        // A throwing handler still produces an answer, so the server is not left waiting. The
        // reply is written after the catch block, where co_await is allowed.
        reply = Json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"error", Json{{"code", -32603}, {"message", exceptionText(std::current_exception())}}}};
    }
    co_await writeMessage(std::move(reply), true);
}

LspError LspClient::outputClosedError() const
{
    return LspError(-1, QStringLiteral("LSP server ") + name_ + QStringLiteral(" stdout closed"));
}

void LspClient::failPending(const LspError& error)
{
    if (pending_.isEmpty())
        return;
    // The map is emptied first because completing a waiter may run code that sends a new request
    // or comes back here, which would disturb a loop over pending_ itself.
    auto all = std::move(pending_);
    pending_.clear();
    for (auto& c : all)
        c.completeError(std::make_exception_ptr(error));
}

// Asks politely first and then uses force: "shutdown" and "exit" for an initialized server, then
// terminate, then the end of its whole process tree. Each wait has its own limit, so a silent
// server cannot hold this up for good.
Task<void> LspClient::stop()
{
    // Set before anything else, so the coming exit is not reported as a crash and abandon does
    // nothing meanwhile.
    stopping_ = true;
    // Done while the server still runs, before "shutdown" may end it.
    if (process_)
        co_await noteProcessTree(process_->processId());
    if (process_ && initialized_) {
        try {
            auto shutdown = [this] { return sendRequest(QStringLiteral("shutdown"), Json::object()); };
            // A failure or timeout here is ignored and "exit" is sent regardless.
            co_await withTimeout(shutdown, 1000);
        } catch (...) {
        }
        try {
            Json empty = Json::object();
            co_await sendNotification(QStringLiteral("exit"), std::move(empty));
        } catch (...) {
        }
        // A server that obeys "exit" needs no signal.
        if (process_)
            co_await waitForExit(process_.get(), 500);
    }
    initialized_ = false;
    // From here on the client holds no process: new requests are refused, replies are dropped and
    // late output is ignored, while this function finishes with its own handle.
    OwnedProcess process = std::move(process_);
    if (process) {
        // Read before terminate, since processId gives 0 once the process has ended.
        const qint64 pid = process->processId();
        process->terminate();
        const bool exited = co_await waitForExit(process.get(), 1000);
        // If the server has left, its remaining helpers get the grace period. A server that
        // ignored terminate has already had its second, so nothing more is granted.
        if (pid > 0)
            co_await endProcessTree(pid, exited ? kProcessTreeGrace : std::chrono::milliseconds(0));
        if (process->state() != QProcess::NotRunning)
            co_await waitForExit(process.get(), 1000);
        // Whatever still waits learns that the output is gone.
        outputClosed_ = true;
        failPending(outputClosedError());
        // The handlers capture this client and the process object may outlive it, so they are cut
        // off before it is let go.
        process->disconnect();
        output_.reset();
        letProcessTreeGo(process.release());
    }
    stopping_ = false;
}

} // namespace tallisk
