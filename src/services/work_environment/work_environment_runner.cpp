/*
 * Finds the work environment's programs, runs them as child processes and ends them, with the
 * processes they started, on a time-out or a cancel. A run waits for the program to end, then for
 * its process tree to settle, and only then judges the result. Time-out and cancel both kill
 * through one shared termination, which the run awaits before it returns. A cancel sets a flag
 * first, so the work unwinds with WeDeploymentCancelled at its next check. Detached tasks hold a
 * weak reference to learn whether the manager still exists.
 */
#include "services/work_environment/work_environment_manager.h"
#include "utils/shell/owned_process.h"

#include "services/work_environment/work_environment_parts.h"
#include "utils/async/future.h"
#include "utils/async/shared_task.h"
#include "utils/error.h"
#include "utils/shell/child_output.h"
#include "utils/shell/shell_exec.h"
#include "utils/i18n/i18n.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>
#include <qcoro/qcoroprocess.h>

namespace tallisk {

using namespace work_environment_parts;

namespace {

QString weFileNameOf(const QString& path)
{
    QString p = path;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return p.mid(p.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

// ---- process runner

QString WorkEnvironmentManager::tool(const QString& name) const
{
    const PathStyle s = style_;
    const auto j = [&](QStringList names) { return path(names); };
    const QString exe = workEnvironmentExecutableName(name, s);
    QStringList candidates;
    if (s == PathStyle::windows) {
        const QString cmd = name + QStringLiteral(".cmd");
        candidates = {j(weList(QStringLiteral("tools"), QStringLiteral("bin"), exe)), j(weList(QStringLiteral("bin"), exe)),
                      j(weList(QStringLiteral("tools"), exe)), j(weList(QStringLiteral("tools"), QStringLiteral("Library"), QStringLiteral("bin"), exe))};
        if (name == QLatin1String("pwsh"))
            candidates << j(weList(QStringLiteral("tools"), QStringLiteral("powershell"), QStringLiteral("pwsh.exe")));
        candidates << j(weList(QStringLiteral("tools"), QStringLiteral("Scripts"), exe)) << j(weList(QStringLiteral("tools"), QStringLiteral("Scripts"), cmd))
                   << j(weList(QStringLiteral("tools"), cmd)) << j(weList(QStringLiteral("tools"), QStringLiteral("Library"), QStringLiteral("bin"), cmd));
    } else {
        candidates = {j(weList(QStringLiteral("tools"), QStringLiteral("bin"), exe)), j(weList(QStringLiteral("bin"), exe)), j(weList(QStringLiteral("tools"), exe))};
        if (name == QLatin1String("pwsh"))
            candidates << j(weList(QStringLiteral("tools"), QStringLiteral("powershell"), QStringLiteral("pwsh")));
    }
    // The order of the list is the priority: a file in tools/bin hides one of the same name in
    // bin. On Windows a .cmd is reached only when none of the candidates before it exists.
    for (const QString& c : candidates)
        if (QFileInfo(c).isFile())
            return c;
    throw Error(ErrorKind::file, I(QStringLiteral("The work environment lacks the command: {name}"), {{QStringLiteral("name"), name}}), QStringLiteral("missing_command"));
}

std::optional<QString> WorkEnvironmentManager::findArchiveTool() const
{
    // tool() throws for a missing name, which here just moves on to the next one; 7z wins when
    // both exist.
    for (const char* name : {"7z", "7zz"}) {
        try {
            return tool(QString::fromLatin1(name));
        } catch (const Error&) {
        }
    }
    return std::nullopt;
}

void WorkEnvironmentManager::checkCancelled() const
{
    if (cancelRequested_)
        throw WeDeploymentCancelled();
}

// A time-out and a cancel may both ask for the kill. The first call stores it in
// pendingTermination_, later ones join it, and a failure reaches those who await it.
Task<void> WorkEnvironmentManager::terminate(QProcess* process)
{
    if (!pendingTermination_) {
        QPointer<QProcess> target(process);
        const std::weak_ptr<bool> alive = alive_;
        // The lambda captures nothing and takes parameters, because a coroutine keeps its
        // parameters but not its closure. QPointer notices if the process is deleted during an
        // await.
        auto kill = [](QPointer<QProcess> p, PathStyle style) -> Task<void> {
            if (!p || p->state() == QProcess::NotRunning)
                co_return;
            Q_UNUSED(style);
            co_await killProcessTree(p->processId());
            if (p && p->state() != QProcess::NotRunning)
                co_await qCoro(p.data()).waitForFinished(30000);
        };
        auto wrapped = [](Task<void> inner, std::weak_ptr<bool> alive, WorkEnvironmentManager* self) -> Task<void> {
            std::exception_ptr failed;
            try {
                co_await std::move(inner);
            } catch (...) {
                failed = std::current_exception();
            }
            if (!alive.expired())
                self->pendingTermination_.reset();
            if (failed)
                std::rethrow_exception(failed);
        };
        pendingTermination_ = shareTask(wrapped(kill(target, style_), alive, this));
        // If the kill finished inside shareTask, its reset ran before the assignment above, and
        // the finished future would stay stored and satisfy the next kill without killing
        // anything. So it is cleared here.
        if (pendingTermination_ && pendingTermination_->isCompleted()) {
            const SharedFuture<void> done = *pendingTermination_;
            pendingTermination_.reset();
            co_await done;
            co_return;
        }
    }
    // A copy, since the member is reset when the kill ends, while this call still awaits it.
    const SharedFuture<void> pending = *pendingTermination_;
    co_await pending;
}

Task<WorkEnvironmentRunResult> WorkEnvironmentManager::run(QString executable, QStringList arguments, WorkEnvironmentRunOptions options)
{
    checkCancelled();
    const QString fileName = weFileNameOf(executable);
    EnvironmentMap environment = EnvironmentMap::system();
    environment.merge(overlay(true));
    auto process = OwnedProcess::create();
    weConfigureProcess(*process, executable, arguments, style_, environment, root_.value_or(QString()));

    WorkEnvironmentRunResult result;
    // Decoders keep the bytes of a character split between two chunks, so each channel needs its
    // own.
    QStringDecoder outDecoder(QStringDecoder::Utf8);
    QStringDecoder errDecoder(QStringDecoder::Utf8);
    Completer<void> ended;
    bool failedToStart = false;
    // An installer may talk for long: all of it is logged, the result keeps its start.
    ChildOutput output(*process, 1 << 20, 1 << 20);
    const auto take = [&](QProcess::ProcessChannel channel, QStringDecoder* decoder, QString* kept) {
        return [&, channel, decoder, kept](const QByteArray& bytes) {
            output.release(channel, bytes.size());
            const QString chunk = decoder->decode(bytes);
            // The size is tested before the chunk is added, so the kept text can pass the cap by
            // part of a chunk.
            if (kept->size() < kChildOutputDefaultCapBytes)
                *kept += chunk;
            if (options.logOutput)
                log(chunk);
        };
    };
    output.onStandardOutput(take(QProcess::StandardOutput, &outDecoder, &result.standardOutput));
    output.onStandardError(take(QProcess::StandardError, &errDecoder, &result.standardError));
    QObject::connect(process.get(), &QProcess::finished, [&] {
        if (!ended.isCompleted())
            ended.complete();
    });
    // QProcess does not emit finished() for a program that failed to start; without this handler
    // the wait below would never end.
    QObject::connect(process.get(), &QProcess::errorOccurred, [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failedToStart = true;
            if (!ended.isCompleted())
                ended.complete();
        }
    });
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, [&] {
        timedOut = true;
        spawnDetached(terminate(process.get()), "work environment installer time-out");
    });
    // One deadline covers the program and the helpers it leaves: with a limit of 3000 ms and an
    // exit after 1000, helpers have about 2000 left.
    const QDeadlineTimer deadline(options.timeoutMs);
    process->start();
    // Read at once, because processId() is 0 after the process has ended and the tree is looked up
    // by it later.
    const qint64 pid = process->processId();
    currentProcess_ = process.get();
    // A cancel that came after the check at the top found no process to kill, so it is repeated
    // now that there is one.
    if (cancelRequested_)
        cancel();
    limit.start(options.timeoutMs);
    co_await ended.future();
    limit.stop();
    // The output that came with the end of the process.
    output.drain();
    // The kill still works on this process, so it must end before the process is destroyed. Its
    // failure is dropped here because the flags decide the outcome.
    if (pendingTermination_) {
        const SharedFuture<void> pending = *pendingTermination_;
        try {
            co_await pending;
        } catch (...) {
        }
    }
    // The run is over once every process of its tree has let go of its output; a helper that
    // holds it past the limit is a time-out, one that merely lives on is ended.
    if (!failedToStart && pid > 0) {
        const ProcessTreeSettled settled = co_await settleProcessTree(pid, cancelRequested_ ? QDeadlineTimer(0) : deadline);
        if (settled.outputOpen && !cancelRequested_)
            timedOut = true;
        if (settled.leftBehind > 0)
            log(ICount(settled.leftBehind, QStringLiteral("{name} left 1 process running; it was ended"), QStringLiteral("{name} left {count} processes running; they were ended"), {{QStringLiteral("name"), fileName}}));
    }
    // The handlers refer to locals that are destroyed before the process, so no signal may reach
    // them from here on.
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    if (currentProcess_ == process.get())
        currentProcess_ = nullptr;
    // The order decides which failure is told: a time-out before a cancel, a cancel before a
    // failed start, and the exit code last.
    if (timedOut)
        throw WorkEnvironmentTimeoutError(fileName, options.timeoutMs);
    checkCancelled();
    if (failedToStart)
        throw Error(ErrorKind::file, I(QStringLiteral("Cannot start {name}: {error}"), {{QStringLiteral("name"), fileName}, {QStringLiteral("error"), process->errorString()}}),
                    QStringLiteral("start"));
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    if (!options.allowFailure && !workEnvironmentExitAccepted(fileName, result.exitCode)) {
        QString tail = result.standardError.isEmpty() ? result.standardOutput : result.standardError;
        if (tail.size() > 1200)
            tail = tail.right(1200);
        throw Error(ErrorKind::generic, I(QStringLiteral("{name} exit code {code}: {output}"), {{QStringLiteral("name"), fileName}, {QStringLiteral("code"), result.exitCode}, {QStringLiteral("output"), tail}}),
                    QStringLiteral("exit_code"));
    }
    co_return result;
}

// Starting a step is what completes the one before: active components become ready, then the
// listed ones active, so one named in both steps ends up active. After a cancel it throws before
// changing anything.
void WorkEnvironmentManager::step(const ShownText& label, double progressValue, const QStringList& active)
{
    checkCancelled();
    for (auto& [key, state] : componentStates_)
        if (state == WorkEnvironmentComponentState::active)
            state = WorkEnvironmentComponentState::ready;
    for (const QString& key : active)
        componentStates_[key] = WorkEnvironmentComponentState::active;
    status_ = label;
    progress_ = progressValue;
    log(label.translated());
}

// Returns without waiting for the kill. The flag is set before anything is closed or killed, so a
// run woken by that already sees it and ends as cancelled.
void WorkEnvironmentManager::cancel()
{
    if (!deploying_)
        return;
    cancelRequested_ = true;
    if (http_)
        http_->close();
    if (currentProcess_) {
        const std::weak_ptr<bool> alive = alive_;
        auto watch = [](Task<void> termination, std::weak_ptr<bool> alive, WorkEnvironmentManager* self) -> Task<void> {
            try {
                co_await std::move(termination);
            } catch (...) {
                if (!alive.expired())
                    self->log(I(QStringLiteral("Stopping the installer process failed: {error}"), {{QStringLiteral("error"), weFailureText(std::current_exception())}}));
            }
        };
        spawnDetached(watch(terminate(currentProcess_), alive, this), "work environment cancel");
    }
    status_ = weText(QStringLiteral("Cancelling"));
    notify();
}

void WorkEnvironmentManager::beginDeploymentForTests()
{
    deploying_ = true;
    cancelRequested_ = false;
    http_ = std::make_unique<WorkEnvironmentHttpClient>();
    rankedCache_.clear();
}

// Leaves cancelRequested_ as it is; the next begin clears it.
void WorkEnvironmentManager::endDeploymentForTests()
{
    deploying_ = false;
    http_.reset();
}

} // namespace tallisk
