/*
 * Turns a permission behaviour into its lower-case word, and supplies a dispatcher that ignores
 * its arguments and finishes at once with a default result, whose permission behaviour is
 * passthrough.
 */
#include "utils/hooks/hook_dispatch.h"

namespace tallisk {

QString hookPermissionBehaviorName(HookPermissionBehavior behavior)
{
    switch (behavior) {
    case HookPermissionBehavior::passthrough: return QStringLiteral("passthrough");
    case HookPermissionBehavior::allow: return QStringLiteral("allow");
    case HookPermissionBehavior::ask: return QStringLiteral("ask");
    case HookPermissionBehavior::deny: return QStringLiteral("deny");
    }
    return {};
}

Task<AggregatedHookResult> NoHookDispatcher::dispatch(HookInput, HookEventBundle, QString, HookDispatchOptions)
{
    co_return AggregatedHookResult{};
}

} // namespace tallisk
