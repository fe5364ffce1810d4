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

void registerTaskKiller(TaskType type, TaskKiller killer)
{
    killers().insert(int(type), std::move(killer));
}

Task<void> stopTask(QString taskId, TaskRegistry* registry)
{
    const auto task = registry ? registry->get(taskId) : nullptr;
    if (!task)
        throw StopTaskError(StopTaskErrorCode::notFound, QStringLiteral("Task not found: ") + taskId);
    if (task->status != TaskStatus::running)
        throw StopTaskError(StopTaskErrorCode::notRunning, QStringLiteral("Task %1 is not running (status=%2)")
                                                               .arg(taskId, taskStatusName(task->status)));
    const TaskKiller killer = killers().value(int(task->type));
    if (!killer)
        throw StopTaskError(StopTaskErrorCode::unsupportedType,
                            QStringLiteral("No killer registered for task type ") + taskTypeWireName(task->type));
    co_await killer(taskId, registry);
}

} // namespace tallisk
