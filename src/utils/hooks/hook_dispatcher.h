#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/hooks/executors/hook_executor.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hook_result.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class ToolRegistry;

// The combined answer of all hooks of one event occurrence.
struct AggregatedHookResult {
    HookPermissionBehavior permissionBehavior = HookPermissionBehavior::passthrough;
    std::optional<QString> permissionDecisionReason;
    QStringList additionalContexts;
    QStringList systemMessages;
    QStringList outputs;
    QStringList blockingErrors;
    QList<std::optional<QString>> blockingCommands; // parallel to blockingErrors
    QStringList nonBlockingErrors;
    QList<HookExecutionResult> results;
    std::optional<Json> updatedInput;
    std::optional<Json> updatedMCPToolOutput;
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    std::optional<bool> retry;
    QStringList watchPaths;
    std::optional<QString> initialUserMessage;
    std::optional<Json> elicitationResponse;
    std::optional<QString> blockingHookName;

    bool hasBlock() const { return !blockingErrors.isEmpty() || permissionBehavior == HookPermissionBehavior::deny; }
    bool operator==(const AggregatedHookResult&) const = default;
};

AggregatedHookResult aggregateHookResults(const QList<HookExecutionResult>& results);

// Why the PreToolUse hooks refuse the call they judged, or nothing when it goes on to the
// permission check. A hook that stops the turn refuses its own call too, not only the later ones.
std::optional<QString> preToolUseRefusal(const AggregatedHookResult& r);

// Told when each configured hook starts (no outcome) and when it finishes.
using HookProgressListener =
    std::function<void(HookEvent event, const QString& hookName, const QString& displayText, std::optional<HookOutcome> outcome)>;

struct HookDispatchOptions {
    HookConfigList extraSessionHooks;
    bool outsideLoop = false; // no turn runs: prompt and agent hooks are skipped
    HookProgressListener progressListener;
    HookPromptRequester requestPrompt;
    std::optional<AbortSignal> signal;
};

// Runs the hooks of one event occurrence and folds their results. Stateless beyond its
// callbacks; a dispatch keeps working with the callbacks it started with.
class HookDispatcher {
public:
    struct Callbacks {
        std::function<std::shared_ptr<const HookExecutor>(const HookConfig& config)> executorFor;
        std::function<Task<HookExecutionResult>(InternalHookEntry entry, HookInputPtr input)> internalRunner;
        std::function<std::shared_ptr<const ToolRegistry>(const QString& sessionId)> toolRegistryFor;
        std::function<HookConfigList(HookEvent event, const QString& sessionId)> sessionHooksFor;
        std::function<void(const HookConfigPtr& config, const QString& sessionId)> onOnceHookSucceeded;
    };

    explicit HookDispatcher(Callbacks callbacks);

    // The lists of the event's bundle; note the order internal, plugin, user.
    Task<AggregatedHookResult> dispatch(HookInputPtr input, QList<InternalHookEntry> internalHooks, QString matchQuery,
                                        HookConfigList pluginHooks, HookConfigList userHooks, HookDispatchOptions options = {}) const;

private:
    std::shared_ptr<const Callbacks> callbacks_;
};

// "command:", "prompt:" or "agent:" and the shortened text; "http:" and the whole url.
QString hookConfigName(const HookConfig& config);
// The status message when set, else the command, prompt or url.
QString hookDisplayText(const HookConfig& config);
// Awaits the entry's callback; an exception becomes a non-blocking error result.
Task<HookExecutionResult> defaultInternalHookCallback(InternalHookEntry entry, HookInputPtr input);

// Whether a hook's "if" rule holds for the input's tool call.
bool hookConditionHolds(const QString& condition, const HookInput& input, const ToolRegistry* registry);

} // namespace tallisk
