#pragma once

#include "tasks/task.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>
#include <stdexcept>

namespace tallisk {

class TaskRegistry;

enum class StopTaskErrorCode { notFound, notRunning, unsupportedType };

class StopTaskError : public std::runtime_error {
public:
    StopTaskError(StopTaskErrorCode code, QString message);
    StopTaskErrorCode code;
    QString message;
    static QString codeName(StopTaskErrorCode code);
};

// Stops one kind of task; it must leave a task that already ended unchanged.
using TaskKiller = std::function<Task<void>(QString taskId, TaskRegistry* registry)>;
void registerTaskKiller(TaskType type, TaskKiller killer);

// Stops a running task through its type's killer, or throws StopTaskError.
Task<void> stopTask(QString taskId, TaskRegistry* registry);

// The kinds that nothing here starts: the remote agent, teammate and MCP monitor killers mark
// the task killed, the workflow killer leaves it. Each registers on its first call only.
void ensureRemoteAgentKillerRegistered();
void ensureInProcessTeammateKillerRegistered();
void ensureMonitorMcpKillerRegistered();
void ensureLocalWorkflowKillerRegistered();

} // namespace tallisk
