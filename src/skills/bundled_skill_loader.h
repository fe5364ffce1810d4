#pragma once

#include "services/mcp/mcp_tool_names.h"
#include "skills/prompt_command.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>

namespace tallisk {

class SkillRegistry;
struct McpPromptDescriptor;
struct McpResourceDescriptor;

// The skills shipped as application assets. Four of them build their prompt with a renderer
// of their own; none runs embedded shell commands.
class BundledSkillLoader {
public:
    explicit BundledSkillLoader(SkillRegistry& registry, std::function<Json()> defaultSettingsJson = {})
        : registry_(registry), defaultSettingsJson_(std::move(defaultSettingsJson)) {}

    // Fails (Error of kind file, or SkillFormatError) when an asset is missing or names no skill.
    Task<void> loadAll();
    // One asset's record, as loadAll registers it.
    static PromptCommand skillFromAsset(const QString& text, std::function<Json()> defaultSettingsJson = {});

private:
    SkillRegistry& registry_;
    std::function<Json()> defaultSettingsJson_;
};

// Skills made from the prompts and `skill://` resources of connected MCP servers.
namespace McpSkillLoader {
PromptCommand toSkill(const QString& serverName, const McpPromptDescriptor& prompt);
// Throws std::invalid_argument "Not a skill resource: <uri>" for another scheme.
PromptCommand toResourceSkill(const QString& serverName, const McpResourceDescriptor& resource);
} // namespace McpSkillLoader

// Prompt texts shipped as assets that are not skills.
class PromptLibrary {
public:
    Task<void> loadAll();
    // Throws std::logic_error when loadAll has not run.
    QString body() const;

private:
    QHash<QString, QString> bodies_;
};

} // namespace tallisk
