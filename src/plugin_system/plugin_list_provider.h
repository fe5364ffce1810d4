#pragma once

#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/plugin_types.h"
#include "utils/async/task.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class PluginSecretsStore;
class StateContainer;

struct InstalledPluginRow {
    std::optional<QString> descriptionZh;
    PluginManifest manifest;
    QString pluginId;
    std::optional<QString> projectPath;
    PluginScope scope = PluginScope::user;
};

extern const Provider<std::shared_ptr<PluginSecretsStore>> pluginSecretsStoreProvider;
// Fill the option snapshots the component loaders read: the secrets once from the secure
// store, the plain options from the user settings whenever they change.
extern const Provider<AsyncNotifier<bool>> pluginSecretsHydrationProvider;
extern const Provider<bool> pluginConfigsSnapshotProvider;

// The enabled plugins of the active project for the signed-in user; empty while signed out.
extern const Provider<QList<LoadedPlugin>> loadedPluginsProvider;
// One row per installation, read from the registry on disk.
extern const Provider<QList<InstalledPluginRow>> pluginListProvider;

struct KnownMarketplaceRow {
    KnownMarketplace entry;
    QString name;
};
struct MarketplaceCatalogRow {
    bool enabled = false;
    PluginMarketplaceEntry entry;
    bool installed = false;
    QString pluginId;
};
// The signed-in user's known marketplaces in file order; empty while signed out.
extern const Provider<QList<KnownMarketplaceRow>> knownMarketplacesProvider;
// A marketplace's cached catalog (never fetched), or none.
extern const ProviderFamily<std::optional<PluginMarketplace>, QString> marketplaceManifestProvider;
// The catalog's plugins with whether each is installed for the active project and enabled.
extern const ProviderFamily<QList<MarketplaceCatalogRow>, QString> marketplaceCatalogProvider;

// Makes every consumer read the plugins from disk again (after installs, updates, uninstalls
// and enablement changes).
void reloadPlugins(StateContainer& container);

// A copy of the user settings' enabled_plugins; null while signed out or before they are read.
Json currentEnabledPlugins(StateContainer& container);
// Sets (true/false) or removes (none) the plugin's entry in one settings layer; the managed
// scope writes nothing.
Task<void> writePluginEnabled(StateContainer& container, QString userId, QString projectId, PluginScope scope, QString pluginId,
                              std::optional<bool> value);
Task<std::optional<PluginScope>> findPluginEnabledScope(StateContainer& container, QString userId, QString projectId, QString pluginId);
// Removes the plugin's entry from one layer; the project and local layers are reached without a
// project id, so they keep theirs.
Task<void> removePluginEnabledFromScope(StateContainer& container, QString userId, PluginScope scope, QString pluginId);
// Applies changes (plugin id -> flag, or null to remove the entry) to the user settings'
// enabled_plugins as they are inside the settings update: flags that another operation changed
// meanwhile stay as it left them.
void applyEnabledPluginsChanges(StateContainer& container, const Json& changes);

} // namespace tallisk
