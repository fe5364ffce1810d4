#include "utils/permissions/permission_engine.h"

namespace tallisk {

Task<PermissionOutcome> AllowingPermissionEngine::decide(QvPermissionContext, QString, QString, ContextProvider, QString,
                                                         std::optional<AbortSignal>, std::optional<PermissionOutcome> forceOutcome)
{
    if (forceOutcome)
        co_return *forceOutcome;
    PermissionOutcome allow{PermissionAllow{}};
    co_return allow;
}

Task<std::optional<PermissionOutcome>> AllowingPermissionEngine::checkRuleBasedPermissions(QvPermissionContext, QString,
                                                                                           std::optional<AbortSignal>, QString,
                                                                                           QString)
{
    co_return std::nullopt;
}

} // namespace tallisk
