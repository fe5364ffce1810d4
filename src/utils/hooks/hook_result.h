#pragma once

#include "utils/hooks/hook_event.h"
#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <variant>

namespace tallisk {

enum class HookOutcome { success, blocking, nonBlockingError, cancelled, asyncDetached };
// In this order of strength: a dispatch keeps the strongest verdict of its hooks.
enum class HookPermissionBehavior { passthrough, allow, ask, deny };

QString hookOutcomeName(HookOutcome outcome);                 // "success" …
QString hookPermissionBehaviorName(HookPermissionBehavior b); // "deny" …
QString hookOutcomeText(HookOutcome outcome);                 // "HookOutcome.success" …
QString hookPermissionBehaviorText(HookPermissionBehavior b); // "HookPermissionBehavior.deny" …

// What one hook run gave back.
struct HookExecutionResult {
    QString hookName;
    HookOutcome outcome = HookOutcome::success;
    HookPermissionBehavior permissionBehavior = HookPermissionBehavior::passthrough;
    std::optional<QString> permissionDecisionReason;
    std::optional<QString> additionalContext;
    std::optional<QString> systemMessage;
    std::optional<QString> stdoutText; // "stdout"
    std::optional<QString> errorText;
    std::optional<QString> blockingCommand;
    std::optional<Json> updatedInput;
    std::optional<Json> updatedMCPToolOutput;
    bool preventContinuation = false;
    std::optional<QString> stopReason;
    std::optional<bool> retry;
    std::optional<QStringList> watchPaths;
    std::optional<QString> initialUserMessage;
    std::optional<Json> elicitationResponse;
    bool internal = false;

    bool operator==(const HookExecutionResult&) const = default;

    static HookExecutionResult of(QString hookName, HookOutcome outcome)
    {
        HookExecutionResult r;
        r.hookName = std::move(hookName);
        r.outcome = outcome;
        return r;
    }
    static HookExecutionResult error(QString hookName, QString text)
    {
        HookExecutionResult r = of(std::move(hookName), HookOutcome::nonBlockingError);
        r.errorText = std::move(text);
        return r;
    }
};

// What a hook that gave no verdict means at an event. Where a hook stands between the user or
// the model and what happens next (a tool call, a prompt, a reply, a subagent, a todo) the gate
// stays shut; elsewhere the failure is reported and what the event is about goes on.
enum class FailedHookMeaning { reported, blocks };
FailedHookMeaning failedHookMeaning(HookEvent event);
inline bool failedHookBlocks(HookEvent event)
{
    return failedHookMeaning(event) == FailedHookMeaning::blocks;
}

// A hook that never gave its verdict: out of time, stopped by this application (output budget,
// a signal), its answer unreadable or lost on the way (an HTTP hook's transport). Where
// failedHookMeaning blocks, it blocks with the reason; elsewhere it is a reported error.
HookExecutionResult hookGaveNoVerdict(QString hookName, HookEvent event, QString reason, QString command);

// The verdict of a check on the model's reply.
struct HookBlock {
    QString message;
    bool operator==(const HookBlock&) const = default;
};
struct HookContinue {
    bool operator==(const HookContinue&) const = default;
};
using HookResult = std::variant<HookContinue, HookBlock>;

} // namespace tallisk
