#pragma once

#include "agents/subagent_definition.h"
#include "plugin_system/plugin_types.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// The plugin's agent definitions (source plugin), typed "<plugin>:<sub-folders>:<name>", with
// the plugin variables and user options filled into their prompts. Unreadable files are
// skipped; a failing type query of a manifest entry throws.
QList<SubagentDefinition> loadPluginAgents(const LoadedPlugin& plugin, const QString& userId);

// The agent files loadPluginAgents reads, each once and in its order, with the sub-folders below
// the agents entry they sit in. The consent lists agents from this, so it lists what loads.
struct PluginAgentFile {
    QString path;
    QStringList ns;
};
QList<PluginAgentFile> pluginAgentFiles(const LoadedPlugin& plugin);

// The name the agent of file loads under below its plugin's ("<sub-folders>:<name>", its name
// taken from its frontmatter when set), read through the plugin's checked reads; the consent
// names agents by it, so a renamed agent asks again. Throws when the file cannot be read.
QString pluginAgentName(const LoadedPlugin& plugin, const PluginAgentFile& file);

// What a plugin agent's notes are kept under: its plugin's full id (name@marketplace) and its
// name below the plugin, so another marketplace's plugin of that name reads none of them.
QString pluginAgentMemoryKey(const QString& pluginId, const QString& agentName);
// Removes the notes of every agent of the plugin in the user's folder, as its other state goes.
void deletePluginAgentMemory(const QString& userId, const QString& pluginId);

} // namespace tallisk
