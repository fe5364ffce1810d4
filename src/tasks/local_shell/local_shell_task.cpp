/*
 * Runs shell commands as background tasks and tells the conversation how they end. A task begins
 * either as a freshly started process or as a running one that is taken over; both ways register
 * its record as running, then attach a stall timer and an exit watcher. The exit watcher turns the
 * exit code into a final status and sends the closing notification through the sink. A kill marks
 * the record before it touches the process. The record in the registry is the shared state: its
 * status and notified flag decide which of these paths may still act.
 */
#include "tasks/local_shell/local_shell_task.h"

#include "tasks/stop_task.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "utils/js_regexp.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/shell_provider.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QTimer>

#include "platform/private_temp_folder.h"

namespace tallisk {

namespace {
constexpr int kWatchdogIntervalMs = 5000;
// Growth is only noticed on a timer tick, so with ticks 5000 ms apart a stall is reported about
// nine ticks after the last one that saw the file grow.
constexpr qint64 kStallThresholdMs = 45000;

QString escapeXml(QString text)
{
    // The ampersand must go first. Done later, it would escape the entities made by the other
    // lines: "<" would become "&lt;" and then "&amp;lt;".
    text.replace(QLatin1Char('&'), QLatin1String("&amp;"));
    text.replace(QLatin1Char('<'), QLatin1String("&lt;"));
    text.replace(QLatin1Char('>'), QLatin1String("&gt;"));
    text.replace(QLatin1Char('"'), QLatin1String("&quot;"));
    text.replace(QLatin1Char('\''), QLatin1String("&apos;"));
    return text;
}

// Puts content in as it stands, so callers escape any free text before passing it. The two leading
// spaces are the indent inside the notification.
QString element(const char* name, const QString& content)
{
    const QString n = QLatin1String(name);
    return QStringLiteral("  <") + n + QLatin1Char('>') + content + QStringLiteral("</") + n + QLatin1Char('>');
}

// Sends the closing notification of an ended task at most once. A task that is gone, is of another
// type, still runs or is already marked notified is passed over, so callers need no checks of
// their own.
void enqueueShellNotification(TaskRegistry* registry, const QString& taskId)
{
    const auto base = registry->get(taskId);
    auto* task = dynamic_cast<LocalShellTaskState*>(base.get());
    if (!task || task->notified || !isTerminalTaskStatus(task->status))
        return;
    // The exit code is passed on only when a result was recorded. A command that never started has
    // none, and its notification then carries no exit-code element.
    const QString text = renderShellNotificationXml(
        task->id, taskTypeWireName(task->type), task->toolUseId, task->outputFile, taskStatusName(task->status),
        shellCompletionSummary(*task), task->result ? std::optional<int>(task->result->exitCode) : std::nullopt);
    if (const auto& sink = taskNotificationSink())
        sink(task->sessionId, text);
    // The flag is set even when no sink is installed, so a sink set later does not receive old
    // endings.
    registry->updateTaskState<LocalShellTaskState>(taskId, [](LocalShellTaskState& t) { t.notified = true; });
}

// Reports, once per quiet spell, a command that seems to wait for an answer on its input.
void startStallWatchdog(TaskRegistry* registry, const QString& taskId, const QString& outputFile, QTimer* timer)
{
    // What the watchdog remembers between ticks: the largest size seen, the time since that size
    // last grew, and whether this quiet spell was already reported.
    struct Watch {
        qint64 lastSize = 0;
        QElapsedTimer sinceGrowth;
        bool reported = false;
    };
    // Shared, because the handler keeps its captures by value and could not change a plain copy.
    // It lives as long as the connection does.
    auto watch = std::make_shared<Watch>();
    watch->sinceGrowth.start();
    QObject::connect(timer, &QTimer::timeout, registry, [registry, taskId, outputFile, timer, watch] {
        const auto base = registry->get(taskId);
        auto* task = dynamic_cast<LocalShellTaskState*>(base.get());
        // A tick can still come after the task has ended, for instance by a kill, so the timer
        // stops itself here as well.
        if (!task || isTerminalTaskStatus(task->status)) {
            timer->stop();
            return;
        }
        const QFileInfo info(outputFile);
        if (!info.exists())
            return;
        const qint64 size = info.size();
        // New output ends the quiet spell and clears the reported mark, so a command that asks a
        // second question later can be reported again.
        if (size > watch->lastSize) {
            watch->lastSize = size;
            watch->sinceGrowth.restart();
            watch->reported = false;
            return;
        }
        if (watch->reported || watch->sinceGrowth.elapsed() < kStallThresholdMs)
            return;
        // The file is read only after the quiet time has passed. When the tail is no prompt,
        // nothing is marked, and the next tick looks again.
        const std::optional<QString> tail = readFileTail(outputFile, 1024);
        if (!tail || !looksLikeInteractivePrompt(*tail))
            return;
        watch->reported = true;
        const QString summary = QStringLiteral("Background command \"") + task->description
            + QStringLiteral("\" appears to be waiting on an interactive prompt. Last output (truncated):\n")
            + tail->right(256);
        // This goes out with the status running and leaves the notified flag alone, so the task's
        // real ending is still announced later.
        const QString text = renderShellNotificationXml(task->id, taskTypeWireName(TaskType::localBash), std::nullopt,
                                                        outputFile, QStringLiteral("running"), summary, std::nullopt);
        if (const auto& sink = taskNotificationSink())
            sink(task->sessionId, text);
    });
    timer->start(kWatchdogIntervalMs);
}

// Runs the exit steps when the process ends: the watchdog stops, the cwd file goes, the task
// ends completed or failed (unless it already ended) and the conversation hears of it.
void watchExit(TaskRegistry* registry, const QString& taskId, const std::shared_ptr<QProcess>& process,
               const QString& cwdFile, QTimer* watchdog)
{
    // The handler may outlive both objects, so it holds guarded pointers, which turn null when
    // their object is destroyed.
    QPointer<TaskRegistry> guard(registry);
    QPointer<QTimer> watchdogGuard(watchdog);
    auto onExit = [guard, taskId, cwdFile, watchdogGuard](int code) {
        if (watchdogGuard)
            watchdogGuard->deleteLater();
        // The path may be empty, and the command may have ended without writing the file. This
        // cleanup comes before the registry check because it does not need the registry.
        if (!cwdFile.isEmpty() && QFileInfo::exists(cwdFile))
            QFile::remove(cwdFile);
        if (!guard)
            return;
        guard->updateTaskState<LocalShellTaskState>(taskId, [code](LocalShellTaskState& t) {
            // A killed task is already final here. Its status stays killed, and the call below
            // stays quiet because the kill has also set notified.
            if (isTerminalTaskStatus(t.status))
                return;
            t.result = ShellResult{code};
            t.status = code == 0 ? TaskStatus::completed : TaskStatus::failed;
            t.endTime = QDateTime::currentDateTime();
            t.process.reset();
        });
        enqueueShellNotification(guard, taskId);
    };
    QProcess* p = process.get();
    if (p->state() == QProcess::NotRunning) {
        // It ended before we could listen (a foreground run that finished as it was moved).
        const int code = p->exitStatus() == QProcess::CrashExit ? -1 : p->exitCode();
        // No finished signal will come for a process that has already ended. The zero timer runs
        // the same steps from the event loop, after the caller has returned.
        QTimer::singleShot(0, registry, [onExit, code] { onExit(code); });
        return;
    }
    QObject::connect(p, &QProcess::finished, registry, [onExit](int exitCode, QProcess::ExitStatus status) {
        // QProcess gives no valid exit code after a crash, so -1 stands in for it. Being nonzero,
        // it ends the task as failed.
        onExit(status == QProcess::CrashExit ? -1 : exitCode);
    });
}
} // namespace

LocalShellTaskState::LocalShellTaskState(QString command, QString description, QString id, QString outputFile,
                                         std::optional<QString> toolUseId)
    : TaskStateBase(std::move(description), std::move(id), std::move(outputFile), std::move(toolUseId), TaskType::localBash),
      command(std::move(command))
{
}

QString renderShellNotificationXml(const QString& taskId, const QString& taskType, const std::optional<QString>& toolUseId,
                                   const QString& outputFile, const QString& status, const QString& summary,
                                   std::optional<int> exitCode)
{
    QStringList lines{QStringLiteral("<task-notification>"), element("task-id", escapeXml(taskId)),
                      element("task-type", escapeXml(taskType))};
    // An absent id and an empty one are treated alike: the element is left out.
    if (toolUseId && !toolUseId->isEmpty())
        lines << element("tool-use-id", escapeXml(*toolUseId));
    lines << element("output-file", escapeXml(outputFile)) << element("status", escapeXml(status))
          << element("summary", escapeXml(summary));
    if (exitCode)
        lines << element("exit-code", QString::number(*exitCode));
    lines << QStringLiteral("</task-notification>");
    return lines.join(QLatin1Char('\n'));
}

// Builds plain text with the description unescaped; escaping is left to the XML rendering. A
// status that is not final yields just the quoted description without an ending.
QString shellCompletionSummary(const LocalShellTaskState& task)
{
    QString summary = QStringLiteral("Background command \"") + task.description + QLatin1Char('"');
    switch (task.status) {
    case TaskStatus::completed:
        return summary + QStringLiteral(" completed (exit code %1)").arg(task.result ? task.result->exitCode : 0);
    case TaskStatus::failed:
        // With no recorded result the code is given as -1, which is what a command that could not
        // start reports.
        return summary + QStringLiteral(" failed with exit code %1").arg(task.result ? task.result->exitCode : -1);
    case TaskStatus::killed:
        return summary + QStringLiteral(" was stopped");
    default:
        return summary;
    }
}

bool looksLikeInteractivePrompt(const QString& tail)
{
    // Compiled once, on first use. The "i" flag ignores case, so "(Y/N)" matches as well as
    // "(y/n)", and the match may lie anywhere in the tail.
    static const JsRegExp prompt =
        JsRegExp::compile(QStringLiteral("(\\(y/n\\)|\\[y/N\\]|Press any key|Continue\\?|\\(yes/no\\))"), QStringLiteral("i"));
    return prompt.matchFrom(tail, 0).has_value();
}

Task<std::shared_ptr<LocalShellTaskState>> spawnShellTask(QString command, QString cwd, QString description,
                                                          std::shared_ptr<ShellProvider> provider,
                                                          TaskRegistry* registry, QString userId, qint64 outputCapBytes)
{
    const QString id = generateTaskId(TaskType::localBash);
    const QString outputFile = co_await taskOutputPath(userId, registry->sessionId().value_or(QString()), id);
    auto state = std::make_shared<LocalShellTaskState>(command, description, id, outputFile, std::nullopt);
    state->status = TaskStatus::running;
    // Registered before the process exists, so failures in the steps below have a record to mark
    // and a notification to send.
    registry->registerTask(state);
    // The registry can be destroyed while this coroutine is suspended in the awaits below, so each
    // later use goes through the guard.
    QPointer<TaskRegistry> guard(registry);

    const QString cwdFile = QDir(privateTemporaryFolder()).filePath(QStringLiteral("qv_cwd_bg_") + id);
    const QString wrapped = co_await provider->buildExecCommand(command, shellOutputTarget(outputFile), cwdFile);
    const QStringList args = provider->getSpawnArgs(wrapped);
    QString createError;
    const int outputFd = createPrivateFile(outputFile, &createError);
    if (outputFd < 0) {
        if (guard) {
            guard->updateTaskState<LocalShellTaskState>(id, [](LocalShellTaskState& t) {
                // The task may have reached a final status during an await, and that status must
                // not be overwritten.
                if (isTerminalTaskStatus(t.status))
                    return;
                t.status = TaskStatus::failed;
                t.endTime = QDateTime::currentDateTime();
            });
            enqueueShellNotification(guard, id);
        }
        // The caller gets the exception in addition to the notification, so a failed start shows
        // in both places.
        throw std::runtime_error(createError.toStdString());
    }

    std::shared_ptr<QProcess> process = makeShellProcess(provider->shellPath(), args, cwd);
    process->setStandardErrorFile(QProcess::nullDevice());
    attachOutputFile(*process, outputFd, outputCapBytes);
    const bool started = co_await startProcess(*process);
    if (!started) {
        const QString error = process->errorString();
        if (guard) {
            guard->updateTaskState<LocalShellTaskState>(id, [](LocalShellTaskState& t) {
                if (isTerminalTaskStatus(t.status))
                    return;
                t.status = TaskStatus::failed;
                t.endTime = QDateTime::currentDateTime();
            });
            enqueueShellNotification(guard, id);
        }
        // No exit watcher was attached for this process, so the cwd file is removed here.
        QFile::remove(cwdFile);
        throw std::runtime_error(error.toStdString());
    }
    refreshWorkEnvironmentAfterProcess(process.get());
    if (!guard)
        co_return state;
    // Storing the pointer keeps the process alive after this coroutine ends, and it is where
    // killTask finds it.
    guard->updateTaskState<LocalShellTaskState>(id, [process](LocalShellTaskState& t) { t.process = process; });
    // The registry owns the timer, so it goes with the registry if the process has not ended by
    // then.
    auto* watchdog = new QTimer(guard);
    startStallWatchdog(guard, id, outputFile, watchdog);
    watchExit(guard, id, process, cwdFile, watchdog);
    co_return state;
}

// The caller's process, output file and cwd file are kept and only the id is new. The process may
// already have ended by now; watchExit handles that case.
Task<std::shared_ptr<LocalShellTaskState>> adoptShellTask(QString command, QString cwdFile, QString description,
                                                          QString outputFile, std::shared_ptr<QProcess> process,
                                                          TaskRegistry* registry, std::optional<QString> toolUseId)
{
    const QString id = generateTaskId(TaskType::localBash);
    auto state = std::make_shared<LocalShellTaskState>(command, description, id, outputFile, toolUseId);
    state->status = TaskStatus::running;
    state->process = process;
    registry->registerTask(state);
    auto* watchdog = new QTimer(registry);
    startStallWatchdog(registry, id, outputFile, watchdog);
    watchExit(registry, id, process, cwdFile, watchdog);
    co_return state;
}

Task<void> killTask(QString taskId, TaskRegistry* registry)
{
    const auto base = registry->get(taskId);
    auto* task = dynamic_cast<LocalShellTaskState*>(base.get());
    if (!task)
        co_return;
    QPointer<TaskRegistry> guard(registry);
    // Mark it first: the exit that the kill causes must find the task ended and stay quiet.
    std::shared_ptr<QProcess> process = task->process;
    registry->updateTaskState<LocalShellTaskState>(taskId, [](LocalShellTaskState& t) {
        if (isTerminalTaskStatus(t.status))
            return;
        t.status = TaskStatus::killed;
        t.endTime = QDateTime::currentDateTime();
        t.notified = true;
        t.process.reset();
    });
    // A task that ended earlier has given up its process, so killing it again changes nothing.
    if (process && process->state() != QProcess::NotRunning)
        co_await killProcessTree(process->processId());
}

void ensureLocalShellKillerRegistered()
{
    // Later calls return at once, so any code that needs the killer can call this first.
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    registerTaskKiller(TaskType::localBash, [](QString taskId, TaskRegistry* registry) { return killTask(taskId, registry); });
}

} // namespace tallisk
