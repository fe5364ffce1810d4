#include "utils/hooks/hook_result.h"

namespace tallisk {

QString hookOutcomeText(HookOutcome outcome)
{
    static const char* names[] = {"success", "blocking", "nonBlockingError", "cancelled", "asyncDetached"};
    return QStringLiteral("HookOutcome.") + QString::fromLatin1(names[int(outcome)]);
}

QString hookPermissionBehaviorText(HookPermissionBehavior b)
{
    static const char* names[] = {"passthrough", "allow", "ask", "deny"};
    return QStringLiteral("HookPermissionBehavior.") + QString::fromLatin1(names[int(b)]);
}

} // namespace tallisk
