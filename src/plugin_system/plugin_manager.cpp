#include "plugin_system/plugin_manager.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_agents.h"
#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_components.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_dependencies.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

Q_LOGGING_CATEGORY(lcPluginManager, "tallisk.plugins")

bool isEnabled(const Json& enabledPlugins, const QString& pluginId)
{
    if (!enabledPlugins.is_object())
        return false;
    const auto it = enabledPlugins.find(pluginId.toStdString());
    return it != enabledPlugins.end() && it->is_boolean() && it->get<bool>();
}

const PluginInstallationEntry& selectInstallation(const QList<PluginInstallationEntry>& list, const std::optional<QString>& project)
{
    if (project) {
        for (PluginScope scope : {PluginScope::local, PluginScope::project})
            for (const PluginInstallationEntry& e : list)
                if (e.scope == scope && e.projectPath == project)
                    return e;
    }
    for (const PluginInstallationEntry& e : list)
        if (e.scope == PluginScope::user)
            return e;
    return list.first();
}

// A plugin's commands, skills, agents and language servers go by its name alone: of the enabled
// plugins of one name (as the disk compares names) from several marketplaces, the one installed
// first loads and the others are refused, so none takes another's names. Refused id -> holder.
QHash<QString, QString> nameHolders(const InstalledPluginsFileV2& registry, const Json& enabledPlugins, const std::optional<QString>& project)
{
    QHash<QString, std::pair<QString, QString>> first;
    for (const auto& [pluginId, installations] : registry.plugins) {
        if (installations.isEmpty() || !isEnabled(enabledPlugins, pluginId))
            continue;
        const PluginInstallationEntry& e = selectInstallation(installations, project);
        const std::pair<QString, QString> key{e.installedAt.value_or(QString()), pluginId};
        const QString name = parsePluginIdentifier(pluginId).name.toCaseFolded();
        if (const auto it = first.constFind(name); it == first.constEnd() || key < *it)
            first.insert(name, key);
    }
    QHash<QString, QString> refused;
    for (const auto& [pluginId, installations] : registry.plugins) {
        if (installations.isEmpty() || !isEnabled(enabledPlugins, pluginId))
            continue;
        const QString holder = first.value(parsePluginIdentifier(pluginId).name.toCaseFolded()).second;
        if (holder != pluginId)
            refused.insert(pluginId, holder);
    }
    return refused;
}

std::optional<QString> resolveInstallPath(const QString& userId, const QString& pluginId, const PluginInstallationEntry& e)
{
    if (!e.installPath.isEmpty() && QFileInfo(e.installPath).isDir())
        return e.installPath;
    const QString versioned = PluginDirectories::versionedCachePath(userId, pluginId, e.version.value_or(QStringLiteral("unknown")));
    if (QFileInfo(versioned).isDir())
        return versioned;
    const QString legacy = PluginDirectories::legacyCachePath(userId, parsePluginIdentifier(pluginId).name);
    if (QFileInfo(legacy).isDir())
        return legacy;
    return std::nullopt;
}

void orphanUnreferenced(const QString& userId, const QStringList& folders)
{
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    for (const QString& folder : folders) {
        if (folder.isEmpty())
            continue;
        bool used = false;
        for (const auto& [id, list] : registry.plugins)
            for (const PluginInstallationEntry& e : list)
                used = used || e.installPath == folder;
        if (used)
            continue;
        PluginCache::markPluginVersionOrphaned(folder);
        // The bundles' extractions are the application's own copies, kept by the folder's path:
        // no other installation runs them any more.
        PluginDirectories::removeTreeNoFollow(mcpbCacheDir(folder));
    }
}

} // namespace

QHash<QString, QString> PluginManager::refusedForTheirName(const QString& userId, const Json& enabledPlugins, const std::optional<QString>& currentProjectPath)
{
    return nameHolders(InstalledPluginsManager::loadInstalledPlugins(userId), enabledPlugins, currentProjectPath);
}

PluginLoadResult PluginManager::loadAllPlugins(const QString& userId, const Json& enabledPlugins,
                                               const std::optional<QString>& currentProjectPath) const
{
    (void)InstalledPluginsManager::migratePluginFilesIfNeeded(userId);
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::getInMemoryInstalledPlugins(userId);
    PluginLoadResult result;
    const QHash<QString, QString> nameHeldBy = nameHolders(registry, enabledPlugins, currentProjectPath);
    for (const auto& [pluginId, installations] : registry.plugins) {
        if (installations.isEmpty())
            continue;
        const bool enabled = isEnabled(enabledPlugins, pluginId);
        const PluginInstallationEntry& installation = selectInstallation(installations, currentProjectPath);
        const std::optional<QString> folder = resolveInstallPath(userId, pluginId, installation);
        if (!folder)
            continue;
        try {
            LoadedPluginResult loaded = createPluginFromPath(*folder, pluginId, enabled, parsePluginIdentifier(pluginId).name);
            if (const QString holder = nameHeldBy.value(pluginId); enabled && !holder.isEmpty()) {
                qCWarning(lcPluginManager, "%s", qPrintable(pluginNameTakenMessage(pluginId, holder)));
                loaded.plugin.enabled = false;
                result.nameTaken.append({pluginId, holder});
                result.disabled << std::move(loaded.plugin);
                continue;
            }
            // Enabled, it starts only what the user agreed to; anything more waits, all of it.
            const quint64 unreadBefore = mcpbHashesNotedUnread();
            const PluginComponentSummary starts = enabled ? summarizeWhatPluginStarts(loaded.plugin) : PluginComponentSummary{};
            const QStringList lines = PluginConsent::runLines(starts);
            // A bundle this load could not hash on the loop: the plugin waits for the read-ahead
            // rather than be judged on a hash it does not have.
            if (enabled && mcpbHashesNotedUnread() != unreadBefore) {
                loaded.plugin.enabled = false;
                result.awaitingBundleHashes << pluginId;
                result.disabled << std::move(loaded.plugin);
                continue;
            }
            // The loaders start from what the check read: a file added since is not there. (A
            // disabled plugin starts nothing; its files are read as they are.)
            if (enabled && loaded.plugin.reads)
                loaded.plugin.reads->seal();
            if (enabled && starts.filesPastLimits) {
                loaded.plugin.enabled = false;
                result.filesPastLimits << pluginId;
                result.disabled << std::move(loaded.plugin);
                continue;
            }
            if (enabled && !PluginConsent::unagreedAtLoad(userId, pluginId, lines).isEmpty()) {
                loaded.plugin.enabled = false;
                result.awaitingConsent << pluginId;
                result.disabled << std::move(loaded.plugin);
                continue;
            }
            if (enabled)
                PluginConsent::noteStartedServers(userId, pluginId, pluginDeclaredMcpServerNames(loaded.plugin));
            (enabled ? result.enabled : result.disabled) << std::move(loaded.plugin);
        } catch (const std::exception&) {
            // A plugin that cannot be read is left out of both lists.
        }
    }
    // The first load over the user's settings closes the taking of earlier enablings as agreed,
    // whether it found plugins enabled or none: what is enabled after it, by whatever route,
    // was not enabled before consents were kept. A load before the settings were read (no map)
    // would leave every enabled plugin waiting, and so would one that held a plugin back for
    // its bundle's hash.
    if (enabledPlugins.is_object() && result.awaitingBundleHashes.isEmpty())
        PluginConsent::endOfLoad(userId);
    const DependencyDemotion demotion = verifyAndDemote(result.enabled + result.disabled);
    if (!demotion.demoted.isEmpty()) {
        QList<LoadedPlugin> demoted;
        for (const LoadedPlugin& p : result.enabled)
            if (demotion.demoted.contains(p.source))
                demoted << p;
        result.enabled.removeIf([&](const LoadedPlugin& p) { return demotion.demoted.contains(p.source); });
        for (const LoadedPlugin& p : demoted)
            if (std::none_of(result.disabled.begin(), result.disabled.end(), [&](const LoadedPlugin& d) { return d.source == p.source; }))
                result.disabled << p;
    }
    return result;
}

bool PluginManager::uninstallPlugin(const QString& userId, const QString& pluginId, const std::optional<PluginScope>& scope,
                                    const std::optional<QString>& projectPath) const
{
    // What is read decides what goes: no other change of the registry comes in between.
    const auto lock = InstalledPluginsManager::lockCacheAndRegistry();
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* list = registry.find(pluginId);
    if (!list || list->isEmpty())
        return false;
    if (!scope) {
        QStringList folders;
        for (const PluginInstallationEntry& e : *list)
            folders << e.installPath;
        InstalledPluginsManager::removeInstalledPlugin(userId, pluginId);
        orphanUnreferenced(userId, folders);
        PluginDirectories::deletePluginDataDir(userId, pluginId);
        deletePluginAgentMemory(userId, pluginId);
        return true;
    }
    const auto match = std::find_if(list->begin(), list->end(), [&](const PluginInstallationEntry& e) {
        return e.scope == *scope && e.projectPath == projectPath;
    });
    if (match == list->end())
        throw StateError(QStringLiteral("Plugin %1 has no %2 installation%3")
                             .arg(pluginId, pluginScopeName(*scope), projectPath ? QStringLiteral(" for ") + *projectPath : QString()));
    const QString folder = match->installPath;
    const qsizetype count = list->size();
    InstalledPluginsManager::removePluginInstallation(userId, pluginId, *scope, projectPath);
    // Other installations still use the data folder and may share the version folder.
    if (count > 1)
        return true;
    orphanUnreferenced(userId, {folder});
    PluginDirectories::deletePluginDataDir(userId, pluginId);
    deletePluginAgentMemory(userId, pluginId);
    return true;
}

bool PluginManager::isPluginInstalledForProject(const QString& userId, const QString& pluginId,
                                                const std::optional<QString>& projectPath, const Json& enabledPlugins) const
{
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* list = registry.find(pluginId);
    if (!list || list->isEmpty() || !enabledPlugins.is_object() || !enabledPlugins.contains(pluginId.toStdString()))
        return false;
    return std::any_of(list->begin(), list->end(), [&](const PluginInstallationEntry& e) {
        return e.scope == PluginScope::user || e.scope == PluginScope::managed || (projectPath && e.projectPath == projectPath);
    });
}

} // namespace tallisk
