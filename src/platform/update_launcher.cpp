/*
 * Runs the update launcher script as a child process, and checks on or ends the helper process by
 * its pid. runLauncher() turns process signals into a future: a finished run, a failed start and
 * the timeout settle the same Completer, and the coroutine waits on it. The helper calls go
 * through tasklist and taskkill on Windows and through POSIX signals elsewhere.
 */
#include "platform/update_launcher.h"

#include "utils/async/timeout.h"

#include "utils/async/completer.h"
#include "utils/shell/child_output.h"
#include "utils/shell/system_programs.h"

#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtCore/QRegularExpression>

#include <qcoro/qcoroprocess.h>

#ifndef Q_OS_WIN
#include <csignal>
#endif

namespace tallisk {

UpdateLauncher::~UpdateLauncher() = default;

ProcessUpdateLauncher::ProcessUpdateLauncher(QString program, QStringList leadingArguments)
    : program_(std::move(program)), leading_(std::move(leadingArguments))
{
}

Task<UpdateLauncherRun> ProcessUpdateLauncher::runLauncher(QString script, QStringList parameters, int timeoutMs)
{
    // Heap-owned: a launcher over its time is left running, and its object must outlive us.
    auto* process = new QProcess;
    // A script that reads its input gets end of file at once instead of waiting for input that
    // never comes.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setProgram(program_);
    process->setArguments(leading_ + QStringList{script} + parameters);
    Completer<UpdateLauncherRun> done;
    // The launcher answers with a line or two.
    auto* output = new ChildOutput(*process, 1 << 20, 64 << 10);
    // Parented to the process, so deleting the process frees both.
    output->setParent(process);
    // The process is the context of these connections and of the timer, so none of them fires once
    // it is deleted. The lambdas do not capture this, which lets them run after the launcher
    // object is gone.
    QObject::connect(process, &QProcess::finished, process, [process, output, done](int code, QProcess::ExitStatus status) mutable {
        // A crashed child has no meaningful exit code and is reported as -1, but still as a
        // completed run and not as an exception.
        done.complete(UpdateLauncherRun{status == QProcess::NormalExit ? code : -1, output->takeStandardOutput()});
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError e) mutable {
        // A process that failed to start never emits finished(), so this branch must settle the
        // result and free the object itself. A crash does emit finished() and is left to the
        // handler above.
        if (e != QProcess::FailedToStart)
            return;
        done.completeError(std::make_exception_ptr(
            Error(ErrorKind::generic, QStringLiteral("could not start %1").arg(process->program()), QStringLiteral("launcher_start"))));
        process->deleteLater();
    });
    // The timeout only ends the waiting. It neither kills nor deletes the process, which is freed
    // by the finished() handler when it ends by itself.
    QTimer::singleShot(timeoutMs, process, [done]() mutable {
        done.completeError(std::make_exception_ptr(TimeoutError(QStringLiteral("update launcher did not end in time"))));
    });
    process->start();
    SharedFuture<UpdateLauncherRun> result = done.future();
    UpdateLauncherRun run = co_await result;
    co_return run;
}

Task<bool> ProcessUpdateLauncher::helperActive(qint64 pid)
{
#ifdef Q_OS_WIN
    QProcess tasklist;
    ChildOutput output(tasklist, 1 << 20, 64 << 10);
    tasklist.start(windowsSystemProgram(QStringLiteral("tasklist.exe")), {QStringLiteral("/FI"), QStringLiteral("PID eq %1").arg(pid), QStringLiteral("/FO"),
                                                  QStringLiteral("CSV"), QStringLiteral("/NH")});
    const bool ended = co_await qCoro(tasklist).waitForFinished(10000);
    // A tasklist run that fails or passes 10 seconds counts as no active helper.
    if (!ended || tasklist.exitCode() != 0)
        co_return false;
    output.drain();
    co_return windowsHelperPidIsActive(QString::fromUtf8(output.standardOutput()), pid);
#else
    // Signal 0 delivers nothing; kill() then only tests whether the process exists and may be
    // signalled.
    co_return pid > 0 && ::kill(pid_t(pid), 0) == 0;
#endif
}

void ProcessUpdateLauncher::terminate(qint64 pid)
{
    // kill() would take 0 or a negative id as a process group, 0 being the caller's own group.
    if (pid <= 0)
        return;
#ifdef Q_OS_WIN
    QProcess::startDetached(windowsSystemProgram(QStringLiteral("taskkill.exe")), {QStringLiteral("/PID"), QString::number(pid), QStringLiteral("/F")});
#else
    ::kill(pid_t(pid), SIGTERM);
#endif
}

#ifndef Q_OS_WIN
std::shared_ptr<UpdateLauncher> systemUpdateLauncher()
{
    return nullptr;
}
#endif

bool windowsHelperPidIsActive(const QString& tasklistOutput, qint64 pid)
{
    // Matching from the image name on rejects a pid that now belongs to another program. The
    // quotes around the id keep 12 from matching 123.
    const QString row = QStringLiteral("\"powershell.exe\",\"%1\",").arg(pid);
    const QStringList lines = tasklistOutput.trimmed().split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString& line : lines)
        if (line.trimmed().startsWith(row, Qt::CaseInsensitive))
            return true;
    return false;
}

} // namespace tallisk
