#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The mode as a message records it; what each mode permits is the permission layer's.
// Declaration order matters: it is the order settings and menus list the modes in.
enum class PermissionMode { defaultMode, acceptEdits, bypassPermissions, plan, dontAsk, autoMode };

// "defaultMode", "acceptEdits", …: the name transcripts store.
QString permissionModeValueName(PermissionMode mode);
std::optional<PermissionMode> permissionModeFromValueName(const QString& name);

} // namespace tallisk
