#pragma once

#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_types.h"
#include "skills/prompt_command.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class SkillRegistry;

// Registers the enabled plugins' commands and skills into one conversation's registry.
class PluginLoader {
public:
    PluginLoader(SkillRegistry& registry, PluginManager manager = {}) : registry_(registry), manager_(manager) {}

    // The files are read on a worker; registration happens on the caller's thread. A plugin
    // whose build fails contributes nothing.
    Task<void> loadAll(QString userId, std::optional<QString> projectPath, Json enabledPlugins);

private:
    SkillRegistry& registry_;
    PluginManager manager_;
};

// The plugin's commands (files, folders, inline content) and skills (folders with a SKILL.md),
// named "<plugin>:…". Files that cannot be read or parsed are skipped.
QList<PromptCommand> loadPluginCommandsAndSkills(const LoadedPlugin& plugin, const QString& userId);
// The same commands and skills with their allowed tools as the files write them.
QList<PromptCommand> pluginCommandsAsWritten(const LoadedPlugin& plugin);

} // namespace tallisk
