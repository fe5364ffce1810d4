#pragma once

#include "plugin_system/marketplace_operations.h"
#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class StateContainer;

// The ways plugins leave. With a plugin's last installation goes everything stored for it: its
// options and secrets, its servers' values, OAuth tokens and client ids. A later plugin or
// catalog of the same name starts with none of them.
Task<void> uninstallPluginAndForget(StateContainer& container, QString userId, QString pluginId, std::optional<QString> projectPath,
                                    std::optional<PluginScope> scope);
// Removes the marketplace and its plugins, and forgets what any plugin of that marketplace stored,
// installed now or not.
Task<void> removeMarketplaceAndForget(StateContainer& container, QString userId, QString name, EnabledPluginsWriter onEnabledChanged);

} // namespace tallisk
