#pragma once

#include "query_engine/agent_event.h"
#include "services/api/llm_response.h"
#include "tasks/local_agent/agent_progress.h"
#include "types/attachment.h"
#include "types/message.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/error.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"
#include "utils/json.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_request.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;
class AiTool;
class DefaultMessagePacker;
class OpenAiClient;
class RarudarudChatClient;
class SessionCostAccumulator;
class TaskRegistry;
class ToolRegistry;

// The run was killed.
class SubagentAbortedException : public Error {
public:
    SubagentAbortedException() : Error(ErrorKind::cancelled, QStringLiteral("Subagent aborted"), QStringLiteral("subagent_aborted")) {}
};

// A foreground run stopped waiting for its model call because it moved to the background.
class SubagentDetachedException : public Error {
public:
    SubagentDetachedException() : Error(ErrorKind::generic, QStringLiteral("Subagent detached"), QStringLiteral("subagent_detached")) {}
};

// What the caller of one run passes besides agent id, tools, prompt and system prompt.
struct LocalAgentRunOptions {
    std::shared_ptr<AbortSignal> signal;
    std::function<bool()> isAborted;
    std::optional<SharedFuture<void>> backgroundSignal;
    // None: the run still stops after kFallbackMaxTurns.
    std::optional<int> maxTurns;
    std::optional<QString> model;
    std::optional<QString> effort;
    QList<std::shared_ptr<AiTool>> extraTools;
    QSet<QString> extraAlwaysAllowTools;
    std::optional<QList<Json>> exactToolSchemas;
    std::optional<QList<MessagePtr>> forkContextMessages;
    std::optional<QList<MessagePtr>> forkedPromptMessages;
    std::optional<QList<MessagePtr>> resumedHistory;
    QList<MessagePtr> preloadedSkillMessages;
    std::function<QStringList()> onDrainPendingMessages;
    std::function<void(const QString&)> onMessageAppend;
    std::function<void(const AgentProgress&)> onProgressUpdate;
};

using PermissionRequestHandler = std::function<Task<PermissionResponse>(std::shared_ptr<PermissionRequest>)>;

// Runs one subagent: its own history, tools and turn loop, its sidechain transcript, and one
// text back. Every field is set before run and only read by it; destroying the runner ends its
// run with CancelledError.
class LocalAgentRunner {
public:
    // Where a caller gives no turn limit: a run that never stops calling tools must still end.
    static constexpr int kFallbackMaxTurns = 200;

    LocalAgentRunner() = default;
    ~LocalAgentRunner() { *alive_ = false; }
    LocalAgentRunner(const LocalAgentRunner&) = delete;
    LocalAgentRunner& operator=(const LocalAgentRunner&) = delete;

    std::shared_ptr<OpenAiClient> openAiClient;
    std::shared_ptr<RarudarudChatClient> rarudarudClient;
    std::shared_ptr<const DefaultMessagePacker> packer;
    std::shared_ptr<ToolRegistry> toolRegistry;
    TaskRegistry* taskRegistry = nullptr;
    QString userId;
    QString projectId;
    QString sessionId;
    std::function<std::optional<QString>()> browserStateText;
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    AgentEventCallback onEvent;
    std::function<QvPermissionContext()> permissionContextProvider;
    std::function<PermissionRequestHandler()> permissionHandlerProvider;
    std::shared_ptr<const HookDispatcher> hookDispatcher;
    std::function<HookEventBundle(HookEvent, const QString&)> hookBundleFor;
    std::function<HookConfigList(HookEvent, const QString&)> sessionHooksFor;
    std::function<std::optional<QString>(const QList<MessagePtr>&)> continuationPrompt;
    bool isForkWorker = false;
    bool isForeground = false;
    bool isBackground = false;
    std::function<QList<TaskSummary>()> taskListProvider;
    std::function<QList<MessagePtr>(const QSet<QString>&)> skillListingBuilder;

    Task<AgentToolResult> run(QString agentId, QStringList toolNames, QString prompt, QString systemPrompt,
                              LocalAgentRunOptions options = {});

    // The hooks registered under the agent's own id.
    HookConfigList agentHooks(HookEvent event, const QString& agentId) const;
    QvPermissionContext workerPermissionContext(const QvPermissionContext& context, const QSet<QString>& alwaysAllow) const;

    static std::optional<QString> openAiSchemaName(const Json& schema);
    static QList<Json> stripHeadlessInactiveSchemas(const ToolRegistry& registry, const QList<Json>& schemas);
    // "default", "acceptEdits", …; none for a mode hooks do not know.
    static std::optional<QString> wirePermissionMode(PermissionMode mode);

    struct RunState;

private:
    Task<AgentToolResult> runTurns(RunState& run);
    Task<LlmResponse> callOnceRace(RunState& run);
    Task<LlmResponse> callOnce(RunState& run);
    template <class Args>
    Args callArgs(const RunState& run) const;
    Task<void> handleToolCall(RunState& run, ToolCall call);
    Task<PermissionOutcome> headlessRequest(RunState& run, PermissionOutcome ask, QString arguments, QvPermissionContext context,
                                            QString toolUseId, QString toolName);
    Task<std::optional<PermissionResponse>> runPermissionRequestHooks(HookConfigList extraHooks, QString agentId,
                                                                      QvPermissionContext context,
                                                                      std::optional<PermissionExplanation> explanation,
                                                                      Json input, std::shared_ptr<AbortSignal> signal,
                                                                      QString toolUseId, QString toolName);
    Task<PermissionResponse> awaitPermissionRequest(RunState& run, PermissionAsk ask, QvPermissionContext context, Json input,
                                                    PermissionOutcome outcome, PermissionRequest::Recheck recheck,
                                                    QString toolUseId, QString toolName);
    Task<std::optional<QString>> classifyHandoff(RunState& run);
    void checkCancelled(const RunState& run) const;
    bool hooksOn() const { return hookDispatcher && hookBundleFor; }

    // Read by a run that outlives its runner.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    TaskScope scope_;
};

// Drops assistant messages with a tool call that has no result in the list (a fork's copy of
// its parent's history).
QList<MessagePtr> filterIncompleteToolCalls(const QList<MessagePtr>& messages);

// Appends one message line to a sidechain file; every file error is swallowed.
Task<void> persistSidechainEntry(QString file, MessagePtr message);

} // namespace tallisk
