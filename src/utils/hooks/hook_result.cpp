#include "utils/hooks/hook_result.h"

namespace tallisk {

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
