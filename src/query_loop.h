#pragma once

#include "query_engine/agent_event.h"
#include "query_engine/loop_transition.h"
#include "services/api/llm_response.h"
#include "tool_registry.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/turn_cancel_token.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class AiService;

// The state of one iteration; the next one is a copy made by next().
struct LoopState {
    int maxOutputTokensRecoveryCount = 0;
    bool hasAttemptedReactiveCompact = false;
    bool hasAttemptedEscalate = false;
    QHash<QString, int> hookBlockCounts;
    int iteration = 1;
    std::shared_ptr<const LoopTransition> transition;
    bool stopHookActive = false;

    // Every field not given is copied, except stopHookActive, which is false unless given.
    struct Next {
        std::optional<bool> hasAttemptedEscalate;
        std::optional<bool> hasAttemptedReactiveCompact;
        std::optional<QHash<QString, int>> hookBlockCounts;
        std::optional<int> maxOutputTokensRecoveryCount;
        bool stopHookActive = false;
    };
    LoopState next(LoopTransitionKind transition, const Next& changes) const;
    LoopState next(LoopTransitionKind transition) const;
};

// The flags the calls of one tool batch share.
struct ToolBatch {
    QList<std::pair<ToolCall, DispatchResult>> pairs;
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    bool permissionStop = false;
    QSet<QString> stoppedCalls;
    QHash<QString, QString> dispatchStates;
    QHash<QString, QString> modelContent;
};

// Common fields of every hook input the loop builds.
struct HookBase {
    std::optional<QString> workingDirectory;
    std::optional<QString> permissionMode;
    std::optional<QString> transcriptPath;
};

// Runs one user turn: model call, reply, tool batch, again, until the model answers without
// tool calls or a limit, a hook or the user ends the turn. One object per run.
class QueryLoop {
public:
    static constexpr const char* kMaxIterationsResult = "__agent_max_iterations__";

    QueryLoop(AiService& service, std::optional<QString> systemPrompt = std::nullopt);

    // The history is extended in place; keep it alive until the task ends.
    Task<QString> run(AgentEventCallback onEvent, QList<MessagePtr>& messages, std::optional<TurnCancelToken> cancelToken);

    // One streamed request for the view.
    Task<LlmResponse> callLlm(QList<MessagePtr>& view, std::optional<TurnCancelToken> cancelToken, const AgentEventCallback& onEvent,
                              QString instructions, std::optional<qint64> maxTokens);

    // The pipeline of one tool call; never throws for a tool's failure.
    Task<DispatchResult> executeTool(ToolCall call, std::shared_ptr<ToolBatch> batch, QList<MessagePtr>* history,
                                     std::optional<TurnCancelToken> cancelToken, AgentEventCallback onEvent);
    // Hands the Agent tool what this reply's calls run under: the events, the cancel token and,
    // for forks, the conversation so far.
    void bindAgentTool(const std::shared_ptr<ToolRegistry>& registry, const std::optional<TurnCancelToken>& cancelToken,
                       const AgentEventCallback& onEvent, const QList<MessagePtr>* history);
    Task<std::shared_ptr<ToolBatch>> runToolBatch(QList<ToolCall> calls, std::optional<TurnCancelToken> cancelToken,
                                                  AgentEventCallback onEvent, QList<MessagePtr>* history, int iteration,
                                                  QString personaId);

    HookBase hookBase() const;
    static QString hookErrorKind(const QString& errorText);
    static void emitHookSystemMessages(const AggregatedHookResult& result, const AgentEventCallback& onEvent);
    QList<MessagePtr> drainQueuedCommands();
    static bool isDuplicateAttachment(const Attachment& attachment, const QList<MessagePtr>& history);
    static std::shared_ptr<const UserMessage> appendMemoryAttachment(QList<MessagePtr>& history, const QString& text);
    void handleSnipDispatchResults(const QList<std::pair<ToolCall, DispatchResult>>& pairs, const QList<MessagePtr>& history,
                                   const AgentEventCallback& onEvent);
    static Json interruptedResult();

    // The progress listener of every dispatch of the turn: each report as an agent event.
    static HookProgressListener hookProgressBridge(const AgentEventCallback& onEvent);

private:
    bool hooksOn() const;
    HookEventBundle bundle(HookEvent event) const;
    // An input of type T with the session id and the common fields of hookBase.
    template <class T>
    std::shared_ptr<T> hookInput(bool withMode = true) const
    {
        auto input = std::make_shared<T>();
        fillHookBase(*input, withMode);
        return input;
    }
    // The same for an event about one tool call.
    template <class T>
    std::shared_ptr<T> toolHookInput(const QString& toolName, const Json& toolInput, const QString& toolUseId, bool withMode = true) const
    {
        auto input = hookInput<T>(withMode);
        input->toolName = toolName;
        input->toolInput = toolInput;
        input->toolUseId = toolUseId;
        return input;
    }
    void fillHookBase(HookInput& input, bool withMode) const;
    HookDispatchOptions hookOptions(const AgentEventCallback& onEvent, std::optional<AbortSignal> signal) const;
    Task<AggregatedHookResult> dispatchHooks(HookInputPtr input, const HookEventBundle& bundle, QString matchQuery,
                                             HookDispatchOptions options) const;

    AiService& service_;
    std::optional<QString> systemPrompt_;
};

} // namespace tallisk
