#pragma once

#include "types/permission_mode.h"

#include <QtCore/QString>

namespace tallisk {

// As the mode travels to hooks and the backend: "default" for the default mode.
QString permissionModeWireName(PermissionMode mode);

} // namespace tallisk
