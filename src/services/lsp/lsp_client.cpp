#include "services/lsp/lsp_client.h"

#include "services/lsp/lsp_log.h"
#include "utils/async/timeout.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/shell/process_environment.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>

namespace tallisk {

namespace {
QString decodeLenient(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

// The program as found on the child's PATH; a path with a folder is taken as it is.
QString resolveProgram(const QString& command, const EnvironmentMap& env, const QString& workingFolder)
{
    if (command.contains(u'/') || command.contains(u'\\')) {
        if (QDir::isRelativePath(command) && !workingFolder.isEmpty())
            return QDir(workingFolder).filePath(command);
        return command;
    }
    const QString path = env.joinedValues(QStringLiteral("PATH"));
    const QStringList folders = path.split(QDir::listSeparator(), Qt::SkipEmptyParts);
    const QString found = QStandardPaths::findExecutable(command, folders);
    return found.isEmpty() ? QStandardPaths::findExecutable(command) : found;
}

Task<bool> waitForExit(QProcess* process, int ms)
{
    if (process->state() == QProcess::NotRunning)
        co_return true;
    Completer<bool> done;
    QTimer timer;
    timer.setSingleShot(true);
    auto finished = QObject::connect(process, &QProcess::finished, process, [done]() mutable { done.complete(true); });
    QObject::connect(&timer, &QTimer::timeout, &timer, [done]() mutable { done.complete(false); });
    timer.start(ms);
    const bool exited = co_await done.future();
    QObject::disconnect(finished);
    co_return exited;
}
} // namespace

LspError::LspError(int code, const QString& message)
    : Error(ErrorKind::generic, QStringLiteral("LspError(%1): %2").arg(code).arg(message), QStringLiteral("lsp")),
      code_(code), message_(message)
{
}

QString LspError::toString() const
{
    return QStringLiteral("LspError(%1): %2").arg(code_).arg(message_);
}

QList<QByteArray> takeLspFrames(QByteArray& buffer)
{
    QList<QByteArray> bodies;
    for (;;) {
        // Header lines end in CR LF or a bare LF, and the first empty line ends the header:
        // servers differ in which they write.
        std::optional<qint64> length;
        qsizetype bodyStart = -1;
        for (qsizetype pos = 0;;) {
            const qsizetype nl = buffer.indexOf('\n', pos);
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
            if (colon < 1 || line.left(colon).trimmed().toLower() != "content-length")
                continue;
            bool ok = false;
            const qint64 n = line.mid(colon + 1).trimmed().toLongLong(&ok);
            length = ok && n >= 0 ? std::optional<qint64>(n) : std::nullopt;
        }
        if (!length) {
            buffer.remove(0, bodyStart);
            continue;
        }
        if (buffer.size() - bodyStart < *length)
            return bodies;
        bodies.append(buffer.mid(bodyStart, qsizetype(*length)));
        buffer.remove(0, bodyStart + qsizetype(*length));
    }
}

QByteArray lspFrame(const Json& message)
{
    const QByteArray body = toJsonBytes(message);
    return "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

LspClient::LspClient(QString name, CrashCallback onCrash) : name_(std::move(name)), onCrash_(std::move(onCrash)) {}

LspClient::~LspClient()
{
    if (process_) {
        stopping_ = true;
        process_->disconnect();
        process_->kill();
        process_->waitForFinished(1000);
    }
}

qint64 LspClient::processId() const
{
    return process_ ? process_->processId() : 0;
}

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

Task<void> LspClient::start(QString command, QStringList args, QString workingFolder, QMap<QString, QString> env)
{
    try {
        EnvironmentMap extra;
        for (auto it = env.constBegin(); it != env.constEnd(); ++it)
            extra.merge(it.key(), it.value());
        const EnvironmentMap childEnv = buildProcessEnvironment({.explicitEnvironment = extra});
        // The plugin names a program and its arguments; they are run as given, never re-read by a shell.
        const QString program = resolveProgram(command, childEnv, workingFolder);
        if (program.isEmpty())
            throw StateError(QStringLiteral("command not found: ") + command);
        buffer_.clear();
        outputClosed_ = false;
        auto process = std::make_unique<QProcess>();
        QProcess* p = process.get();
        p->setProgram(program);
        p->setArguments(args);
        p->setProcessEnvironment(childEnv.toProcessEnvironment());
        if (!workingFolder.isEmpty())
            p->setWorkingDirectory(workingFolder);
        QObject::connect(p, &QProcess::readyReadStandardOutput, p, [this] { onStdout(); });
        QObject::connect(p, &QProcess::readChannelFinished, p, [this, p] {
            outputClosed_ = true;
            // The exit code usually follows at once and tells a crash from a plain end; waiters
            // learn the crash when there is one.
            QTimer::singleShot(500, p, [this] { failPending(outputClosedError()); });
        });
        QObject::connect(p, &QProcess::readyReadStandardError, p, [this, p] {
            stderrPending_ += p->readAllStandardError();
            const qsizetype last = stderrPending_.lastIndexOf('\n');
            if (last < 0)
                return;
            const QString text = decodeLenient(stderrPending_.left(last));
            stderrPending_.remove(0, last + 1);
            for (const QString& line : text.split(u'\n'))
                if (!line.trimmed().isEmpty())
                    lspDebugLog(QStringLiteral("[lsp/") + name_ + QStringLiteral("/stderr] ") + line.trimmed());
        });
        QObject::connect(p, &QProcess::finished, p, [this](int exitCode, QProcess::ExitStatus status) {
            const int code = status == QProcess::CrashExit ? (exitCode != 0 ? exitCode : -1) : exitCode;
            if (code == 0 || stopping_) {
                failPending(outputClosedError());
                return;
            }
            initialized_ = false;
            const LspError crash(code, QStringLiteral("LSP server %1 crashed with exit code %2").arg(name_).arg(code));
            if (onCrash_)
                onCrash_(crash);
            failPending(crash);
            failPending(outputClosedError());
        });
        Completer<bool> started;
        auto onStarted = QObject::connect(p, &QProcess::started, p, [started]() mutable { started.complete(true); });
        auto onError = QObject::connect(p, &QProcess::errorOccurred, p, [started](QProcess::ProcessError e) mutable {
            if (e == QProcess::FailedToStart)
                started.complete(false);
        });
        p->start(QIODevice::ReadWrite);
        process_ = std::move(process);
        const bool ok = co_await started.future();
        QObject::disconnect(onStarted);
        QObject::disconnect(onError);
        if (!ok) {
            const QString why = p->errorString();
            process_.reset();
            throw StateError(QStringLiteral("failed to start ") + command + QStringLiteral(": ") + why);
        }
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

void LspClient::onNotification(const QString& method, NotificationHandler handler)
{
    if (!process_ && !startFailed_) {
        queuedNotificationHandlers_.append({method, std::move(handler)});
        return;
    }
    checkStartFailed();
    notificationHandlers_.insert(method, std::move(handler));
}

void LspClient::onRequest(const QString& method, RequestHandler handler)
{
    if (!process_ && !startFailed_) {
        queuedRequestHandlers_.append({method, std::move(handler)});
        return;
    }
    checkStartFailed();
    requestHandlers_.insert(method, std::move(handler));
}

Task<Json> LspClient::initialize(Json params)
{
    requireProcess();
    checkStartFailed();
    const qint64 id = nextId_++;
    Completer<std::optional<Json>> response;
    pending_.insert(id, response);
    Json request = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", std::move(params)}};
    co_await writeMessage(std::move(request));
    const std::optional<Json> result = co_await response.future();
    Json empty = Json::object();
    co_await sendNotification(QStringLiteral("initialized"), std::move(empty));
    initialized_ = true;
    co_return result && result->is_object() ? *result : Json::object();
}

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
    co_return co_await response.future();
}

Task<void> LspClient::sendNotification(QString method, Json params)
{
    requireProcess();
    checkStartFailed();
    Json notification = Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    co_await writeMessage(std::move(notification));
}

Task<void> LspClient::writeMessage(Json message)
{
    if (!process_)
        co_return;
    QProcess* p = process_.get();
    if (p->state() != QProcess::Running && p->state() != QProcess::Starting)
        throw StateError(QStringLiteral("stdio is not connected"));
    // Header and body go out in one write, so frames never interleave; the process's write
    // buffer keeps them in order.
    p->write(lspFrame(message));
    co_return;
}

void LspClient::onStdout()
{
    if (!process_)
        return;
    buffer_ += process_->readAllStandardOutput();
    for (const QByteArray& body : takeLspFrames(buffer_)) {
        try {
            const auto message = tryParseJson(decodeLenient(body).toUtf8());
            if (message && message->is_object())
                dispatch(*message);
        } catch (...) {
            // A message that cannot be read or handled is dropped; the next frames still count.
        }
    }
}

void LspClient::dispatch(const Json& message)
{
    const bool hasId = message.contains("id");
    const bool hasMethod = message.contains("method");
    const Json params = message.contains("params") && message.at("params").is_object() ? message.at("params") : Json::object();
    if (hasId && hasMethod) {
        const QString method = jsonString(message, "method");
        Json id = message.at("id");
        scope_.spawn([this, id = std::move(id), method, params] { return answerRequest(id, method, params); },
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
    if (!message.at("id").is_number_integer())
        return;
    const auto it = pending_.find(message.at("id").get<qint64>());
    if (it == pending_.end())
        return;
    Completer<std::optional<Json>> response = *it;
    pending_.erase(it);
    if (message.contains("error")) {
        const Json& error = message.at("error");
        const int code = error.is_object() && error.contains("code") && error["code"].is_number_integer()
                             ? error["code"].get<int>()
                             : -32603;
        const QString text = error.is_object() && error.contains("message") && error["message"].is_string()
                                 ? error["message"].get<QString>()
                                 : QStringLiteral("unknown JSON-RPC error");
        response.completeError(std::make_exception_ptr(LspError(code, text)));
        return;
    }
    response.complete(message.contains("result") ? std::optional<Json>(message.at("result")) : std::nullopt);
}

Task<void> LspClient::answerRequest(Json id, QString method, Json params)
{
    const auto handler = requestHandlers_.constFind(method);
    if (handler == requestHandlers_.constEnd()) {
        Json missing = Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", -32601}, {"message", "Method not found"}}}};
        co_await writeMessage(std::move(missing));
        co_return;
    }
    Json reply;
    try {
        const Json result = co_await (*handler)(std::move(params));
        reply = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}};
    } catch (...) {
        reply = Json{{"jsonrpc", "2.0"},
                     {"id", id},
                     {"error", Json{{"code", -32603}, {"message", exceptionText(std::current_exception())}}}};
    }
    co_await writeMessage(std::move(reply));
}

LspError LspClient::outputClosedError() const
{
    return LspError(-1, QStringLiteral("LSP server ") + name_ + QStringLiteral(" stdout closed"));
}

void LspClient::failPending(const LspError& error)
{
    if (pending_.isEmpty())
        return;
    auto all = std::move(pending_);
    pending_.clear();
    for (auto& c : all)
        c.completeError(std::make_exception_ptr(error));
}

Task<void> LspClient::stop()
{
    stopping_ = true;
    if (process_ && initialized_) {
        try {
            auto shutdown = [this] { return sendRequest(QStringLiteral("shutdown"), Json::object()); };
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
    std::unique_ptr<QProcess> process = std::move(process_);
    if (process) {
        process->terminate();
        const bool exited = co_await waitForExit(process.get(), 1000);
        if (!exited) {
            process->kill();
            co_await waitForExit(process.get(), 1000);
        }
        // Whatever still waits learns that the output is gone.
        outputClosed_ = true;
        failPending(outputClosedError());
        process->disconnect();
    }
    stopping_ = false;
}

} // namespace tallisk
