#pragma once

#include "query_engine/turn_await.h"
#include "query_engine/agent_event.h"
#include "services/compact/compaction_result.h"
#include "services/compact/snip_nudge.h"
#include "services/compact/token_estimation.h"
#include "services/diagnostics/diagnostics.h"
#include "services/state/session_scope.h"
#include "types/message.h"
#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/hooks/executors/hook_executor.h"
#include "utils/hooks/turn_cancel_token.h"
#include "utils/json.h"
#include "utils/model/chat_endpoint.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class CommandQueue;
class HookDispatcher;
class HookRegistry;
class MessagePacker;
class PermissionEngine;
class PermissionRequest;
class SessionCostAccumulator;
class ToolRegistry;
struct ExtraMessage;
struct ToolFilterContext;

// The relevant-memory text of a turn and what marks it used.
struct MemoryAttachmentRecord {
    std::function<void()> commit;
    QString text;
};

// What a turn's compaction is given; the compactor answers with the messages to splice in.
struct CompactRequest {
    QList<MessagePtr> history;
    QList<MessagePtr> afterBoundary;
    qint64 estimate = 0;
    qint64 threshold = 0;
    QString sessionId;
    QString projectId;
    std::optional<QString> transcriptPath;
    bool force = false;
    std::shared_ptr<AbortSignal> signal; // the turn's stop
};

struct TurnCompaction {
    // Rough tokens above which a turn compacts before it runs.
    std::function<qint64(const AiModel&)> threshold;
    std::function<Task<CompactionResult>(CompactRequest)> compact;
};

// Whether a budgeted turn goes on: a nudge text to continue with, else none.
struct TokenBudgetDecision {
    std::optional<QString> nudge;
    QString logLine;
};

// A prompt a UserPromptSubmit hook refused; the prompt (when blocked) is gone from the history.
class UserPromptSubmitBlockedException : public std::exception {
public:
    UserPromptSubmitBlockedException(QString message, std::optional<QString> blockedPromptUuid = std::nullopt);
    const QString& message() const { return message_; }
    const std::optional<QString>& blockedPromptUuid() const { return uuid_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    QString message_;
    std::optional<QString> uuid_;
    std::string text_;
};

// Everything a turn driver is built from. The collaborators of other subsystems come in as
// interfaces or callbacks that the composition root fills; a missing one switches its step off.
struct AiServiceOptions {
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    std::function<std::optional<ChatEndpoint>()> endpointProvider;
    std::function<QString()> projectIdProvider;
    std::shared_ptr<ToolRegistry> toolRegistry;
    std::function<QString()> sessionIdProvider;
    QString usageKind = QStringLiteral("chat");
    std::function<QString()> userIdProvider;

    // The packer of the conversation's endpoint; the default packer without one.
    std::function<std::shared_ptr<const MessagePacker>(const ChatEndpoint&)> packerProvider;
    std::function<std::optional<QString>()> activePersonaIdProvider;
    std::shared_ptr<const HookDispatcher> hookDispatcher;
    std::shared_ptr<const HookRegistry> hookRegistryRef;
    std::function<std::optional<QvPermissionContext>()> permissionContextProvider;
    // Decides with a permission context; built over the tool registry when none is given.
    std::shared_ptr<const PermissionEngine> permissionEngine;
    std::optional<int> maxIterations;
    std::shared_ptr<SessionScope> scope;
    std::function<ToolFilterContext()> toolFilterContextProvider;
    std::function<QSet<QString>()> discoveredToolNamesProvider;
    std::function<std::optional<QString>(const QString& path)> projectInferenceLookup;
    std::function<QString()> localeProvider;
    std::function<QString(const QString& projectId)> projectRootProvider;

    // Context of every request (system prompt, per-iteration attachments, instructions, memory).
    std::function<Task<QString>(QStringList visibleToolNames)> systemPromptBuilder;
    std::function<Task<QList<AttachmentPtr>>(QList<MessagePtr> history)> attachmentsBuilder;
    std::function<Task<QString>()> instructionsBuilder;
    std::function<Task<MemoryAttachmentRecord>(QStringList recentTools, AbortSignal signal, QString query)> memoryAttachmentBuilder;
    std::function<QList<MessagePtr>(QList<MessagePtr> history, std::optional<QString> personaId)> skillListingBuilder;
    std::function<Task<void>(QList<MessagePtr>* history, std::shared_ptr<AbortSignal> signal)> visionPreAnalysis;
    // The conversation's shared browser pages, sent last in each request while a browser tool is offered.
    std::function<std::optional<QString>()> browserStateTextBuilder;
    std::function<MessagePtr(const ExtraMessage&)> extraToChatMessage;
    std::optional<TurnCompaction> compaction;
    std::function<std::optional<TokenBudgetDecision>(qint64 turnOutputTokens)> tokenBudgetCheck;
    std::function<void(QList<MessagePtr> history, QString lastSystemPrompt,
                       std::function<void(std::shared_ptr<const SystemMessage>)> emitSystem)>
        memoryExtractTrigger;
    std::function<void(QList<MessagePtr> history, std::optional<UsageSnapshot> lastUsage)> promptSuggestionTrigger;
    // Where the debug lines go while prompt logging is on; the debug console when unset.
    std::function<void(const QString&)> logSink;
    // Hears each point where the turn starts to wait on something outside it.
    std::function<void(TurnAwait)> onAwait;
    // Hears that a turn ended, however it ended (answered, stopped, failed): what the turn's tools
    // left held outside it is let go.
    std::function<void()> turnEnded;
};

// Runs one user turn of a conversation: prepares it (compaction, image pre-analysis, skill
// listing, SessionStart messages, UserPromptSubmit hooks), hands the history to the turn loop
// and keeps the state the loop reads between iterations.
class AiService {
public:
    explicit AiService(AiServiceOptions options);
    ~AiService();
    AiService(const AiService&) = delete;
    AiService& operator=(const AiService&) = delete;

    const AiServiceOptions& options() const { return options_; }

    // The history is extended in place; keep it alive until the task ends.
    Task<QString> sendMessage(TurnCancelToken cancelToken, QList<MessagePtr>& messages, bool runPromptHooks, AgentEventCallback onEvent);
    Task<void> maybeAutoCompact(QList<MessagePtr>& messages, AgentEventCallback onEvent, bool force = false,
                                std::optional<TurnCancelToken> cancelToken = std::nullopt);

    // Answers permission requests; none for headless runs (asks are then rejected).
    std::function<Task<PermissionResponse>(std::shared_ptr<PermissionRequest>)> permissionRequestHandler;
    HookPromptRequester hookPromptHandler;

    std::optional<UsageSnapshot> lastUsage;
    qsizetype lastUsageMessageCount = -1;
    qint64 turnStartOutputTokens = 0;
    int budgetContinuationCount = 0;
    QString lastSystemPrompt;
    std::optional<Json> lastToolSchemas;
    std::optional<ChatEndpoint> resolvedEndpoint;

    CommandQueue& commandQueue();
    QSet<QString>& snippedUuids();
    SnipNudgeState& snipNudgeState();
    AutoCompactTrackingState& autoCompactState();

    // Throws std::logic_error "No chat endpoint resolved for the conversation model".
    ChatEndpoint endpoint() const;
    std::optional<AiModel> activeModel() const;
    std::shared_ptr<const MessagePacker> packer() const;
    qint64 turnOutputTokens() const;
    void snapshotOutputTokensForTurn();
    void incrementBudgetContinuationCount() { ++budgetContinuationCount; }
    // None without a given engine or a tool registry to build one over.
    std::shared_ptr<const PermissionEngine> permissionEngine() const { return engine_; }

    QString sessionId() const;
    QString userId() const;
    QString projectId() const;
    std::optional<QString> transcriptPath() const;
    std::optional<QvPermissionContext> permissionContext() const;

    Task<QString> safeBuildInstructions();
    Task<MemoryAttachmentRecord> safeBuildMemoryAttachment(QStringList recentTools, AbortSignal signal, QString query);
    Task<QList<AttachmentPtr>> buildAttachments(QList<MessagePtr> history);
    Task<QString> buildSystemPrompt(QStringList visibleToolNames);
    MessagePtr extraToChatMessage(const ExtraMessage& extra) const;
    QStringList recentToolNames(const QList<MessagePtr>& history) const;
    static QString extractMemoryQuery(const QList<MessagePtr>& history);

    // "[TIMING][ai] " + text, only while prompt logging is on.
    void log(const QString& text) const;
    // The turn starts to wait at a: every such wait is announced here first.
    void enterAwait(TurnAwait a) const
    {
        if (options_.onAwait)
            options_.onAwait(a);
    }

private:
    Task<QString> runTurn(TurnCancelToken cancelToken, QList<MessagePtr>& messages, bool runPromptHooks, AgentEventCallback emit,
                          DiagnosticOperation op);
    Task<void> runUserPromptSubmitHooks(QList<MessagePtr>& messages, TurnCancelToken cancelToken);
    void injectSkillListing(QList<MessagePtr>& messages);

    AiServiceOptions options_;
    std::shared_ptr<CommandQueue> ownQueue_;
    QSet<QString> ownSnipped_;
    SnipNudgeState ownSnipNudge_;
    AutoCompactTrackingState ownCompactState_;
    std::shared_ptr<const PermissionEngine> engine_;
};

} // namespace tallisk
