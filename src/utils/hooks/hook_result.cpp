#include "utils/hooks/hook_result.h"

namespace tallisk {

FailedHookMeaning failedHookMeaning(HookEvent event)
{
    switch (event) {
    // A gate: the call, the prompt, the reply, the subagent or the task would go on unchecked.
    case HookEvent::preToolUse:
    case HookEvent::userPromptSubmit:
    case HookEvent::postSampling:
    case HookEvent::subagentStart:
    case HookEvent::taskCreated:
    case HookEvent::taskCompleted:
        return FailedHookMeaning::blocks;
    // A decision the user still makes without the hook (a permission question, an elicitation),
    // an outcome a block would only prolong (Stop keeps the model working), or news of what
    // already happened.
    case HookEvent::permissionRequest:
    case HookEvent::preElicitation:
    case HookEvent::elicitationResult:
    case HookEvent::stop:
    case HookEvent::subagentStop:
    case HookEvent::postToolUse:
    case HookEvent::postToolUseFailure:
    case HookEvent::preCompact:
    case HookEvent::postCompact:
    case HookEvent::sessionStart:
    case HookEvent::sessionEnd:
    case HookEvent::stopFailure:
    case HookEvent::permissionDenied:
    case HookEvent::notification:
    case HookEvent::setup:
    case HookEvent::configChange:
    case HookEvent::instructionsLoaded:
    case HookEvent::cwdChanged:
    case HookEvent::fileChanged:
        return FailedHookMeaning::reported;
    }
    return FailedHookMeaning::blocks;
}

HookExecutionResult hookGaveNoVerdict(QString hookName, HookEvent event, QString reason, QString command)
{
    if (!failedHookBlocks(event))
        return HookExecutionResult::error(std::move(hookName), std::move(reason));
    HookExecutionResult r = HookExecutionResult::of(std::move(hookName), HookOutcome::blocking);
    r.permissionBehavior = HookPermissionBehavior::deny;
    r.errorText = reason;
    r.permissionDecisionReason = std::move(reason);
    r.blockingCommand = std::move(command);
    return r;
}

QString hookOutcomeName(HookOutcome outcome)
{
    static const char* names[] = {"success", "blocking", "nonBlockingError", "cancelled", "asyncDetached"};
    return QString::fromLatin1(names[int(outcome)]);
}

QString hookPermissionBehaviorName(HookPermissionBehavior b)
{
    static const char* names[] = {"passthrough", "allow", "ask", "deny"};
    return QString::fromLatin1(names[int(b)]);
}

QString hookOutcomeText(HookOutcome outcome)
{
    return QStringLiteral("HookOutcome.") + hookOutcomeName(outcome);
}

QString hookPermissionBehaviorText(HookPermissionBehavior b)
{
    return QStringLiteral("HookPermissionBehavior.") + hookPermissionBehaviorName(b);
}

} // namespace tallisk
