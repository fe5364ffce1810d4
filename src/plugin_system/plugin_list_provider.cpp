/*
 * Derives the plugin state the application shows and runs from the signed-in account, its settings
 * and the records on disk: the loaded plugins, the installed rows, the marketplaces and their
 * catalogs. A provider runs again when something it tracks changes; the files are not tracked, so
 * reloadPlugins drops the in-memory records and invalidates the providers by hand. Secrets and
 * option values go into PluginOptionSnapshots under the account they belong to, and loaded plugins
 * are held back while the secrets are being read. The write functions change the map of enabled
 * plugins, either in the user's settings or in one settings layer of a project.
 */
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_mcpb_handler.h"

#include "plugin_system/plugin_cache_exclusions.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/hook_providers.h"
#include "app/state/project_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/skill_registry_providers.h"
#include "platform/account_stores.h"
#include "platform/secure_store.h"
#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_lsp_loader.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_options_storage.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/on_worker.h"
#include "utils/settings/settings_store.h"
#include "utils/state/state_container.h"
#include "services/diagnostics/diagnostic_configuration_observer.h"
#include "utils/hooks/hook_config.h"

#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace tallisk {

namespace {

// With tracked the calling provider runs again when the account changes; without it the caller
// takes the account of this moment. An empty string stands for nobody signed in, which callers
// test for.
QString signedInUser(StateContainer& c, bool tracked)
{
    const std::optional<QString>& id = tracked ? c.track(currentUserIdProvider).value() : c.read(currentUserIdProvider).value();
    return id.value_or(QString());
}

Json userEnabledPlugins(StateContainer& c)
{
    const std::optional<UserSettings>& settings = c.read(userSettingsProvider).value();
    // Not read yet: no map, so that a load now is not taken as the user having none enabled.
    if (!settings)
        return Json();
    // Settings that are read but hold no map mean nothing is enabled: an empty object, distinct
    // from the null above.
    if (!settings->enabledPlugins.is_object())
        return Json::object();
    return settings->enabledPlugins;
}

// The user scope has no layer here, since its map lives in the user settings. Callers must treat
// none as nothing to write to.
std::optional<SettingSource> layerOf(PluginScope scope)
{
    switch (scope) {
    case PluginScope::project:
        return SettingSource::projectSettings;
    case PluginScope::local:
        return SettingSource::localSettings;
    default:
        return std::nullopt;
    }
}

// The key's presence counts, not its value: a plugin switched off with false in a layer still has
// its entry there.
bool hasEntry(const std::optional<Json>& settings, const QString& pluginId)
{
    if (!settings || !settings->is_object())
        return false;
    const auto it = settings->find("enabled_plugins");
    return it != settings->end() && it->is_object() && it->contains(pluginId.toStdString());
}

} // namespace

const Provider<std::shared_ptr<PluginSecretsStore>> pluginSecretsStoreProvider(QStringLiteral("pluginSecretsStoreProvider"), [](StateContainer& c) {
    // Marketplace request headers are secrets too, kept in the same store.
    setMarketplaceHeadersStore(applicationSecureStore());
    // The signed-in account's plugin secrets: another account installing the same plugin starts empty.
    return std::make_shared<PluginSecretsStore>(accountSecrets(signedInUser(c, true)));
});

const Provider<AsyncNotifier<bool>> pluginSecretsHydrationProvider(QStringLiteral("pluginSecretsHydrationProvider"), [](StateContainer& c) {
    std::shared_ptr<PluginSecretsStore> store = c.read(pluginSecretsStoreProvider);
    const QString userId = signedInUser(c, false);
    // Until this account's read answers, the loaders see nothing of whoever came before.
    PluginOptionSnapshots::useAccount(userId);
    // The user id is captured by value, so the secrets are filed under the account they were read
    // for, even if another one has signed in while the store was answering.
    return loadAsync<bool>(c, pluginSecretsHydrationProvider, [store, userId]() -> Task<bool> {
        PluginSecretsMap secrets = co_await store->read();
        PluginOptionSnapshots::setSecretsOf(userId, std::move(secrets));
        co_return true;
    });
});

// Evaluated for its effect, the option values put into the snapshots; the returned true carries
// nothing. It tracks both settings and account, so a change of either fills the snapshots again.
const Provider<bool> pluginConfigsSnapshotProvider(QStringLiteral("pluginConfigsSnapshotProvider"), [](StateContainer& c) {
    const std::optional<UserSettings>& settings = c.track(userSettingsProvider).value();
    const QString userId = signedInUser(c, true);
    PluginOptionSnapshots::useAccount(userId);
    QHash<QString, PluginConfig> configs;
    // Without settings or an account the map stays empty and is still handed over, rather than
    // leaving the call out.
    if (settings && !userId.isEmpty())
        for (const auto& [id, config] : settings->pluginConfigs)
            configs.insert(id, config);
    PluginOptionSnapshots::setConfigsOf(userId, std::move(configs));
    return true;
});

namespace {

// Works in a fixed order: leave early when nothing can be loaded, settle the map of enabled
// plugins, put the option values into the snapshots, then load. The early returns come before the
// tracks further down, so an account with no plugins does not depend on the project or its
// settings. Either a record in memory or the records file on disk is enough to go on.
QList<LoadedPlugin> enabledPlugins(StateContainer& c, const QString& userId)
{
    if (userId.isEmpty())
        return {};
    // Nothing installed (or no app-data root yet): no settings to wait for. An install reloads
    // the plugins.
    if (!FileToolsSandbox::isWarmed()
        || (InstalledPluginsManager::getInMemoryInstalledPlugins(userId).plugins.isEmpty()
            && !QFileInfo::exists(PluginDirectories::installedPluginsV2FilePath(userId))))
        return {};
    const QString projectId = c.track(activeProjectIdProvider).value();
    Json enabled;
    if (!projectId.isEmpty()) {
        const AsyncValue<Json>& effective = c.track(effectiveEnabledPluginsProvider(projectId)).value();
        // A map still loading or one that failed leaves enabled null, and the fallback below takes
        // over. Since the value is tracked, the merged map runs this again once it arrives.
        if (effective.kind == AsyncValue<Json>::Kind::data && effective.value)
            enabled = *effective.value;
    }
    // Until the project's merged map is known, the user's own map stands in.
    if (!enabled.is_object())
        enabled = userEnabledPlugins(c);
    (void)c.read(pluginConfigsSnapshotProvider);
    const bool secretsPending = c.track(pluginSecretsHydrationProvider).value().kind == AsyncValue<bool>::Kind::loading;
    std::optional<QString> projectDir;
    if (!projectId.isEmpty())
        projectDir = FileToolsSandbox::projectDirPathSync(userId, projectId);
    // Loaded even while the secrets are read: the first load over the settings is what ends
    // taking an older build's enablings as agreed, and what is enabled after it must not count.
    PluginLoadResult loaded = PluginManager().loadAllPlugins(userId, enabled, projectDir);
    // A plugin starts with this account's secrets or not at all: until the secure store answers
    // nothing is handed on, and the answer loads again. A failed read leaves them without secrets.
    if (secretsPending)
        return {};
    // The move is written out because a member of a local variable is not moved from implicitly;
    // without it the whole list would be copied.
    return std::move(loaded.enabled);
}

} // namespace

// Moves on after each read-ahead of bundles that a load on the loop left unhashed: what waited
// for them is loaded again.
namespace {
// A counter whose number means nothing; what matters is that it changes. Providers that track it
// run again after each notification.
class BundleHashesRead : public Notifier<int> {
public:
    // The callback holds this, so the object must stay at the address it registered from, and the
    // destructor must take the registration back before the object is gone.
    BundleHashesRead() : id_(whenMcpbHashesRead([this] { set(value() + 1); })) {}
    ~BundleHashesRead() override { stopWhenMcpbHashesRead(id_); }

private:
    quint64 id_;
};
} // namespace

const Provider<BundleHashesRead> pluginBundleHashesReadProvider(QStringLiteral("pluginBundleHashesReadProvider"),
                                                                [](StateContainer&) { return BundleHashesRead(); });

const Provider<QList<LoadedPlugin>> loadedPluginsProvider(QStringLiteral("loadedPluginsProvider"), [](StateContainer& c) {
    (void)c.track(pluginBundleHashesReadProvider);
    const QString userId = signedInUser(c, true);
    QList<LoadedPlugin> plugins = enabledPlugins(c, userId);
    // Called on every evaluation, also with an empty list, so that signing out or switching off
    // the last plugin reaches the language servers too.
    retainPluginLspServers(plugins, userId);
    return plugins;
});

const Provider<QList<InstalledPluginRow>> pluginListProvider(QStringLiteral("pluginListProvider"), [](StateContainer& c) {
    // The page of these rows shows which are on, which reads their bundles' hashes.
    (void)c.track(pluginBundleHashesReadProvider);
    QList<InstalledPluginRow> rows;
    const QString userId = signedInUser(c, true);
    if (userId.isEmpty())
        return rows;
    // One plugin id can have several installations, in different scopes or projects. Each gets a
    // row of its own, with the manifest read from its own folder.
    for (const auto& [pluginId, installations] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins) {
        for (const PluginInstallationEntry& e : installations) {
            QString manifestPath = QStringLiteral(".dovivo-plugin/plugin.json");
            // The manifest in the plugin's hidden folder wins; the one at the root is taken when
            // that is not a regular file.
            if (!QFileInfo(e.installPath + u'/' + manifestPath).isFile())
                manifestPath = QStringLiteral("plugin.json");
            try {
                // The part of the id before the first @ goes along as the name: "fmt@tools" passes
                // "fmt".
                const PluginManifest manifest = loadPluginManifest(e.installPath, manifestPath, pluginId.section(u'@', 0, 0), pluginId);
                std::optional<QString> descriptionZh = manifest.descriptionZh;
                // The marketplace's catalog is opened just for a manifest without this description
                // and an id that names a marketplace. The entry is looked up by the manifest's
                // name, not by the id, and without a match the description stays absent.
                if (const std::optional<QString> marketplace = parsePluginIdentifier(pluginId).marketplace; !descriptionZh && marketplace)
                    if (const std::optional<PluginMarketplace> catalog = readMarketplaceCatalog(userId, *marketplace))
                        if (const PluginMarketplaceEntry* entry = catalog->findPlugin(manifest.name))
                            descriptionZh = entry->descriptionZh;
                rows << InstalledPluginRow{descriptionZh, manifest, pluginId, e.projectPath, e.scope};
            } catch (const std::exception&) {
                // A corrupt manifest drops its row only.
            }
        }
    }
    return rows;
});

// Tracks the account alone. A change to the marketplaces file does not run this again by itself;
// reloadPlugins invalidates it.
const Provider<QList<KnownMarketplaceRow>> knownMarketplacesProvider(QStringLiteral("knownMarketplacesProvider"), [](StateContainer& c) {
    QList<KnownMarketplaceRow> rows;
    const QString userId = signedInUser(c, true);
    if (userId.isEmpty())
        return rows;
    for (const auto& [name, entry] : KnownMarketplacesFile::loadKnownMarketplaces(userId))
        rows << KnownMarketplaceRow{entry, name};
    return rows;
});

// One catalog per marketplace name. marketplaceCatalogProvider tracks this value, so invalidating
// a name here renews its rows as well.
const ProviderFamily<std::optional<PluginMarketplace>, QString> marketplaceManifestProvider(
    QStringLiteral("marketplaceManifestProvider"), [](StateContainer& c, const QString& name) -> std::optional<PluginMarketplace> {
        const QString userId = signedInUser(c, true);
        if (userId.isEmpty())
            return std::nullopt;
        return readMarketplaceCatalog(userId, name);
    });

const ProviderFamily<QList<MarketplaceCatalogRow>, QString> marketplaceCatalogProvider(
    QStringLiteral("marketplaceCatalogProvider"), [](StateContainer& c, const QString& name) {
        QList<MarketplaceCatalogRow> rows;
        // Whether a plugin is on reads its bundles' hashes.
        (void)c.track(pluginBundleHashesReadProvider);
        const std::optional<PluginMarketplace>& catalog = c.track(marketplaceManifestProvider(name));
        const QString userId = signedInUser(c, true);
        if (!catalog || userId.isEmpty())
            return rows;
        const std::optional<UserSettings>& settings = c.track(userSettingsProvider).value();
        // The user's own map decides here, not the project's merged one that loading prefers.
        // Settings not read yet count as an empty map, and since they are tracked the rows are
        // built again when they arrive.
        const Json enabled = settings && settings->enabledPlugins.is_object() ? settings->enabledPlugins : Json::object();
        const QString projectId = c.track(activeProjectIdProvider).value();
        std::optional<QString> projectDir;
        if (!projectId.isEmpty())
            projectDir = FileToolsSandbox::projectDirPathSync(userId, projectId);
        const PluginManager manager;
        for (const PluginMarketplaceEntry& entry : catalog->plugins) {
            // Built the same way as the keys of the enabled map: entry "fmt" of marketplace
            // "tools" is "fmt@tools".
            const QString pluginId = entry.name + u'@' + name;
            const bool installed = manager.isPluginInstalledForProject(userId, pluginId, projectDir, enabled);
            // A missing key and a value that is not a boolean both count as off. The consent is
            // asked last, so its cost falls on plugins that are installed and enabled, not on the
            // whole catalog.
            const auto it = enabled.find(pluginId.toStdString());
            // One waiting for the user's consent runs nothing: it is not shown as on.
            const bool on = installed && it != enabled.end() && it->is_boolean() && it->get<bool>()
                            && PluginConsent::unagreedForInstalled(userId, pluginId).isEmpty();
            rows << MarketplaceCatalogRow{on, entry, installed, pluginId};
        }
        return rows;
    });

// Makes the plugin state follow the disk again. The in-memory records and cache exclusions are
// dropped before the providers are invalidated; the other way round, a provider evaluated in
// between would be built from the old records and stay so.
void reloadPlugins(StateContainer& c)
{
    const QString userId = signedInUser(c, false);
    if (!userId.isEmpty()) {
        InstalledPluginsManager::resetInMemoryInstalledPlugins(userId);
        clearPluginCacheExclusions(userId);
    }
    const std::shared_ptr<Notifier<int>>& tick = c.read(skillReloadTickProvider);
    // Any new value will do: raising the tick is what makes those who track it run again.
    tick->set(tick->value() + 1);
    c.invalidate(loadedPluginsProvider);
    c.invalidate(pluginListProvider);
    c.invalidate(knownMarketplacesProvider);
    // A family is invalidated key by key, so each marketplace name in use now gets its turn.
    for (const QString& name : marketplaceManifestProvider.liveKeys())
        c.invalidate(marketplaceManifestProvider(name));
    // The hook registry is process-wide: its plugin layer is refreshed now, not at its next read.
    (void)c.read(hookRegistryProvider);
}

// Null means unknown, either because nobody is signed in or because the settings are not read yet.
// An empty object means that nothing is enabled, so callers should not treat the two alike.
Json currentEnabledPlugins(StateContainer& c)
{
    if (signedInUser(c, false).isEmpty())
        return Json();
    return userEnabledPlugins(c);
}

// Sets the plugin's entry to true or false, or erases it when value is none. The user scope is a
// single update through the settings controller; project and local scope load the layer, change it
// and save it whole. The strings are taken by value because the coroutine outlives the caller's
// arguments across its waits; the container is a reference and must live until the task ends.
Task<void> writePluginEnabled(StateContainer& c, QString userId, QString projectId, PluginScope scope, QString pluginId,
                              std::optional<bool> value)
{
    const std::string key = pluginId.toStdString();
    if (scope == PluginScope::user) {
        c.read(userSettingsControllerProvider)->update([key, value](const UserSettings& s) -> std::optional<UserSettings> {
            // The change is made on a copy of the settings the controller passes in, not on a
            // value read earlier, so their other fields go back as they are.
            UserSettings next = s;
            if (!next.enabledPlugins.is_object())
                next.enabledPlugins = Json::object();
            if (value)
                next.enabledPlugins[key] = *value;
            else
                next.enabledPlugins.erase(key);
            return next;
        });
        co_return;
    }
    const std::optional<SettingSource> source = layerOf(scope);
    // A scope with neither a user map nor a layer ends here, with nothing written and no error.
    if (!source)
        co_return;
    std::shared_ptr<SettingsStore> store = c.read(settingsStoreProvider);
    std::optional<Json> loaded = co_await store->load(*source, projectId, userId);
    // The layer's other settings are carried along, since the save below writes the whole object.
    // A layer that is absent or not an object starts as an empty one.
    Json settings = loaded && loaded->is_object() ? *loaded : Json::object();
    // The map is rebuilt from its boolean entries, so anything else is dropped by this write. With
    // {"a@m": true, "b@m": "x"} and "c@m" set to false, {"a@m": true, "c@m": false} is saved.
    Json map = Json::object();
    if (const auto it = settings.find("enabled_plugins"); it != settings.end() && it->is_object())
        for (auto e = it->begin(); e != it->end(); ++e)
            if (e->is_boolean())
                map[e.key()] = *e;
    if (value)
        map[key] = *value;
    else
        map.erase(key);
    // Erasing the last entry leaves an empty map under the key, not a missing key.
    settings["enabled_plugins"] = std::move(map);
    Task<void> saving = store->save(*source, settings, projectId, userId);
    co_await std::move(saving);
}

// Finds the scope holding the plugin's entry, asking local first, then project, then user; the
// first hit wins, even if its value is false. Without a project the two layers are skipped.
Task<std::optional<PluginScope>> findPluginEnabledScope(StateContainer& c, QString userId, QString projectId, QString pluginId)
{
    if (!projectId.isEmpty()) {
        std::shared_ptr<SettingsStore> store = c.read(settingsStoreProvider);
        const std::optional<Json> local = co_await store->load(SettingSource::localSettings, projectId, userId);
        if (hasEntry(local, pluginId))
            co_return PluginScope::local;
        const std::optional<Json> project = co_await store->load(SettingSource::projectSettings, projectId, userId);
        if (hasEntry(project, pluginId))
            co_return PluginScope::project;
    }
    // contains() is false on a null value, so user settings that are not read yet give none here.
    if (userEnabledPlugins(c).contains(pluginId.toStdString()))
        co_return PluginScope::user;
    co_return std::nullopt;
}

Task<void> removePluginEnabledFromScope(StateContainer& c, QString userId, PluginScope scope, QString pluginId)
{
    // Passing no value is what turns the write into an erase.
    Task<void> writing = writePluginEnabled(c, std::move(userId), QString(), scope, std::move(pluginId), std::nullopt);
    co_await std::move(writing);
}

// Applies a batch of changes to the user's map in one update. A boolean sets its entry and any
// other value erases it: {"a@m": true, "b@m": null} enables a@m, removes b@m and leaves the rest
// of the map alone.
void applyEnabledPluginsChanges(StateContainer& c, const Json& changes)
{
    // Nothing to change means no update at all, so the settings are not written for it.
    if (!changes.is_object() || changes.empty())
        return;
    c.read(userSettingsControllerProvider)->update([changes](const UserSettings& s) -> std::optional<UserSettings> {
        UserSettings next = s;
        if (!next.enabledPlugins.is_object())
            next.enabledPlugins = Json::object();
        for (auto it = changes.begin(); it != changes.end(); ++it) {
            if (it->is_boolean())
                next.enabledPlugins[it.key()] = *it;
            else
                next.enabledPlugins.erase(it.key());
        }
        return next;
    });
}


namespace {
// The single path comes first, then the list, as one array: "skills" with ["extra"] gives
// ["skills", "extra"]. Repeated paths are kept.
Json pathsJson(const std::optional<QString>& single, const QStringList& more)
{
    QStringList all;
    if (single)
        all << *single;
    return all + more;
}

// The constant exists so that its initializer runs at program start and registers the summaries.
// Objects in one source file are initialized in the order they are defined, so this has to stay
// below the providers it names.
[[maybe_unused]] const bool pluginsSummarised = [] {
    auto& observer = *DiagnosticConfigurationObserver::instance();
    observer.summarise(loadedPluginsProvider, [](const QList<LoadedPlugin>& plugins) {
        Json out = Json::array();
        // Absent optional values are written as null, apart from the server map, which becomes an
        // empty object. The keys are therefore the same for every plugin.
        for (const LoadedPlugin& p : plugins)
            out.push_back(Json{{"name", p.name},
                               {"version", p.manifest.version ? Json(*p.manifest.version) : Json()},
                               {"path", p.path},
                               {"source", p.source},
                               {"repository", p.repository},
                               {"enabled", p.enabled},
                               {"builtin", p.isBuiltin},
                               {"revision", p.sha ? Json(*p.sha) : Json()},
                               {"skills_paths", pathsJson(p.skillsPath, p.skillsPaths)},
                               {"commands_paths", pathsJson(p.commandsPath, p.commandsPaths)},
                               {"mcp_servers", p.mcpServers ? *p.mcpServers : Json::object()},
                               {"hooks", p.hooksConfig ? hooksSettingsToJson(*p.hooksConfig) : Json()}});
        return out;
    });
    observer.summarise(pluginListProvider, [](const QList<InstalledPluginRow>& rows) {
        Json out = Json::array();
        for (const InstalledPluginRow& row : rows)
            out.push_back(Json{{"id", row.pluginId},
                               {"version", row.manifest.version ? Json(*row.manifest.version) : Json()},
                               {"scope", pluginScopeName(row.scope)},
                               {"project_path", row.projectPath ? Json(*row.projectPath) : Json()}});
        return out;
    });
    return true;
}();
} // namespace

} // namespace tallisk
