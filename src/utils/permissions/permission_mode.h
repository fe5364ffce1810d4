#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Declaration order matters: it is the order settings and menus list the modes in.
enum class PermissionMode { defaultMode, acceptEdits, bypassPermissions, plan, dontAsk, autoMode };

// "defaultMode", "acceptEdits", …: the name transcripts store.
QString permissionModeValueName(PermissionMode mode);
std::optional<PermissionMode> permissionModeFromValueName(const QString& name);
// As the mode travels to hooks and the backend: "default" for the default mode.
QString permissionModeWireName(PermissionMode mode);

} // namespace tallisk
