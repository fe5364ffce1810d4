#include "plugin_system/plugin_options_persistence.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/mcp/mcp_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "plugin_system/plugin_list_provider.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_tool_names.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/settings/settings_store.h"
#include "utils/state/state_container.h"

#include <QtCore/QHash>

#include <algorithm>
#include <functional>

namespace tallisk {

namespace {

using PluginSecretValues = QList<std::pair<QString, QString>>;

// Whose values a change is: taken before it awaits, so it never lands in the next account's snapshot.
QString currentAccount(StateContainer& c)
{
    try {
        return c.read(currentUserIdProvider).value().value_or(QString());
    } catch (const std::exception&) {
        // No account state (no backend): nobody's, taken only while no account is followed.
        return {};
    }
}

PluginSecretsMap withSecretsEntry(PluginSecretsMap map, const QString& key, const PluginSecretValues& values)
{
    map.removeIf([&key](const auto& e) { return e.first == key; });
    if (!values.isEmpty())
        map.append({key, values});
    return map;
}

PluginConfig pluginConfigOf(const UserSettings& s, const QString& pluginId)
{
    for (const auto& [id, config] : s.pluginConfigs)
        if (id == pluginId)
            return config;
    return {};
}

void putPluginConfig(UserSettings& s, const QString& pluginId, std::optional<PluginConfig> config)
{
    auto& list = s.pluginConfigs;
    auto it = std::find_if(list.begin(), list.end(), [&pluginId](const auto& e) { return e.first == pluginId; });
    if (!config) {
        if (it != list.end())
            list.erase(it);
    } else if (it != list.end()) {
        it->second = *config;
    } else {
        list.emplace_back(pluginId, *config);
    }
}

// An allow rule for a server's tools, or for every tool of it ("Always allow" on one of them).
bool namesServerOf(const PermissionRule& rule, const QStringList& servers)
{
    const QString tool = QString::fromStdString(rule.toolName);
    return std::any_of(servers.begin(), servers.end(), [&](const QString& server) {
        return tool == mcpServerRuleName(server) || tool.startsWith(getMcpPrefix(server));
    });
}

// The allow rules naming the servers leave both layers of every project the user has, so that a
// later plugin whose servers take those names is asked again. Deny and ask rules stay: they allow
// nothing. A layer without such a rule is not written; one that cannot be read or written is left
// for the user to see on the permissions page.
Task<void> forgetAllowRulesInProjects(StateContainer& c, QString userId, QStringList servers)
{
    if (servers.isEmpty() || userId.isEmpty())
        co_return;
    std::shared_ptr<SettingsStore> store;
    QStringList projects;
    try {
        store = c.read(settingsStoreProvider);
        for (const ResolvedProject& project : c.read(allProjectsProvider))
            if (!project.meta.id.isEmpty())
                projects << project.meta.id;
    } catch (const std::exception&) {
        co_return;
    }
    if (!store)
        co_return;
    projects.removeDuplicates();
    for (const QString& project : projects)
        for (const SettingSource layer : {SettingSource::projectSettings, SettingSource::localSettings}) {
            try {
                Task<std::optional<Json>> loading = store->load(layer, project, userId);
                std::optional<Json> settings = co_await std::move(loading);
                if (!settings || !settings->is_object() || !settings->contains("permissions"))
                    continue;
                Json& permissions = (*settings)["permissions"];
                if (!permissions.is_object() || !permissions.contains("allow") || !permissions["allow"].is_array())
                    continue;
                Json kept = Json::array();
                for (const Json& text : permissions["allow"])
                    if (!text.is_string() || !namesServerOf(permissionRuleValueFromString(text.get<std::string>()), servers))
                        kept.push_back(text);
                if (kept.size() == permissions["allow"].size())
                    continue;
                permissions["allow"] = std::move(kept);
                Task<void> saving = store->save(layer, std::move(*settings), project, userId);
                co_await std::move(saving);
            } catch (const std::exception&) {
            }
        }
}

// Applies the change in memory (the controller saves it later) and makes the result the
// snapshot the loaders read.
void changePluginConfigs(StateContainer& c, std::function<void(UserSettings&)> change)
{
    const std::optional<UserSettings> next = c.read(userSettingsControllerProvider)->update([change](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings copy = s;
        change(copy);
        return copy;
    });
    if (!next)
        return;
    QHash<QString, PluginConfig> configs;
    for (const auto& [id, config] : next->pluginConfigs)
        configs.insert(id, config);
    PluginOptionSnapshots::setConfigsOf(currentAccount(c), std::move(configs));
}

// Splits values and replaces the secrets entry under key (none when there are no sensitive
// values); the map written becomes the snapshot. A key the store already holds stays there
// whatever the declarations say now, so a manifest cannot move a secret into the settings.
// The plain values.
Task<Json> storeSecretsEntry(StateContainer& c, QString key, PluginOptionValues values, PluginUserConfigMap declarations)
{
    std::shared_ptr<PluginSecretsStore> store = c.read(pluginSecretsStoreProvider);
    const QString userId = currentAccount(c);
    auto plain = std::make_shared<Json>(Json::object());
    // Named first: a lambda made inside the co_await expression is destroyed twice by g++ 12.
    std::function<PluginSecretsMap(PluginSecretsMap)> change = [key, values, declarations, plain](PluginSecretsMap map) {
        QSet<QString> held;
        for (const auto& [k, entry] : map)
            if (k == key)
                for (const auto& [option, value] : entry)
                    held.insert(option);
        auto split = splitBySensitivity(values, declarations, held);
        *plain = std::move(split.first);
        return withSecretsEntry(std::move(map), key, split.second);
    };
    Task<PluginSecretsMap> updating = store->update(std::move(change));
    PluginSecretsMap secrets = co_await std::move(updating);
    PluginOptionSnapshots::setSecretsOf(userId, std::move(secrets));
    co_return *plain;
}

} // namespace

Task<void> persistPluginOptions(StateContainer& c, QString pluginId, PluginOptionValues values, PluginUserConfigMap declarations)
{
    Task<Json> storing = storeSecretsEntry(c, pluginId, std::move(values), std::move(declarations));
    const Json plain = co_await std::move(storing);
    changePluginConfigs(c, [pluginId, plain](UserSettings& s) {
        PluginConfig config = pluginConfigOf(s, pluginId);
        config.options = plain;
        putPluginConfig(s, pluginId, config);
    });
}

Task<void> persistMcpServerUserConfig(StateContainer& c, QString pluginId, QString serverName, PluginOptionValues values,
                                      PluginUserConfigMap declarations)
{
    Task<Json> storing = storeSecretsEntry(c, pluginId + u'/' + serverName, std::move(values), std::move(declarations));
    const Json plain = co_await std::move(storing);
    changePluginConfigs(c, [pluginId, serverName, plain](UserSettings& s) {
        PluginConfig config = pluginConfigOf(s, pluginId);
        if (!config.mcpServers.is_object())
            config.mcpServers = Json::object();
        config.mcpServers[serverName.toStdString()] = plain;
        putPluginConfig(s, pluginId, config);
    });
}

Task<void> forgetStoredPluginState(StateContainer& c, std::function<bool(const QString& pluginId)> owns, QStringList serverNames)
{
    // Tokens first: a failure there leaves the options, so the user can try again with the same
    // result instead of keeping a token nothing lists any more.
    std::shared_ptr<McpOAuthTokenStore> tokens = serverNames.isEmpty() ? nullptr : c.read(mcpOAuthTokenStoreProvider);
    for (const QString& server : serverNames) {
        Task<void> clearing = tokens->clearToken(server);
        co_await std::move(clearing);
    }
    std::shared_ptr<PluginSecretsStore> store = c.read(pluginSecretsStoreProvider);
    const QString userId = currentAccount(c);
    // A secrets key is the plugin id, or the plugin id "/" server; ids hold no "/".
    std::function<PluginSecretsMap(PluginSecretsMap)> change = [owns](PluginSecretsMap map) {
        map.removeIf([&](const auto& e) { return owns(e.first.section(u'/', 0, 0)); });
        return map;
    };
    Task<PluginSecretsMap> updating = store->update(std::move(change));
    PluginSecretsMap secrets = co_await std::move(updating);
    PluginOptionSnapshots::setSecretsOf(userId, std::move(secrets));
    changePluginConfigs(c, [owns, serverNames](UserSettings& s) {
        std::erase_if(s.pluginConfigs, [&](const auto& e) { return owns(e.first); });
        std::erase_if(s.permissions.allow, [&](const PermissionRule& rule) { return namesServerOf(rule, serverNames); });
    });
    Task<void> rules = forgetAllowRulesInProjects(c, userId, serverNames);
    co_await std::move(rules);
}

} // namespace tallisk
