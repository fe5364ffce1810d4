/*
 * Gives defaultMode its own wire name; other modes reuse their stored one.
 */
#include "utils/permissions/permission_mode.h"

namespace tallisk {

QString permissionModeWireName(PermissionMode mode)
{
    return mode == PermissionMode::defaultMode ? QStringLiteral("default") : permissionModeValueName(mode);
}

} // namespace tallisk
