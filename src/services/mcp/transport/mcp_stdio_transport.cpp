/*
 * Runs an MCP server as a child process and exchanges newline-delimited JSON with it. start()
 * expands the configured environment, looks up the program, connects the signals and waits until
 * the process has started or failed to. Standard output goes through takeLines() to
 * onStdoutLine(), which logs a line or has it parsed and delivers its objects; standard error is
 * cut the same way but goes only to the log. sendMessage() writes, then waits in flushWaiters_
 * until the pipe is flushed, a write fails, the process exits or close() is called. A closed
 * transport cannot be started again.
 */
#include "services/mcp/transport/mcp_stdio_transport.h"
#include "utils/shell/owned_process.h"

#include "services/mcp/env_expansion.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/program_lookup.h"
#include "utils/shell/shell_exec.h"
#include "utils/async/timeout.h"

#include <QtCore/QTimer>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStandardPaths>

#include <algorithm>
#include <csignal>
#include <memory>
#include <utility>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace tallisk {

namespace {
// What the log shows of a server's line: its start, so that a line of megabytes costs the log,
// and the redaction every log line passes on the loop, no more than a screenful.
// Lines below this size are looked at where they arrive.
constexpr qsizetype kShortLineBytes = 4096;

QString loggedExcerpt(const QByteArray& line)
{
    constexpr qsizetype kShownBytes = 4096;
    if (line.size() <= kShownBytes)
        return QString::fromUtf8(line);
    return QString::fromUtf8(line.left(kShownBytes)) + QStringLiteral("… (%1 bytes)").arg(line.size());
}

} // namespace

// Records the range from..to of a read without copying it; the piece's QByteArray shares the
// read's buffer and keeps it alive. A line of exactly kMcpMaxMessageBytes still fits. One byte
// more releases everything held, and further ranges are ignored until takeLines() begins a new
// Line.
void McpStdioTransport::Line::add(const QByteArray& bytes, qsizetype from, qsizetype to)
{
    if (to <= from || oversized)
        return;
    if (size + (to - from) > kMcpMaxMessageBytes) {
        pieces.clear();
        size = 0;
        oversized = true;
        return;
    }
    pieces << Piece{bytes, from, to};
    size += to - from;
}

QByteArray McpStdioTransport::Line::joined() const
{
    // A line that fills exactly one read is returned as that shared buffer, with no copy.
    if (pieces.size() == 1 && pieces[0].from == 0 && pieces[0].to == pieces[0].bytes.size())
        return pieces[0].bytes;
    QByteArray out;
    out.reserve(size);
    for (const Piece& p : pieces)
        out.append(p.bytes.constData() + p.from, p.to - p.from);
    return out;
}

// With {"a" pending, the chunk :1}\nx returns the one line {"a":1}, made of two pieces, and leaves
// x pending.
QList<McpStdioTransport::Line> McpStdioTransport::takeLines(Line& pending, const QByteArray& chunk)
{
    QList<Line> lines;
    const char* data = chunk.constData();
    qsizetype from = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        if (data[i] == '\n' || data[i] == '\r') {
            // The fresh Line left behind also clears oversized and refused, so one overlong line
            // does not spoil the next.
            Line line = std::exchange(pending, Line());
            line.add(chunk, from, i);
            lines << std::move(line);
            from = i + 1;
        }
    }
    pending.add(chunk, from, chunk.size());
    return lines;
}

McpStdioTransport::McpStdioTransport(QString command, QStringList args, QMap<QString, QString> env, LogFn log,
                                     std::optional<QString> workingDirectory)
    : command_(std::move(command)), args_(std::move(args)), env_(std::move(env)), log_(std::move(log)),
      workingDirectory_(std::move(workingDirectory))
{
    if (!log_)
        log_ = [](const QString&) {};
}

// The signal handlers capture this, so they are cut before the members go. Nothing is awaited
// here: the process is released to letProcessTreeGo(), whereas close() signals the server and
// waits for it.
McpStdioTransport::~McpStdioTransport()
{
    for (const auto& c : readers_)
        QObject::disconnect(c);
    output_.reset();
    if (process_) {
        process_->disconnect();
        letProcessTreeGo(process_.release());
    }
}

qint64 McpStdioTransport::processId() const
{
    return pid_;
}

// Outside Unix the signal number is not used: whichever one is asked for, the process gets
// terminate().
void McpStdioTransport::signalGroup(int signal)
{
#ifdef Q_OS_UNIX
    signalProcessTreeHead(pid_, signal);
#else
    if (!process_ || process_->state() == QProcess::NotRunning)
        return;
    process_->terminate();
#endif
}

Task<void> McpStdioTransport::start()
{
    if (closed_)
        throw StateError(QStringLiteral("McpStdioTransport already closed"));
    if (started_)
        co_return;
    const EnvironmentMap base = buildProcessEnvironment();
    QMap<QString, QString> lookup;
    // Each variable is entered under its own name and in upper case, so a reference to PATH also
    // finds a variable that the parent spells Path.
    for (const auto& [name, value] : base.entries()) {
        lookup.insert(name, value);
        lookup.insert(name.toUpper(), value);
    }
    EnvironmentMap expanded;
    QStringList missing;
    // A reference to an unset variable does not stop the start; the names are gathered over all
    // entries and told in one log line.
    for (auto it = env_.constBegin(); it != env_.constEnd(); ++it) {
        ExpandResult r = expandEnvVarsInString(it.value(), lookup);
        expanded.merge(it.key(), r.expanded);
        missing << r.missingVars;
    }
    if (!missing.isEmpty())
        log_(QStringLiteral("[mcp/stdio] missing env vars referenced in config: ") + missing.join(QStringLiteral(", ")));
    // Arguments often carry tokens and keys; the log shows how many there are, not what they say.
    QStringList masked;
    for (qsizetype i = 0; i < args_.size(); ++i)
        masked << QStringLiteral("***");
    log_(QStringLiteral("[mcp/stdio] spawn: %1%2 (cwd: %3)")
             .arg(command_, masked.isEmpty() ? QString() : QStringLiteral(" ") + masked.join(QLatin1Char(' ')),
                  workingDirectory_.value_or(QStringLiteral("inherit"))));
    // The base already holds the work environment's overlay: it is not laid on twice.
    const EnvironmentMap childEnv = buildProcessEnvironment({.explicitEnvironment = expanded, .overlay = EnvironmentMap(), .parentEnvironment = base});
    const QProcessEnvironment processEnv = childEnv.toProcessEnvironment();

    // The search uses the PATH the child will have, since the configured environment may change
    // it.
    const QString program = programOnChildPath(command_, childEnv.joinedValues(QStringLiteral("PATH")), workingDirectory_.value_or(QString()));
    if (program.isEmpty()) {
        // Closed before the throw, so that listeners learn that nothing will arrive although no
        // process ever ran.
        closeIncoming();
        throw Error(ErrorKind::file, QStringLiteral("Failed to start MCP server: command not found: ") + command_, QStringLiteral("process_start"));
    }

    process_ = OwnedProcess::create();
    QProcess* p = process_.get();
    p->setProgram(program);
    p->setArguments(args_);
    p->setProcessEnvironment(processEnv);
    if (workingDirectory_)
        p->setWorkingDirectory(*workingDirectory_);
    // A session of its own, so that stopping the server reaches every process it started; it
    // ends with the application.
    startInOwnProcessGroup(*p, true);
    // Lines keep their own bound (takeLines), so what each piece brings is handed on at once.
    output_ = std::make_unique<ChildOutput>(*p, 1 << 20, 1 << 20);
    output_->onStandardOutput([this](const QByteArray& bytes) {
        output_->release(QProcess::StandardOutput, bytes.size());
        onStdout(bytes);
    });
    output_->onStandardError([this](const QByteArray& bytes) {
        output_->release(QProcess::StandardError, bytes.size());
        onStderr(false, bytes);
    });
    // Only this connection goes into readers_, which close() cuts. The one to finished stays,
    // because close() waits for onExited() to complete exited_.
    readers_ << QObject::connect(p, &QProcess::readChannelFinished, p, [this] { onStdoutEnd(); });
    QObject::connect(p, &QProcess::bytesWritten, p, [this] {
        if (process_ && process_->bytesToWrite() == 0)
            settleFlushWaiters(nullptr);
    });
    QObject::connect(p, &QProcess::finished, p, [this] { onExited(); });
    Completer<bool> startOutcome;
    auto startedConn = QObject::connect(p, &QProcess::started, p, [startOutcome]() mutable { startOutcome.complete(true); });
    // Stays connected after the start, unlike startedConn: a later write error has to reach the
    // senders waiting for a flush.
    auto errorConn = QObject::connect(p, &QProcess::errorOccurred, p, [this, startOutcome](QProcess::ProcessError e) mutable {
        if (e == QProcess::FailedToStart)
            startOutcome.complete(false);
        else if (e == QProcess::WriteError)
            settleFlushWaiters(std::make_exception_ptr(Error(ErrorKind::file, QStringLiteral("writing to the MCP server failed: ") + process_->errorString())));
    });
    // The handlers are all connected by now, because a failed launch may be signalled from within
    // start() itself.
    started_ = true;
    p->start(QIODevice::ReadWrite);
    const bool ok = co_await startOutcome.future();
    QObject::disconnect(startedConn);
    if (!ok) {
        const QString why = p->errorString();
        closeIncoming();
        throw Error(ErrorKind::file, QStringLiteral("Failed to start MCP server %1: %2").arg(command_, why), QStringLiteral("process_start"));
    }
    pid_ = p->processId();
    Q_UNUSED(errorConn);
}

void McpStdioTransport::onStdout(const QByteArray& bytes)
{
    if (!process_ || !output_)
        return;
    // Without bytes this is a request to drain: what the pipe still holds comes back through the
    // handler set in start(), which calls this method again with bytes.
    if (bytes.isEmpty()) {
        output_->drain();
        return;
    }
    for (Line& line : takeLines(stdoutPending_, bytes))
        onStdoutLine(std::move(line));
    // A line may never end: its call learns now, not when (if ever) the server ends it.
    if (stdoutPending_.oversized && !std::exchange(stdoutPending_.refused, true))
        refuseLine();
}

void McpStdioTransport::refuseLine()
{
    log_(QStringLiteral("[mcp/stdio] ") + mcpMessageTooLargeText(QStringLiteral("a line"), serverName()));
    refuseMessage(QStringLiteral("a line"));
}

void McpStdioTransport::onStdoutLine(Line pieces)
{
    // A line of megabytes is trimmed, checked and parsed on a worker, all of it; the small ones
    // here and at once. What the line turned out to be comes back with its JSON.
    struct Read {
        QByteArray line;
        bool validUtf8 = true;
    };
    if (pieces.oversized) {
        if (!pieces.refused)
            refuseLine();
        return;
    }
    // A short line that cannot be JSON holds no message: it goes to the log as it is, without
    // the parse's round, so a server printing lines by the million costs little per line. One
    // that may be JSON without an object (a number, an array) is read, and kept from the log.
    if (pieces.size < kShortLineBytes) {
        const QByteArray line = pieces.joined().trimmed();
        if (line.isEmpty())
            return;
        // These characters can begin a JSON value other than an object. A '{' anywhere also sends
        // the line to the parser, since an object may follow other text: "log: {...}" is parsed,
        // "words" is logged here, and "42" is parsed and then dropped.
        if (!line.contains('{') && !QByteArrayView("[\"-0123456789tfn").contains(line.front())) {
            if (QByteArrayView(line).isValidUtf8())
                logServerLine(QStringLiteral("[mcp/stdio/stdout-non-json] "), line);
            else if (mayLogServerLine(0))
                log_(QStringLiteral("[mcp/stdio] dropped a line that is not valid UTF-8 (%1 bytes)").arg(line.size()));
            return;
        }
    }
    // Shared by the two lambdas below: the first fills it while reading the line, the second uses
    // it to decide what to log.
    auto read = std::make_shared<Read>();
    // Copied out first because pieces is moved into a lambda in the same call, and the order in
    // which arguments are evaluated is not fixed.
    const qsizetype size = pieces.size;
    deliverParsedBy(
        size, QStringLiteral("a line"),
        [pieces = std::move(pieces), read]() -> std::optional<Json> {
            read->line = pieces.joined().trimmed();
            if (read->line.isEmpty())
                return std::nullopt;
            read->validUtf8 = QByteArrayView(read->line).isValidUtf8();
            if (!read->validUtf8)
                return std::nullopt;
            std::optional<Json> value = parseMcpJson(read->line);
            // A bare null counts as no message, like a failed parse. Either way the line gets a
            // second chance through the first complete object inside it, which rescues a message
            // printed after log text.
            if (!value || value->is_null()) {
                value.reset();
                if (auto object = extractJsonObject(QString::fromUtf8(read->line)))
                    value = parseMcpJson(object->toUtf8());
            }
            return value;
        },
        [this, read](std::optional<Json> value) {
            if (read->line.isEmpty())
                return;
            // A malformed line is reported and dropped; the lines after it and the calls in
            // flight still count.
            if (!read->validUtf8) {
                if (mayLogServerLine(0))
                    log_(QStringLiteral("[mcp/stdio] dropped a line that is not valid UTF-8 (%1 bytes)").arg(read->line.size()));
                return;
            }
            if (!value || value->is_null()) {
                logServerLine(QStringLiteral("[mcp/stdio/stdout-non-json] "), read->line);
                return;
            }
            // An array is taken as a batch: [{"c":1},{"d":2},3] delivers two messages in order and
            // skips the 3.
            if (value->is_object()) {
                deliver(std::move(*value));
            } else if (value->is_array()) {
                for (auto& element : *value)
                    if (element.is_object())
                        deliver(std::move(element));
            }
        });
}

// With flush, the pipe is drained first, which re-enters this method with flush false. A last line
// without a newline is then taken out of stderrPending_ and logged as if it had ended.
void McpStdioTransport::onStderr(bool flush, const QByteArray& bytes)
{
    if (!process_ || !output_)
        return;
    if (flush)
        output_->drain();
    QList<Line> lines = takeLines(stderrPending_, bytes);
    if (flush && (stderrPending_.size > 0 || stderrPending_.oversized))
        lines << std::exchange(stderrPending_, Line());
    for (const Line& line : lines)
        if (line.oversized)
            log_(QStringLiteral("[mcp/stdio/stderr] ") + mcpMessageTooLargeText(QStringLiteral("a line"), serverName()));
        else if (line.size > 0)
            logServerLine(QStringLiteral("[mcp/stdio/stderr] "), line.joined());
}

namespace {
// What a server's stray lines may fill of the log each second. Each logged line is masked and
// written on the loop; a server writing "x\n" for ever held it nineteen seconds of twenty.
constexpr int kLoggedLinesPerSecond = 50;
constexpr qint64 kLoggedBytesPerSecond = 64 * 1024;
} // namespace

// Counts lines and bytes over a window of at least one second, which begins anew with the first
// line after it has run out. A call with 0 bytes, as for the notices of invalid UTF-8, uses up a
// line but no bytes.
bool McpStdioTransport::mayLogServerLine(qsizetype bytes)
{
    if (!lineWindow_.isValid() || lineWindow_.elapsed() >= 1000) {
        logUnshownLines();
        lineWindow_.start();
        linesInWindow_ = 0;
        bytesInWindow_ = 0;
    }
    // Tested before the new line is added, so the 50th line still passes and the 51st does not,
    // while a line that starts below the byte limit may carry the total past it.
    if (linesInWindow_ >= kLoggedLinesPerSecond || bytesInWindow_ >= kLoggedBytesPerSecond) {
        ++unshownLines_;
        // Only the first withheld line arms the timer, for the rest of the window: 300 ms into it,
        // the summary comes after 700. The cap at 999 keeps the delay at 1 ms or more.
        if (!std::exchange(unshownReportDue_, true))
            QTimer::singleShot(1000 - std::min<qint64>(lineWindow_.elapsed(), 999), this, [this] { logUnshownLines(); });
        return false;
    }
    ++linesInWindow_;
    bytesInWindow_ += bytes;
    return true;
}

void McpStdioTransport::logServerLine(const QString& prefix, const QByteArray& line)
{
    if (mayLogServerLine(line.size()))
        log_(prefix + loggedExcerpt(line));
}

// Reached from the timer, from the next window and from the exit. Whichever comes first takes the
// count, and the others find zero and log nothing.
void McpStdioTransport::logUnshownLines()
{
    unshownReportDue_ = false;
    if (const qint64 unshown = std::exchange(unshownLines_, 0); unshown > 0)
        log_(QStringLiteral("[mcp/stdio] %1 more lines from server \"%2\" not shown").arg(unshown).arg(serverName()));
}

void McpStdioTransport::onStdoutEnd()
{
    if (!process_ || closed_)
        return;
    // readChannelFinished fires for the channel being read; stdout is the default one.
    if (process_->readChannel() != QProcess::StandardOutput)
        return;
    // Drained first so that the pending line is whole, then handed on although no newline ended
    // it. An empty rest is skipped by onStdoutLine().
    onStdout();
    onStdoutLine(std::exchange(stdoutPending_, Line()));
    closeIncoming();
}

// exited_ is completed even when the transport is closed, because close() is waiting for it.
// Otherwise both pipes are drained before incoming is closed, so that a reply or complaint written
// just before the exit still gets through.
void McpStdioTransport::onExited()
{
    logUnshownLines();
    exited_.complete();
    settleFlushWaiters(std::make_exception_ptr(Error(ErrorKind::file, QStringLiteral("the MCP server exited"))));
    if (closed_)
        return;
    onStdout();
    onStderr(true);
    closeIncoming();
}

void McpStdioTransport::settleFlushWaiters(std::exception_ptr error)
{
    // Moved out before a waiter is completed, since a sender that resumes may write again and add
    // a new waiter to flushWaiters_.
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& w : waiters) {
        if (error)
            w.completeError(error);
        else
            w.complete();
    }
}

Task<void> McpStdioTransport::sendMessage(const Json&, QByteArray bytes)
{
    if (closed_)
        throw StateError(QStringLiteral("McpStdioTransport is closed"));
    if (!started_)
        throw StateError(QStringLiteral("McpStdioTransport.start() was not called"));
    if (!process_ || !process_->isWritable())
        throw StateError(QStringLiteral("stdio is not connected"));
    bytes += '\n';
    if (process_->state() != QProcess::Running || process_->write(bytes) != bytes.size())
        throw Error(ErrorKind::file, QStringLiteral("writing to the MCP server failed: its standard input is closed"));
    if (process_->bytesToWrite() == 0)
        co_return;
    Completer<void> flushed;
    // Waiters are settled together once nothing is left to write, so a sender also waits for bytes
    // queued after its own.
    flushWaiters_.push_back(flushed);
    co_await flushed.future();
}

// Braces count only outside strings, and an escaped quote does not end a string. In x {"a":"}"} y
// the first closing brace is passed over and the second brings the depth from 1 to 0, giving
// {"a":"}"}. An object that never closes gives nullopt, and the text is not checked for being
// valid JSON.
std::optional<QString> McpStdioTransport::extractJsonObject(const QString& line)
{
    const qsizetype start = line.indexOf(QLatin1Char('{'));
    if (start < 0)
        return std::nullopt;
    bool inString = false;
    bool escape = false;
    int depth = 0;
    for (qsizetype i = start; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (inString) {
            if (escape)
                escape = false;
            else if (c == QLatin1Char('\\'))
                escape = true;
            else if (c == QLatin1Char('"'))
                inString = false;
            continue;
        }
        if (c == QLatin1Char('"'))
            inString = true;
        else if (c == QLatin1Char('{'))
            ++depth;
        else if (c == QLatin1Char('}') && --depth == 0)
            return line.mid(start, i - start + 1);
    }
    return std::nullopt;
}

Task<bool> McpStdioTransport::exitedWithin(int ms)
{
    if (!process_ || exited_.isCompleted())
        co_return true;
    auto waitForExit = [exited = exited_.future()]() -> Task<void> { co_await exited; };
    const bool done = co_await withTimeout(std::move(waitForExit), ms);
    co_return done;
}

// Stops the server in steps: its input is closed and SIGINT sent, SIGTERM follows if it has not
// exited after 100 ms, and after at most 400 ms more endProcessTree() deals with what remains.
// closed_ is set before the first wait, so a second call returns at once and new sends are refused
// meanwhile.
Task<void> McpStdioTransport::close()
{
    if (closed_)
        co_return;
    closed_ = true;
    for (const auto& c : readers_)
        QObject::disconnect(c);
    readers_.clear();
    output_.reset();
    settleFlushWaiters(std::make_exception_ptr(StateError(QStringLiteral("McpStdioTransport is closed"))));
    if (process_ && pid_ > 0) {
        // Noted before the first signal, while the server still runs and its children can be
        // traced to it.
        co_await noteProcessTree(pid_);
        process_->closeWriteChannel();
        signalGroup(SIGINT);
        if (!co_await exitedWithin(100)) {
            signalGroup(SIGTERM);
            co_await exitedWithin(400);
        }
        // The server and what it left running, in its group or out of it.
        co_await endProcessTree(pid_, std::chrono::milliseconds(0));
    }
    closeIncoming();
}

} // namespace tallisk
