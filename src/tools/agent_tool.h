#pragma once

#include "agents/subagent_definition.h"
#include "query_engine/agent_event.h"
#include "tasks/local_agent/agent_progress.h"
#include "tasks/local_agent/agent_resume.h"
#include "tasks/task.h"
#include "tool.h"
#include "types/message.h"
#include "utils/async/task_scope.h"
#include "utils/hooks/turn_cancel_token.h"
#include "utils/permissions/permission_context.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class HookRegistry;
class LocalAgentTaskState;
class SkillRegistry;
class TaskRegistry;
class ToolRegistry;
struct AgentTaskFields;

// What a fork inherits of the reply that asked for it.
struct ForkSpawnContext {
    QList<MessagePtr> messages;
    QString systemPrompt;
    std::shared_ptr<const AssistantMessage> assistantMessage;
    QList<Json> toolSchemas;
};

// Tools a definition's own MCP servers add to one run, and how to let them go again.
struct AgentServerTools {
    QList<std::shared_ptr<AiTool>> tools;
    std::function<Task<void>()> cleanup;
};

// What the Agent tool is built over, for one conversation.
struct AgentToolDeps {
    std::function<SubagentRegistry()> definitions;
    std::function<std::shared_ptr<TaskRegistry>()> tasks;
    // The conversation's tools (what the model may read an output file with).
    std::function<std::shared_ptr<ToolRegistry>()> tools;
    std::function<QString()> userId;
    std::function<QString()> projectId;
    std::function<QString()> conversationId;
    std::function<QvPermissionContext()> permissionContext;
    // A fresh runner over an isolated copy of the tools; throws when no run is possible.
    LocalAgentRunnerFactory createRunner;
    std::function<std::shared_ptr<SkillRegistry>()> skills;
    // None: MCP is off and definitions' servers are skipped. The source tells whose file named
    // the servers, and so which of them need the project's approval.
    std::function<Task<AgentServerTools>(QList<AgentMcpServerSpec> servers, SubagentSource source)> connectServers;
    std::function<HookRegistry*()> hooks;
    // None: names and resume callbacks are not kept (SendMessage cannot reach the agent).
    std::function<void(const QString& name, const QString& agentId)> registerName;
    std::function<void(const QString& agentId, std::shared_ptr<const AgentResumeDeps> deps)> registerResumeDeps;
};

// "Agent": starts a named subagent or a fork, in the foreground or the background.
class AgentTool : public AiTool {
public:
    static constexpr qint64 kMaxForkContextTokens = 50000;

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
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isReadOnlyCall(const Json& input) const override;
    bool isConcurrencySafe(const Json&) const override { return true; }
    Task<ToolOutcome> execute(Json input) override;

    // Set by the turn loop after each assistant reply, before its tool calls run. The fork
    // context is only replaced when one is given.
    void bindReply(AgentEventCallback emitter, std::optional<TurnCancelToken> cancel, std::optional<ForkSpawnContext> fork);

    struct Run;

private:
    bool typeDenied(const QString& type) const;
    QStringList grantedTools(const SubagentDefinition& definition, const QStringList& available, bool background) const;
    Task<QList<MessagePtr>> preloadedSkills(const SubagentDefinition& definition);
    Task<AgentToolResult> runSubagent(std::shared_ptr<Run> run);
    Task<void> runAsync(std::shared_ptr<Run> run);
    Json backgroundResult(const Run& run) const;

    AgentToolDeps deps_;
    // Shared with the resume callbacks, which outlive the tool.
    std::shared_ptr<AgentEventCallback> emitter_ = std::make_shared<AgentEventCallback>();
    std::optional<TurnCancelToken> cancel_;
    std::optional<ForkSpawnContext> fork_;
    TaskScope scope_;
};

// TaskOutput's view of a subagent's task record.
std::optional<AgentTaskFields> agentTaskFields(const TaskStateBase& task);

} // namespace tallisk
