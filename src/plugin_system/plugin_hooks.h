#pragma once

#include "plugin_system/plugin_types.h"
#include "utils/hooks/hook_registry.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The hooks of one hooks file of the plugin at root ("hooks" object: event -> matcher groups);
// throws on any failure, a file leading out of the plugin included.
HooksConfig loadPluginHooks(const QString& root, const QString& relative, const QString& pluginName);

// hooks/hooks.json, then the manifest's "hooks" entries (files or inline objects), merged per
// event in order of first appearance. Problems go to errors; none when nothing loaded.
std::optional<HooksConfig> loadAndMergePluginHooks(const PluginManifest& manifest, const QString& root,
                                                   const QString& pluginId, PluginErrors& errors);

// The enabled plugins' hooks by event, plugin variables filled in, each tagged with its plugin
// root and the source plugin. Event names that are no wire names are skipped.
EventHookMap loadPluginHooksResolved(const QList<LoadedPlugin>& plugins, const QString& userId);

} // namespace tallisk
