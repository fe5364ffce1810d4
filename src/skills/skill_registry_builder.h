#pragma once

#include "skills/filesystem_skill_loader.h"
#include "skills/prompt_command.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class SkillRegistry;

// What one conversation's registry is built from; the state providers fill it.
struct SkillRegistrySources {
    // The conversation's activated conditional skills (its session scope's set); must outlive
    // the registry.
    QSet<QString>* activatedNames = nullptr;
    QString userId;
    QString projectId;
    // Managed settings restrict skills to plugins: no user or project files.
    bool restrictedToPlugins = false;
    // Registers the enabled plugins' skills (through registerPlugin); may be empty.
    std::function<Task<void>(SkillRegistry& registry, QString userId, QString projectDir)> loadPlugins;
    QList<PromptCommandPtr> mcpSkills;
    std::function<Json()> defaultSettingsJson;
    std::function<void(const QString& event, const Json& properties)> logEvent;
    // Hears of the user's and the project's files that were left out; may be empty.
    SkippedSkillFiles onSkippedFiles;
};

// Built-in skills, then (signed in) the user's and the project's files and the plugins, then
// the MCP skills; any failure fails the build.
Task<std::shared_ptr<SkillRegistry>> buildSkillRegistry(SkillRegistrySources sources);

// Replaces the registry's MCP skills with the list.
void replaceRemoteSkills(SkillRegistry& registry, const QList<PromptCommandPtr>& mcpSkills);

// The folders to watch: the user's skills and commands, then the active project's.
QStringList skillWatchRoots(const QString& userId, const QString& activeProjectId);

} // namespace tallisk
