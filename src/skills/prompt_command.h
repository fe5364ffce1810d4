#pragma once

#include "skills/frontmatter.h"
#include "types/command.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/effort.h"
#include "utils/hooks/hook_config.h"
#include "utils/prompt_shell_execution.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

enum class CommandContext { inline_, fork };
// managed, localSettings and policySettings are known to the listings; no loader makes them.
enum class LoadedFrom { skills, commandsDeprecated, plugin, bundled, mcp, managed };
enum class CommandSource { userSettings, projectSettings, plugin, bundled, mcp, builtin, localSettings, policySettings };

QString loadedFromName(LoadedFrom value);
QString commandSourceName(CommandSource value);

// What the caller of a skill hands to its prompt builder.
struct SkillInvokeContext {
    QString sessionId;
    PromptShellRunner shellRunner;
    std::optional<QList<MessagePtr>> messages;
    QString sessionMemory;
    std::optional<QString> userId;
    std::optional<QString> projectId;
};

// A slash command whose body is a prompt; every skill is one.
struct PromptCommand : Command {
    PromptCommand() { kind = Kind::prompt; }

    QString description;
    std::optional<QString> descriptionZh;
    bool hasUserSpecifiedDescription = false;
    std::optional<QString> whenToUse;
    std::optional<QString> argumentHint;
    bool userInvocable = true;
    bool disableModelInvocation = false;
    std::optional<QString> version;
    QStringList platforms{QStringLiteral("desktop")};
    QString content;
    CommandContext context = CommandContext::inline_;
    QStringList allowedTools;
    std::optional<QString> model;
    QStringList argumentNames;
    std::optional<Json> pluginInfo;
    std::optional<HooksConfig> hooks;
    std::optional<QString> skillRoot;
    std::optional<QString> agent;
    std::optional<EffortValue> effort;
    std::optional<FrontmatterShell> shell;
    std::optional<QStringList> paths;
    std::optional<QString> resourceUri;
    // The MCP prompt as its server named it, where the skill's name had to be cut or made one line.
    std::optional<QString> mcpPromptName;
    std::optional<LoadedFrom> loadedFrom;
    CommandSource source = CommandSource::userSettings;
    bool isHidden = false;
    bool isMcp = false;
    QStringList activationConditions;
    QStringList domains;
    std::function<Task<QString>(QString arguments, SkillInvokeContext context)> getPromptForCommand;

    bool isForDesktop() const { return platforms.contains(QStringLiteral("desktop")); }
};

using PromptCommandPtr = std::shared_ptr<const PromptCommand>;

} // namespace tallisk
