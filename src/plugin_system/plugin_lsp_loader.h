#pragma once

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_types.h"
#include "services/lsp/lsp_server_config.h"
#include "services/lsp/lsp_server_manager.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One server of a plugin's .lsp.json or manifest, checked; throws FormatError with the rule's
// message (a value of a wrong type included).
LspServerConfig parsePluginLspServerConfig(const Json& json);
Json pluginLspServerConfigToJson(const LspServerConfig& config);

// The servers of the enabled plugins, named "plugin:<plugin>:<server>", placeholders resolved,
// scope "dynamic" and source the plugin's name. Never fails; problems go to errors.
LspServerConfigs extractLspServersFromPlugins(const QList<LoadedPlugin>& plugins, const QString& userId, PluginErrors& errors);
// Every load of the enabled plugins ends here: a language server none of them brings any longer
// (disabled, uninstalled, updated) stops, and is not started again.
void retainPluginLspServers(const QList<LoadedPlugin>& enabled, const QString& userId);
std::optional<LspServerConfigs> getPluginLspServers(const LoadedPlugin& plugin, const QString& userId, PluginErrors& errors);
// .lsp.json, then the manifest's "lspServers"; a later server of the same name replaces an
// earlier one.
std::optional<LspServerConfigs> loadPluginLspServers(const LoadedPlugin& plugin, PluginErrors& errors);
LspServerConfigs addPluginScopeToLspServers(const LspServerConfigs& servers, const QString& pluginName);

// Throws StateError when an option placeholder has no value.
LspServerConfig resolvePluginLspEnvironment(const LspServerConfig& config, const LoadedPlugin& plugin, const QString& userId,
                                            const std::optional<PluginOptionValues>& values);

} // namespace tallisk
