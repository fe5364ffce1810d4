/*
 * Finds allow rules broad enough to let arbitrary code or subagents run, and takes them out of a
 * permission context. A rule's text is trimmed, lower-cased and compared with fixed lists of
 * program names in a few wildcard spellings. The search covers the allow rules of every layer,
 * while removal touches only user, project and session. Contexts are not edited in place: each
 * step returns a changed copy, and the entry point for auto mode also records the removed rules in
 * it.
 */
#include "utils/permissions/auto_mode_permissions.h"

#include "utils/permissions/command_text.h"

#include <QtCore/QString>

#include <algorithm>
#include <map>
#include <set>

namespace tallisk {

namespace {

// Interpreters, shells, remote shells and command runners. The Windows shells are here too:
// Git Bash runs powershell, pwsh, cmd and wsl as readily as bash.
const std::vector<std::string>& dangerousBashEntries()
{
    // Entries have to be lower case, because rule text is lower-cased before the comparison;
    // "Python" here would match nothing.
    static const std::vector<std::string> entries = {
        "python", "python3", "python2", "node",    "deno",    "tsx",  "ruby",       "perl", "php",
        "lua",    "npx",     "bunx",    "npm run", "yarn run", "pnpm run", "bun run", "bash", "sh",
        "ssh",    "zsh",     "fish",    "eval",    "exec",    "env",  "xargs",      "sudo", "powershell",
        "pwsh",   "cmd",     "wsl"};
    return entries;
}

const std::vector<std::string>& dangerousPowerShellEntries()
{
    // Cmdlets stand beside their aliases, such as iex for invoke-expression and icm for
    // invoke-command, since a rule may use either name.
    static const std::vector<std::string> entries = {
        "python",   "python3",    "python2",         "node",        "deno",          "tsx",
        "ruby",     "perl",       "php",             "lua",         "npx",           "bunx",
        "npm run",  "yarn run",   "pnpm run",        "bun run",     "bash",          "sh",
        "ssh",      "pwsh",       "powershell",      "cmd",         "wsl",           "iex",
        "invoke-expression",      "icm",             "invoke-command", "start-process", "saps",
        "start",    "start-job",  "sajb",            "start-threadjob", "register-objectevent",
        "register-engineevent",   "register-wmievent", "register-scheduledjob", "new-pssession", "nsn",
        "enter-pssession",        "etsn",            "add-type",    "new-object"};
    return entries;
}

std::string lowerTrimmed(const std::string& content)
{
    return QString::fromStdString(trimmedText(content)).toLower().toStdString();
}

// Takes a rule as dangerous when it leaves the entry's arguments open. For "python" that is
// "python", "python:*", "python*" and "python *", but not "python script.py", which names one
// fixed command.
bool matchesEntry(const std::string& t, const std::string& e)
{
    if (t == e || t == e + ":*" || t == e + "*" || t == e + " *")
        return true;
    // Options followed by a wildcard leave the code open too: "node -e *" starts with "node -" and
    // ends in a star.
    return startsWith(t, e + " -") && !t.empty() && t.back() == '*';
}

// A rule without content, with empty content or with a lone star covers every call of its tool.
bool wholeTool(const std::optional<std::string>& content)
{
    return !content || content->empty() || trimmedText(*content) == "*";
}

// The pointers lead into the caller's rules, so the list must not outlive them. Its order is also
// the order in which dangerous rules are reported.
std::vector<std::pair<std::string, const PermissionRuleSet*>> ruleLayers(const PermissionRules& rules)
{
    return {{"bundled", &rules.bundled}, {"platform", &rules.platform}, {"policy", &rules.policy},
            {"user", &rules.user},       {"project", &rules.project},   {"session", &rules.session}};
}

PermissionRuleSet& ruleSet(PermissionRules& rules, const std::string& layer)
{
    if (layer == "user")
        return rules.user;
    if (layer == "project")
        return rules.project;
    if (layer == "session")
        return rules.session;
    if (layer == "policy")
        return rules.policy;
    if (layer == "platform")
        return rules.platform;
    // Any other name lands here too, so a misspelt layer would edit the bundled rules.
    return rules.bundled;
}

bool isStrippableLayer(const std::string& layer) { return layer == "user" || layer == "project" || layer == "session"; }

} // namespace

bool isDangerousBashPermission(const std::string& toolName, const std::optional<std::string>& content)
{
    if (toolName != "Bash")
        return false;
    if (wholeTool(content))
        return true;
    // Content is present here, as wholeTool has already answered for a rule without any.
    const std::string t = lowerTrimmed(*content);
    return std::any_of(dangerousBashEntries().begin(), dangerousBashEntries().end(),
                       [&](const std::string& e) { return matchesEntry(t, e); });
}

bool isDangerousPowerShellPermission(const std::string& toolName, const std::optional<std::string>& content)
{
    if (toolName != "PowerShell")
        return false;
    if (wholeTool(content))
        return true;
    const std::string t = lowerTrimmed(*content);
    for (const std::string& e : dangerousPowerShellEntries()) {
        const auto space = e.find(' ');
        // The suffix belongs to the program and not to the end of the entry: "python" becomes
        // "python.exe", and "npm run" becomes "npm.exe run".
        const std::string exe = space == std::string::npos ? e + ".exe" : e.substr(0, space) + ".exe" + e.substr(space);
        if (matchesEntry(t, e) || matchesEntry(t, exe))
            return true;
    }
    return false;
}

// Content plays no part: Agent(explorer) counts just as Agent does.
bool isDangerousTaskPermission(const std::string& toolName)
{
    return toolName == "Agent" || toolName == "Task";
}

// Only allow rules are looked at, since deny and ask rules hand nothing out. Layers that cannot be
// stripped are reported as well, so callers have to filter by layer themselves.
std::vector<DangerousPermissionInfo> findDangerousClassifierPermissions(const PermissionRules& rules)
{
    std::vector<DangerousPermissionInfo> found;
    for (const auto& [layer, set] : ruleLayers(rules))
        for (const PermissionRule& rule : set->allow)
            if (isDangerousBashPermission(rule.toolName, rule.ruleContent) ||
                isDangerousPowerShellPermission(rule.toolName, rule.ruleContent) ||
                isDangerousTaskPermission(rule.toolName))
                found.push_back({rule, layer});
    return found;
}

QvPermissionContext removeDangerousPermissions(const QvPermissionContext& context,
                                               const std::vector<DangerousPermissionInfo>& found)
{
    // Keyed by layer, so a rule found in one layer is not removed from another. Rules are compared
    // by their text, which removes every duplicate in that layer.
    std::map<std::string, std::set<std::string>> groups;
    for (const DangerousPermissionInfo& info : found)
        if (isStrippableLayer(info.layer))
            groups[info.layer].insert(permissionRuleValueToString(info.rule));
    if (groups.empty())
        return context;
    PermissionRules rules = context.rules;
    for (const auto& [layer, texts] : groups) {
        PermissionRuleSet& set = ruleSet(rules, layer);
        std::vector<PermissionRule> kept;
        for (const PermissionRule& rule : set.allow)
            if (!texts.count(permissionRuleValueToString(rule)))
                kept.push_back(rule);
        set.allow = std::move(kept);
    }
    QvPermissionContext::Changes changes;
    changes.rules = std::move(rules);
    return context.copyWith(changes);
}

QvPermissionContext stripDangerousPermissionsForAutoMode(const QvPermissionContext& context)
{
    const std::vector<DangerousPermissionInfo> found = findDangerousClassifierPermissions(context.rules);
    if (found.empty()) {
        QvPermissionContext::Changes changes;
        // Nothing was found, perhaps because an earlier pass already took the rules out, so its
        // record is kept. Without one an empty set is stored, which leaves the field filled either
        // way.
        changes.strippedDangerousRules = context.strippedDangerousRules.value_or(PermissionRules{});
        return context.copyWith(changes);
    }
    PermissionRules stripped;
    for (const DangerousPermissionInfo& info : found)
        if (isStrippableLayer(info.layer))
            ruleSet(stripped, info.layer).allow.push_back(info.rule);
    QvPermissionContext::Changes changes;
    changes.strippedDangerousRules = stripped;
    // The record is added to the copy that already lacks the rules, so both changes arrive in one
    // context.
    return removeDangerousPermissions(context, found).copyWith(changes);
}

} // namespace tallisk
