#include "utils/hooks/hook_result.h"

namespace tallisk {

HookExecutionResult hookGaveNoVerdict(QString hookName, HookEvent event, QString reason, QString command)
{
    if (event != HookEvent::preToolUse)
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
