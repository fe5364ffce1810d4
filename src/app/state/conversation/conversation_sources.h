#pragma once

#include "memdir/memory_turn_binding.h"
#include "query_engine/subagent_run_request.h"
#include "utils/async/task.h"
#include "types/message.h"
#include "utils/json.h"
#include "utils/model/chat_endpoint.h"
#include "utils/permissions/permission_context.h"
#include "utils/settings/trusted_auto_permission_settings.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class AiTool;
class SkillMcpAccess;
class SkillRegistry;
struct CoreToolContext;
class ShellModeExecutor;
class TaskScope;
class ToolRegistry;

// What the turn driver calls after every completed turn, with the conversation's messages, the
// system prompt of its last request and a way to post a system message; it does not wait.
using AfterTurnTrigger = std::function<void(QList<MessagePtr> messages, QString lastSystemPrompt,
                                            std::function<void(std::shared_ptr<const SystemMessage>)> emitMessage)>;

// What a subagent run is built over: all of it belongs to the conversation that asks.
struct SubagentRunContext {
    QString conversationId;
    QString userId;
    QString projectId;
    std::function<std::optional<ChatEndpoint>()> endpoint;
    std::function<QvPermissionContext()> permissionContext;
    // The tools the run may reach (a copy or the conversation's own).
    std::shared_ptr<ToolRegistry> toolRegistry;
};

// Runs subagents for the conversation wiring. The subagent runner subsystem implements it.
class SubagentRunner {
public:
    virtual ~SubagentRunner() = default;
    virtual Task<QString> run(SubagentRunContext context, SubagentRunRequest request) = 0;
};

// The memory notes service of a project, as the file tools' hooks and the turn driver use it.
class ProjectMemoryNotes {
public:
    virtual ~ProjectMemoryNotes() = default;
    virtual Task<void> onMemoryNoteWritten(QString path) = 0;
    virtual Task<void> onMemoryNoteDeleted(QString path) = 0;
    virtual QString guidelinesSection() const { return {}; }
};

// Pushes files of a project's instructions or an agent's memory to the backend.
class FilePushTarget {
public:
    virtual ~FilePushTarget() = default;
    virtual Task<void> pushFile(QString key, QString projectId) = 0;
    virtual Task<void> deleteFile(QString key, QString projectId) = 0;
};

// One MCP server as the connection manager reports it.
struct McpServerState {
    enum class Status { connected, failed, needsAuth, pending, disabled };
    QString name;
    Status status = Status::pending;
    std::optional<QString> instructions;
    std::optional<QString> error;
    // Its configuration starts a local process.
    bool hasCommand = false;
};

// What the per-conversation wiring takes from subsystems that live elsewhere: projects, domains,
// MCP, memory and subagents. Start-up replaces the stand-ins (standInConversationSources) as
// those subsystems arrive; every member is asked at the moment it is needed.
struct ConversationSources {
    // The project the user has open.
    std::function<QString()> activeProjectId;
    // A project id to the project; an unknown id gives the sandbox of that id.
    std::function<Task<ResolvedProject>(QString projectId)> resolveProject;
    // The project's shared permissions layer; none while it loads.
    std::function<std::optional<PermissionsSettings>(const QString& projectId)> projectPermissions;
    // The auto-mode opt-ins with the project's trusted local layer; none: the user's alone.
    std::function<TrustedAutoPermissionSettings(const QString& projectId)> trustedAutoPermissions;
    // The conversation's messages as the chat shows them.
    std::function<QList<MessagePtr>(const QString& conversationId)> conversationMessages;
    // The tools a domain offers a conversation, its enabled features' included; empty when the
    // domain is unknown.
    std::function<QList<std::shared_ptr<AiTool>>(const QString& domainId, const QString& conversationId,
                                                 const QStringList& enabledFeatureIds)>
        domainTools;
    // The capabilities a domain has ("inventory", "schedule", "episodes", "photo").
    std::function<QStringList(const QString& domainId)> domainCapabilities;
    // A core tool built by another subsystem (by its model-facing name); none: not offered.
    std::function<std::shared_ptr<AiTool>(const QString& name, const CoreToolContext& context)> coreTool;
    // The live MCP tools; every conversation's registry follows them.
    std::shared_ptr<Notifier<QList<std::shared_ptr<AiTool>>>> mcpTools =
        std::make_shared<Notifier<QList<std::shared_ptr<AiTool>>>>();
    // The PowerShell executor of a project while that tool is switched on; none: bash runs.
    std::function<std::shared_ptr<ShellModeExecutor>(const ResolvedProject& project, const QString& conversationId,
                                                     std::function<QString()> userId)>
        powerShellExecutor;
    // Forgets what other subsystems keep for a conversation (its chat state, task list, pending
    // input) when the conversation is evicted.
    std::function<void(const QString& conversationId)> evictConversation;
    // The MCP servers in the order of the connection snapshot, and the project servers that
    // wait for the user's approval.
    std::function<QList<McpServerState>()> mcpServers;
    std::function<QStringList()> mcpPendingApprovals;
    // The live MCP servers' prompts and resources, for skills that come from them.
    std::function<std::shared_ptr<SkillMcpAccess>()> skillMcp;
    // The one-line inventory summary of the account's records; none without one.
    std::function<std::optional<QString>()> inventorySummaryLine;
    // This computer as the runtime context names it; none until known.
    std::function<std::optional<QString>()> deviceLine;
    // Told after every successful tool call of a conversation, for each of its persona's domains.
    std::function<void(const QString& domainId, const QString& toolName, const Json& arguments)> domainToolSucceeded;
    // None: subagents cannot run, forked skills run inline.
    std::shared_ptr<SubagentRunner> subagents;
    // The after-turn chain of a conversation's driver, its runs bound to sideRuns; none, or an
    // empty trigger: nothing runs after a turn.
    std::function<AfterTurnTrigger(const QString& conversationId, const ResolvedProject& project, std::weak_ptr<TaskScope> sideRuns)>
        afterTurnMemory;
    // The memory service of a project; none without one.
    std::function<std::shared_ptr<ProjectMemoryNotes>(const QString& projectId)> memory;
    // Runs before a conversation's driver is built: learns this machine's identity for the notes.
    std::function<Task<void>(QString projectId)> prepareMemory;
    // What a conversation's turns take from memory and instructions; none: those steps are off.
    std::function<std::optional<ConversationMemory>(const QString& conversationId, const ResolvedProject& project)> turnMemory;
    // The gates of notes written on another machine and the secret scan of the file tools;
    // none: every write passes.
    std::function<std::optional<QString>(const QString& path, const std::optional<QString>& currentText, const QString& newText)>
        memoryWriteGate;
    std::function<std::optional<QString>(const QString& path, const std::optional<QString>& currentText)> memoryDeleteGate;
    std::function<QStringList(const QString& text, const QString& heldBefore)> secretScan;
    // Language servers: told of every file the agent writes, and asked for new diagnostics of a
    // project folder at each turn.
    std::function<void(const QString& workspaceRoot, const QString& absolutePath, const QString& text)> lspNotify;
    std::function<QString(const QString& workspaceRoot)> lspDiagnostics;
    // Starts the language servers of a project folder once, when its LSP tool is offered.
    std::function<void(const QString& projectFolder)> startLanguageServers;
    std::shared_ptr<FilePushTarget> projectFilesSync;
    std::shared_ptr<FilePushTarget> agentMemorySync;
};

// A project of that id with no folder of its own.
ResolvedProject sandboxProject(const QString& projectId);

// Active project "default-sandbox", projects resolved to a sandbox without a root, no domain
// tools, no MCP tools, no subagents and no memory.
std::shared_ptr<ConversationSources> standInConversationSources();

// One per account; start-up overrides it with the real sources.
extern const Provider<std::shared_ptr<ConversationSources>> conversationSourcesProvider;

} // namespace tallisk
