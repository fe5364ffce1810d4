#pragma once

// The settings layers: their merge, and the managed settings an administrator places on the
// machine.

#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>

#include <functional>
#include <optional>
#include <vector>

namespace tallisk {

// Layers lowest precedence first: objects merge key by key, arrays concatenate without repeated
// scalars, anything else is replaced (a null too). The inputs are not changed.
Json mergeSettingsJson(const std::vector<Json>& layers);

// The folder of "managed-settings.json" and "managed-settings.d": the system's, unless an
// override is installed and names a folder.
QString managedSettingsDirPath();
// Only test programs install one (from QV_MANAGED_SETTINGS_PATH): the application never reads
// the folder from its environment, where a user could point it at files of their own and lift
// the administrator's policy. An empty function removes it.
void setManagedSettingsDirOverride(std::function<QString()> dir);
// The main file, then the drop-ins in code-unit order of their paths, merged; none when no file
// gave a non-empty object. Unreadable or malformed files count as absent.
std::optional<Json> loadManagedFileSettings();
// Whether the managed settings keep the user's and the project's own definitions of an area
// ("skills", "hooks", "agents", "mcp") out, leaving built-in, plugin and managed ones.
bool isRestrictedToPluginOnly(const Json& managed, const QString& area);

// The effective settings of a project: the user document, the project layer, the local layer and
// the managed settings, merged in that order and read back. Throws when the merged values have
// the wrong types.
UserSettings mergeEffectiveSettings(const UserSettings& user, const std::optional<Json>& project,
                                    const std::optional<Json>& local, const Json& managed);

} // namespace tallisk
