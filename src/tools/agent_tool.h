#pragma once

#include "agents/subagent_definition.h"
#include "query_engine/subagent_run_request.h"
#include "tasks/task.h"
#include "tool.h"
#include "utils/async/task_scope.h"
#include "utils/permissions/permission_context.h"

#include <functional>
#include <memory>

namespace tallisk {

class TaskRegistry;
class ToolRegistry;

// The task record of a subagent the Agent tool started, with what TaskOutput reads of it.
class AgentToolTaskState : public TaskStateBase {
public:
    AgentToolTaskState(QString description, QString id, QString outputFile, std::optional<QString> toolUseId)
        : TaskStateBase(std::move(description), std::move(id), std::move(outputFile), std::move(toolUseId), TaskType::localAgent)
    {
    }
    QString prompt;
    QString agentType;
    bool isAsync = false;
    std::optional<QString> result;
    std::optional<QString> error;
};

// What the Agent tool is built over, for one conversation.
struct AgentToolDeps {
    std::function<SubagentRegistry()> definitions;
    std::function<std::shared_ptr<TaskRegistry>()> tasks;
    // The tools a subagent may be given (the conversation's registry).
    std::function<std::shared_ptr<ToolRegistry>()> tools;
    std::function<QString()> userId;
    std::function<QvPermissionContext()> permissionContext;
    // Runs one subagent to its final text.
    std::function<Task<QString>(SubagentRunRequest)> run;
};

// "Agent": starts a named subagent in the foreground or the background.
class AgentTool : public AiTool {
public:
    explicit AgentTool(AgentToolDeps deps);
    QString name() const override { return QStringLiteral("Agent"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json& input) const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    PermissionDecision checkPermissionsWithContext(const Json& input, bool autoModeActive, PermissionMode mode) const override;
    // Read-only only when every tool the subagent would get is read-only.
    bool readOnly() const override { return false; }
    bool isReadOnlyCall(const Json& input) const override;
    bool isConcurrencySafe(const Json&) const override { return true; }
    Task<ToolOutcome> execute(Json input) override;

private:
    bool typeDenied(const QString& type) const;
    QStringList grantedTools(const SubagentDefinition& definition, bool background) const;
    Task<void> runInBackground(std::shared_ptr<TaskRegistry> tasks, std::shared_ptr<AgentToolTaskState> task, SubagentRunRequest request);

    AgentToolDeps deps_;
    TaskScope scope_;
};

// TaskOutput's view of the Agent tool's task records.
std::optional<struct AgentTaskFields> agentToolTaskFields(const TaskStateBase& task);

} // namespace tallisk
