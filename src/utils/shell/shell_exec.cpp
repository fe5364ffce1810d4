/*
 * Runs programs and shell commands as child processes without blocking the thread. execShell has
 * the provider wrap the command, creates the output file, starts the shell and suspends on a
 * shared state that exit, time-out, abort or a background request wakes; the first of these
 * decides the result. Runs with an id are kept in a process-wide list, through which background
 * requests reach the waiting coroutine. Output then comes back through files read with byte
 * limits, and a run in the background hands over its process and files. The list has no lock, so
 * calls belong on one thread.
 */
#include "utils/shell/shell_exec.h"
#include "utils/shell/owned_process.h"

#include "platform/private_temp_folder.h"
#include "utils/async/completer.h"
#include "utils/async/shared_task.h"
#include "utils/async/timeout.h"
#include "utils/shell/bounded_output_file.h"
#include "utils/shell/child_output.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_provider.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QStringDecoder>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <qcoro/qcoroprocess.h>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/types.h>
#include <unistd.h>
#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#else
#include <io.h>
#endif

namespace tallisk {

namespace {

// Links a run's id to the coroutine that waits for it. A request counts once: requested is set
// before the callback, so a repeated or nested request does nothing.
struct ForegroundRun {
    QString runId;
    bool requested = false;
    std::function<void()> onRequest;

    void requestBackground()
    {
        if (requested)
            return;
        requested = true;
        if (onRequest)
            onRequest();
    }
};

// Registration order matters to requestAllShellBackgrounds.
QList<std::shared_ptr<ForegroundRun>>& foregroundRuns()
{
    static QList<std::shared_ptr<ForegroundRun>> runs;
    return runs;
}

void registerRun(const std::shared_ptr<ForegroundRun>& run)
{
    auto& runs = foregroundRuns();
    // An id is held at most once; registering it again replaces the earlier run and moves it to
    // the end.
    runs.removeIf([&](const auto& r) { return r->runId == run->runId; });
    runs.append(run);
}

void unregisterRun(const QString& runId)
{
    foregroundRuns().removeIf([&](const auto& r) { return r->runId == runId; });
}

// Takes the run out of the registry however the wait ends, a destroyed caller included.
struct RunRegistration {
    // Destroying a suspended coroutine destroys its locals, so this guard also covers a caller
    // that goes away during the wait. An empty pointer makes it do nothing.
    std::shared_ptr<ForegroundRun> run;
    ~RunRegistration()
    {
        if (run)
            unregisterRun(run->runId);
    }
};

void emitFileProgress(const QString& outputFile, const QElapsedTimer& waitStart,
                      const std::function<void(const ShellProgress&)>& onProgress)
{
    const QFileInfo info(outputFile);
    if (!info.exists())
        return;
    const std::optional<QString> tail = readFileTail(outputFile);
    if (!tail)
        return;
    QStringList lines = tail->split(QLatin1Char('\n'));
    // Counts the lines of the tail that was read, not of the whole file. With 80 lines in the
    // tail, the last 50 are passed on along with the count 80.
    const int count = int(lines.size());
    if (lines.size() > 50)
        lines = lines.mid(lines.size() - 50);
    try {
        onProgress(ShellProgress{lines.join(QLatin1Char('\n')), int(waitStart.elapsed() / 1000), count, info.size()});
    } catch (...) {
        // A failing footer never stops the command.
    }
}

// The part of bytes that ends on a whole UTF-8 character.
qsizetype utf8WholeLength(const QByteArray& bytes)
{
    // Steps back over continuation bytes to the lead byte and compares the length it announces
    // with the bytes present. For "a" E2 82, back is 1 and E2 needs 3 bytes but has 2, so the
    // result is 1. With AC added, the character is complete and the result is 4.
    qsizetype end = bytes.size();
    qsizetype back = 0;
    // A UTF-8 character has at most three continuation bytes, and the second condition stops at
    // the start of the array.
    while (back < 3 && end - back > 0 && (uchar(bytes[end - back - 1]) & 0xC0) == 0x80)
        ++back;
    if (end - back > 0) {
        const uchar lead = uchar(bytes[end - back - 1]);
        int need = 1;
        if ((lead & 0xE0) == 0xC0)
            need = 2;
        else if ((lead & 0xF0) == 0xE0)
            need = 3;
        else if ((lead & 0xF8) == 0xF0)
            need = 4;
        if (need > back + 1)
            return end - back - 1;
    }
    return end;
}


} // namespace

QString shellOutputTarget(const QString& outputFile)
{
#ifdef Q_OS_UNIX
    // The shell writes into our pipe and we keep the file, so it can stop growing at its cap.
    Q_UNUSED(outputFile);
    return QStringLiteral("/dev/stdout");
#else
    return outputFile;
#endif
}

ChildOutput& attachOutputFile(QProcess& process, int fd, qint64 capBytes)
{
    // Owned by the process, which a run sent to the background keeps.
    auto* output = new ChildOutput(process, 1 << 20, 4 * kShellStderrCapUnits);
    output->setParent(&process);
#ifdef Q_OS_UNIX
    pumpOutputToFile(*output, fd, capBytes);
#else
    // Here the shell writes to the file by its path, so our descriptor is closed and the cap is
    // not applied while the command runs.
    Q_UNUSED(capBytes);
    ::_close(fd);
#endif
    return *output;
}

QString uniqueTempFilePath(const QString& prefix)
{
    // Id128 gives 32 hex digits without braces or dashes. This only makes a name; creating the
    // file is left to the caller.
    const QString id = QUuid::createUuid().toString(QUuid::Id128);
    return QDir(privateTemporaryFolder()).filePath(prefix + id);
}

std::optional<CappedText> readFileCapped(const QString& path, qint64 capBytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = f.size();
    QByteArray bytes = f.read(capBytes);
    // Tells a failed read from an empty file, which gives empty text with nothing omitted.
    if (bytes.isNull() && size > 0)
        return std::nullopt;
    qint64 omitted = 0;
    // The cut is moved back to a whole character only when bytes were left out. With a cap of 10,
    // a size of 25 and a two-byte character starting at the tenth byte, 9 bytes are kept and 16
    // reported as omitted.
    if (size > bytes.size()) {
        const qsizetype whole = utf8WholeLength(bytes);
        omitted = size - whole;
        bytes.truncate(whole);
    }
    return CappedText{QString::fromUtf8(bytes), omitted};
}

std::optional<QString> readFileTail(const QString& path, qint64 tailBytes)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = f.size();
    // Starts at a byte count and not at a line, so the first line of the tail may be partial. A
    // shorter file is read from its beginning.
    if (size > tailBytes && !f.seek(size - tailBytes))
        return std::nullopt;
    return QString::fromUtf8(f.read(tailBytes));
}

std::shared_ptr<QProcess> makeShellProcess(const QString& shellPath, const QStringList& args, const QString& cwd)
{
    // Dropped while it runs (its owner went away): its tree is ended and the object let go once
    // it has ended, never blocking in QProcess's destructor.
    std::shared_ptr<QProcess> process = OwnedProcess::createShared();
    process->setProgram(shellPath);
    process->setArguments(args);
    process->setWorkingDirectory(cwd);
    process->setProcessEnvironment(buildProcessEnvironment().toProcessEnvironment());
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    // Must come before the start: the process group is what later lets the whole tree be ended and
    // not just the shell.
    startInOwnProcessGroup(*process);
    return process;
}

Task<bool> startProcess(QProcess& process)
{
    // Shared with the two slots, so that it lasts as long as either of them may still use it.
    auto started = std::make_shared<Completer<bool>>();
    const QMetaObject::Connection ok = QObject::connect(&process, &QProcess::started, &process, [started] { started->complete(true); });
    const QMetaObject::Connection failed = QObject::connect(&process, &QProcess::errorOccurred, &process,
                                                            [started](QProcess::ProcessError e) {
                                                                // Other errors, such as a crash, concern a process
                                                                // that did start, so they must not answer this
                                                                // question.
                                                                if (e == QProcess::FailedToStart)
                                                                    started->complete(false);
                                                            });
    process.start();
    if (process.state() == QProcess::Running)
        started->complete(true);
    // Waits for whichever signal comes, so a failed start gives false and does not leave the
    // caller suspended.
    const bool result = co_await started->future();
    QObject::disconnect(ok);
    QObject::disconnect(failed);
    co_return result;
}

Task<ProcessWait> runProcessToEnd(QProcess& process, int timeoutMs, std::optional<QByteArray> input)
{
    // A tree of its own, so that what the program started ends with it, on a time-out too.
    startInOwnProcessGroup(process);
    const bool started = co_await startProcess(process);
    if (!started)
        co_return ProcessWait::failedToStart;
    if (input) {
        process.write(*input);
        // Closing the channel gives the program its end of input; one that reads to the end would
        // otherwise wait until the time-out.
        process.closeWriteChannel();
    }
    // Read while the process is known, because processId() gives 0 once it has ended and the tree
    // could no longer be addressed.
    const qint64 pid = process.processId();
    auto proc = qCoro(process);
    // A short program may have ended already. Waiting on it would report false, and it would be
    // taken for a time-out.
    const bool finished = process.state() == QProcess::NotRunning || co_await proc.waitForFinished(timeoutMs);
    // Done after a normal end too, since the program may have left children running.
    co_await endProcessTree(pid);
    if (finished)
        co_return ProcessWait::finished;
    // Gives the ended process up to a second to be collected, so that the caller does not let go
    // of one still running.
    co_await proc.waitForFinished(1000);
    co_return ProcessWait::timedOut;
}

Task<void> killProcessTree(qint64 pid)
{
    co_await endProcessTree(pid);
}

// Throws when the output file cannot be created or the shell cannot start; the other ends are
// reported in the result. A time-out or abort ends the process tree, whereas a background request
// leaves it running and passes on the process.
Task<ShellExecResult> execShell(std::shared_ptr<ShellProvider> provider, QString command, QString cwd,
                                std::optional<AbortSignal> signal, std::chrono::milliseconds timeout,
                                ExecShellOptions options)
{
    const QString cwdFile = uniqueTempFilePath(QStringLiteral("qv_cwd_"));
    const QString outputFile = uniqueTempFilePath(QStringLiteral("qv_out_"));
    // The file exists from the start, so a run moved to the background before it wrote still
    // hands over a file to follow.
    const QString wrapped = co_await provider->buildExecCommand(command, shellOutputTarget(outputFile), cwdFile);
    const QStringList args = provider->getSpawnArgs(wrapped);
    QString createError;
    const int outputFd = createPrivateFile(outputFile, &createError);
    // Checked before a process exists, so this failure leaves nothing to stop.
    if (outputFd < 0)
        throw std::runtime_error(createError.toStdString());
    std::shared_ptr<QProcess> process = makeShellProcess(provider->shellPath(), args, cwd);
    ChildOutput* output = &attachOutputFile(*process, outputFd, options.outputCapBytes);

    enum class Wake { none, exited, timedOut, interrupted, backgrounded };
    // Lives in a shared pointer because the process's slots hold it as well, and a run in the
    // background goes on firing them after this coroutine has returned.
    struct State {
        Wake wake = Wake::none;
        Completer<void> woke;
        Completer<void> stderrDone;
        QString stderrBuffer;
        QStringDecoder decoder{QStringDecoder::Utf8};
        QString startError;
        bool stderrOpen = true;
    };
    auto state = std::make_shared<State>();
    // The first cause wins. If the time-out fires and the process then exits from being killed,
    // the run still counts as timed out.
    auto wakeWith = [state](Wake w) {
        if (state->wake != Wake::none)
            return;
        state->wake = w;
        state->woke.complete();
    };

    // A chunk can hold everything the shell wrote (a late read on a busy machine): the cap cuts
    // inside it, never splitting a surrogate pair.
    auto keepStderr = [state](const QByteArray& chunk) {
        // The decoder keeps the start of a character that a chunk cuts off and joins it to the
        // next chunk. Decoding each chunk alone would damage such characters.
        const QString text = state->decoder.decode(chunk);
        qsizetype room = kShellStderrCapUnits - state->stderrBuffer.size();
        if (room <= 0)
            return;
        // With room for 5 units and a high surrogate as the fifth, 4 are kept, so the text does
        // not end in half a pair.
        if (room < text.size() && text.at(room - 1).isHighSurrogate())
            --room;
        state->stderrBuffer += QStringView(text).first(std::min(room, text.size()));
    };
    QProcess* p = process.get();
    output->onStandardError([state, keepStderr](const QByteArray& chunk) {
        // Once the result is made, further error output is dropped, so a background run does not
        // fill a buffer that has no reader.
        if (state->stderrOpen)
            keepStderr(chunk);
    });
    QObject::connect(p, &QProcess::finished, p, [state, wakeWith] {
        // Completed before the wake, so a run that simply exited does not wait for it later.
        state->stderrDone.complete();
        wakeWith(Wake::exited);
    });
    QObject::connect(p, &QProcess::errorOccurred, p, [p, state](QProcess::ProcessError error) {
        // A process that crashes also emits finished, and that slot handles it.
        if (error != QProcess::FailedToStart)
            return;
        // wake stays none here; the error text alone tells the code after the wait that the start
        // failed.
        state->startError = p->errorString();
        state->stderrDone.complete();
        state->woke.complete();
    });

    p->start();
    // A start can fail inside start() itself, and then there is no process to refresh after.
    if (!state->woke.isCompleted())
        refreshWorkEnvironmentAfterProcess(p);
    // Kept now, because the id is gone from the QProcess after it exits, while the result and the
    // tree kill still need it.
    const qint64 pid = p->processId();

    std::shared_ptr<ForegroundRun> run;
    if (options.runId) {
        run = std::make_shared<ForegroundRun>();
        run->runId = *options.runId;
        run->onRequest = [wakeWith] { wakeWith(Wake::backgrounded); };
        registerRun(run);
    }
    // From here on, an early return, an exception or a destroyed coroutine takes the run out of
    // the list.
    RunRegistration registration{run};

    QElapsedTimer waitStart;
    waitStart.start();
    QTimer progressTimer;
    if (options.onProgress) {
        // The elapsed timer is captured by copy, so it has to be started first for the copy to
        // measure from the same moment.
        QObject::connect(&progressTimer, &QTimer::timeout, &progressTimer,
                         [outputFile, waitStart, onProgress = options.onProgress] { emitFileProgress(outputFile, waitStart, onProgress); });
        progressTimer.start(100);
    }
    // Both timers are locals of the coroutine, so they end with it and cannot fire after it is
    // destroyed.
    QTimer timeoutTimer;
    timeoutTimer.setSingleShot(true);
    QObject::connect(&timeoutTimer, &QTimer::timeout, &timeoutTimer, [wakeWith] { wakeWith(Wake::timedOut); });
    timeoutTimer.start(timeout);
    AbortListenerId listener = 0;
    if (signal)
        listener = signal->addAbortListener([wakeWith] { wakeWith(Wake::interrupted); });

    const SharedFuture<void> woke = state->woke.future();
    // Everything after this line depends on what woke it. The timers and the listener are removed
    // first, so that they do not act on a settled run.
    co_await woke;
    timeoutTimer.stop();
    progressTimer.stop();
    if (signal && listener)
        signal->removeAbortListener(listener);

    if (!state->startError.isEmpty()) {
        // The shell did not run, so the empty output file has no use and goes before the exception
        // leaves.
        QFile::remove(outputFile);
        throw std::runtime_error(state->startError.toStdString());
    }

    ShellExecResult result;
    result.pid = pid;
    // The files are handed over, not deleted: the process still writes to them. Returning here
    // also skips the kill and the wait for error output.
    if (state->wake == Wake::backgrounded) {
        state->stderrOpen = false;
        result.backgrounded = true;
        result.process = process;
        result.outputFile = outputFile;
        result.cwdFile = cwdFile;
        co_return result;
    }
    // Unregistered ahead of the waits below; otherwise a background request could find the run and
    // be told yes although its outcome is settled. The guard is emptied because its work is done
    // here.
    registration.run.reset();
    if (run)
        unregisterRun(run->runId);
    result.timedOut = state->wake == Wake::timedOut;
    result.interrupted = state->wake == Wake::interrupted;
    // An exit code counts only when the process ended by itself. Time-out, abort and crash all
    // give -1, and the flags tell the first two apart.
    result.exitCode = state->wake == Wake::exited ? p->exitCode() : -1;
    if (state->wake == Wake::exited && p->exitStatus() == QProcess::CrashExit)
        result.exitCode = -1;
    if (result.timedOut || result.interrupted)
        co_await killProcessTree(pid);

    {
        // After a kill, finished may still be on its way with the last error output. The wait is
        // limited to two seconds, so a process that does not end cannot hold up the result.
        const SharedFuture<void> stderrDone = state->stderrDone.future();
        auto waitStderr = [stderrDone] { return awaitShared(stderrDone); };
        co_await withTimeout(waitStderr, 2000);
    }
    state->stderrOpen = false;
    result.stderrText = state->stderrBuffer.trimmed();

    if (QFileInfo::exists(outputFile)) {
        if (const std::optional<CappedText> out = readFileCapped(outputFile, kShellOutputReadCapBytes)) {
            result.stdoutText = out->text;
            result.stdoutOmittedBytes = out->omittedBytes;
            // Deleted only after a successful read, so output that could not be read stays on
            // disk.
            QFile::remove(outputFile);
        }
    }
    if (QFileInfo::exists(cwdFile)) {
        QFile f(cwdFile);
        if (f.open(QIODevice::ReadOnly)) {
            QString text = QString::fromUtf8(f.read(64 * 1024)).trimmed();
            // A byte order mark left at the start would become part of the folder name. It is
            // removed and the rest trimmed again.
            if (text.startsWith(QChar(0xFEFF)))
                text = text.mid(1).trimmed();
            f.close();
            QFile::remove(cwdFile);
            // An empty file tells nothing about the folder, so finalCwd is left unset.
            if (!text.isEmpty())
                result.finalCwd = text;
        }
    }
    co_return result;
}

bool requestShellBackground(const QString& runId)
{
    for (const auto& run : foregroundRuns()) {
        if (run->runId == runId) {
            run->requestBackground();
            // True means that the run was found, not that this call moved it: a second request for
            // the same id gives true as well.
            return true;
        }
    }
    return false;
}

QStringList requestAllShellBackgrounds()
{
    // Works on a copy, because a woken run takes itself out of the list, which would disturb a
    // loop over the original. The copied pointers also keep each run alive until its id is read.
    const auto snapshot = foregroundRuns();
    QStringList ids;
    for (const auto& run : snapshot) {
        run->requestBackground();
        ids << run->runId;
    }
    return ids;
}

} // namespace tallisk
