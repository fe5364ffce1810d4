#pragma once

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_types.h"
#include "services/mcp/mcp_config.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// The servers of the enabled plugins, named "plugin:<plugin>@<marketplace>:<server>", placeholders resolved,
// with the problems met on the way.
struct PluginMcpServers {
    McpServerMap servers;
    PluginErrors errors;
};

// One place the plugin's servers come from, in the order the loader reads them: a bundle by its
// file (what it starts is known once extracted), anything else as its servers. Paths that leave
// the plugin folder are refused with an error.
struct PluginMcpSource {
    QString bundle;
    McpServerMap servers;
};
QList<PluginMcpSource> pluginMcpSources(const LoadedPlugin& plugin, PluginErrors& errors);

// The name a plugin's server is known by: the client's map, permission rules, OAuth entries.
// "plugin:<name>@<marketplace>:<server>", the two parts as pluginMcpNamePart gives them.
QString pluginMcpServerName(const LoadedPlugin& plugin, const QString& server);
// A plugin's or marketplace's name as it is part of a server's name: itself when it is letters,
// digits and "-" (not first); otherwise "-" and every other character as "-" and four hex digits.
// One way back only, and nothing in it a tool name would change.
QString pluginMcpNamePart(const QString& part);
// The names of the servers the plugin declares, a bundle's as its extraction names it, each also
// as it was named before it carried the marketplace: what is stored under them goes with it.
QStringList pluginDeclaredMcpServerNames(const LoadedPlugin& plugin);

// Never fails; bundles are fetched and extracted as needed.
Task<PluginMcpServers> extractMcpServersFromPlugins(QList<LoadedPlugin> plugins, QString userId);
// .mcp.json, then the manifest's "mcpServers" (files, bundles, inline entries); a later server
// of the same name replaces an earlier one. Empty when the plugin has none.
Task<PluginMcpServers> loadPluginMcpServers(LoadedPlugin plugin);

// Plugin variables, then (with values) the plugin's options, then the environment. Throws
// StateError when an option placeholder has no value.
// The option values a server of the plugin starts with (the plugin's and its channel's), as the
// load that checked its consent first read them; none when it takes none.
std::optional<PluginOptionValues> pluginMcpUserConfig(const LoadedPlugin& plugin, const QString& serverName);
McpServerConfig resolvePluginMcpEnvironment(const McpServerConfig& entry, const LoadedPlugin& plugin, const QString& userId,
                                            const std::optional<PluginOptionValues>& values);

// The server map of a .mcp.json-shaped file below root (an absolute path names itself); none for
// a missing or unreadable file or one without a usable server. With reads, as the plugin's load
// first read it.
std::optional<McpServerMap> loadMcpServersFromFile(const QString& root, const QString& relativePath, PluginFileReads* reads = nullptr);

} // namespace tallisk
