#pragma once

#include "tool.h"
#include "utils/i18n/i18n.h"

#include <functional>
#include <memory>

namespace tallisk {

class TaskRegistry;
class TaskStateBase;

// What the background task tools read of a subagent's task; the subagent subsystem owns the
// state type, so it hands these fields over.
struct AgentTaskFields {
    QString prompt;
    std::optional<QString> result;
    std::optional<QString> error;
};
using AgentTaskReader = std::function<std::optional<AgentTaskFields>(const TaskStateBase& task)>;
using TaskRegistryGetter = std::function<std::shared_ptr<TaskRegistry>()>;

// The last maxBytes of a task's output file, decoded in the local code page; none when the file
// is missing, empty or unreadable.
std::optional<QString> taskOutputTail(const QString& path, qint64 maxBytes = 8192);

// "TaskOutput": a background task's output or result, optionally waiting for its end; a task
// the registry no longer holds is read from its output file.
class TaskOutputTool : public DataOnlyAiTool {
public:
    TaskOutputTool(TaskRegistryGetter tasks, std::function<QString()> userId, AgentTaskReader agentFields = {});
    QString name() const override { return QStringLiteral("TaskOutput"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Task Output")); }
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

protected:
    Task<Json> executeData(Json input) override;

private:
    Json taskMap(const TaskStateBase& task) const;
    Task<Json> fromDisk(QString taskId);

    TaskRegistryGetter tasks_;
    std::function<QString()> userId_;
    AgentTaskReader agentFields_;
};

// "TaskStop": stops a running background task through the task stop service.
class TaskStopTool : public DataOnlyAiTool {
public:
    explicit TaskStopTool(TaskRegistryGetter tasks);
    QString name() const override { return QStringLiteral("TaskStop"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json&) const override { return QStringLiteral(I18N_NOOP("Stop task")); }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

protected:
    Task<Json> executeData(Json input) override;

private:
    TaskRegistryGetter tasks_;
};

} // namespace tallisk
