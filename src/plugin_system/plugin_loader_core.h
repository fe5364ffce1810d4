#pragma once

#include "plugin_system/plugin_json.h"
#include "plugin_system/plugin_types.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// root joined with a path the plugin names; none for an absolute path or one that leaves the
// plugin folder, by "..", or by a link once resolved (a manifest must not make the loader read
// other folders).
std::optional<QString> pluginPathInside(const QString& root, const QString& relative);

// The one way a plugin's own JSON files are read (its default .mcp.json, hooks/hooks.json,
// .lsp.json, settings.json and those its manifest names): judged by pluginPathInside, so a link
// out of the plugin is refused (Error, file). None when no file is there. With reads, the bytes
// the plugin's load first read.
std::optional<Json> readPluginComponentJson(const QString& root, const QString& relative, PluginFileReads* reads = nullptr);

// The manifest at relative inside the plugin folder root, read through readPluginComponentJson,
// or the default manifest when there is none. Throws FormatError with "Corrupt plugin manifest
// at …" (a manifest leading out of root included) or "Invalid plugin manifest at …"; type errors pass.
PluginManifest loadPluginManifest(const QString& root, const QString& relative, const QString& defaultName, const QString& source);

// One installed plugin folder as a record, with the problems found on the way. Manifest and
// file-system failures escape.
// manifestPath replaces the folder's own .dovivo-plugin/plugin.json.
LoadedPluginResult createPluginFromPath(const QString& root, const QString& pluginId, bool enabled, const QString& defaultName,
                                        const std::optional<QString>& manifestPath = std::nullopt);

// The entries that name an existing folder or file; a PathNotFound error for each other one. An
// existence test that the system cannot answer (a link loop, no permission) throws Error (file).
QStringList validatePluginPaths(const QStringList& paths, const QString& root, const QString& pluginName,
                                const QString& pluginId, PluginComponent component, PluginErrors& errors);

std::optional<Json> loadPluginSettings(const QString& root, const PluginManifest& manifest);
std::optional<Json> parsePluginSettings(const Json& value);

// A string as one path, a list's strings in order, anything else none.
QStringList pluginPathList(const Json& value);

} // namespace tallisk
