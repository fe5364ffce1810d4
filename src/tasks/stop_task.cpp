/*
 * Stops a task by looking up the function for its type in a process-wide table and awaiting it.
 * stopTask checks that the task exists, is running and has a killer, in that order, and throws for
 * the first check that fails. The table starts empty, so a type's killer must be registered before
 * its tasks can be stopped.
 */
#include "tasks/stop_task.h"

#include "tasks/task_registry.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {
QHash<int, TaskKiller>& killers()
{
    static QHash<int, TaskKiller> table;
    return table;
}
} // namespace

// The base class is initialised before the members, so message is still whole when what() is
// composed and is moved from only afterwards.
StopTaskError::StopTaskError(StopTaskErrorCode code, QString message)
    : std::runtime_error(QString(QStringLiteral("StopTaskError(") + codeName(code) + QStringLiteral("): ") + message).toStdString()), code(code),
      message(std::move(message))
{
}

QString StopTaskError::codeName(StopTaskErrorCode code)
{
    switch (code) {
    case StopTaskErrorCode::notFound: return QStringLiteral("notFound");
    case StopTaskErrorCode::notRunning: return QStringLiteral("notRunning");
    case StopTaskErrorCode::unsupportedType: return QStringLiteral("unsupportedType");
    }
    return {};
}

// A later registration for the same type replaces the earlier one.
void registerTaskKiller(TaskType type, TaskKiller killer)
{
    killers().insert(int(type), std::move(killer));
}

Task<void> stopTask(QString taskId, TaskRegistry* registry)
{
    // A null registry ends as notFound, like an unknown id.
    const auto task = registry ? registry->get(taskId) : nullptr;
    if (!task)
        throw StopTaskError(StopTaskErrorCode::notFound, QStringLiteral("Task not found: ") + taskId);
    if (task->status != TaskStatus::running)
        throw StopTaskError(StopTaskErrorCode::notRunning, QStringLiteral("Task %1 is not running (status=%2)")
                                                               .arg(taskId, taskStatusName(task->status)));
    // A copy, so the function outlives the co_await even if its type is registered anew meanwhile.
    const TaskKiller killer = killers().value(int(task->type));
    if (!killer)
        throw StopTaskError(StopTaskErrorCode::unsupportedType,
                            QStringLiteral("No killer registered for task type ") + taskTypeWireName(task->type));
    co_await killer(taskId, registry);
}

namespace {
Task<void> markKilled(QString taskId, TaskRegistry* registry)
{
    registry->updateTaskState<TaskStateBase>(taskId, [](TaskStateBase& t) {
        // A task that has already ended keeps its first status and end time.
        if (isTerminalTaskStatus(t.status))
            return;
        t.status = TaskStatus::killed;
        t.endTime = QDateTime::currentDateTime();
    });
    co_return;
}

// The task goes on running, and stopTask still returns without an error.
Task<void> leaveAlone(QString taskId, TaskRegistry* registry)
{
    (void)registry->get(taskId);
    co_return;
}
} // namespace

void ensureRemoteAgentKillerRegistered()
{
    // The static's initialiser runs once per process; the comma expression gives the void call a
    // value to store.
    static const bool once = (registerTaskKiller(TaskType::remoteAgent, markKilled), true);
    (void)once;
}

void ensureInProcessTeammateKillerRegistered()
{
    static const bool once = (registerTaskKiller(TaskType::inProcessTeammate, markKilled), true);
    (void)once;
}

void ensureMonitorMcpKillerRegistered()
{
    static const bool once = (registerTaskKiller(TaskType::monitorMcp, markKilled), true);
    (void)once;
}

void ensureLocalWorkflowKillerRegistered()
{
    static const bool once = (registerTaskKiller(TaskType::localWorkflow, leaveAlone), true);
    (void)once;
}

} // namespace tallisk
