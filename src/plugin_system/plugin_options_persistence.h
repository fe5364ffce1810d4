#pragma once

#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_options_storage.h"
#include "utils/async/task.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

class StateContainer;

// Stores a plugin's option values: sensitive ones in the secure store, the rest in the user
// settings' plugin_configs. Completes after the secure store write; a failed write fails the
// call before the settings change.
Task<void> persistPluginOptions(StateContainer& container, QString pluginId, PluginOptionValues values, PluginUserConfigMap declarations);
// The same for one MCP server (or channel) of the plugin; the plugin's own values and the other
// servers' stay.
Task<void> persistMcpServerUserConfig(StateContainer& container, QString pluginId, QString serverName, PluginOptionValues values,
                                      PluginUserConfigMap declarations);
// Everything stored for the plugins that owns(plugin id) accepts goes: their options and secrets,
// their servers' too, the OAuth token and client id of every server named, and the allow rules
// naming those servers' tools in the user's settings and in every project's two layers.
Task<void> forgetStoredPluginState(StateContainer& container, std::function<bool(const QString& pluginId)> owns, QStringList serverNames);

} // namespace tallisk
