#pragma once

#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/plugin_installation.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

// Persists what an operation changes in the enabled-plugins map: plugin id -> true, or null for
// an entry to remove. The writer applies them to the map as it is by then, so operations that
// overlap keep each other's flags; the operations never write settings themselves.
using EnabledPluginsWriter = std::function<Task<void>(Json changes)>;

struct AddMarketplaceResult {
    QString name;
    int pluginCount = 0;
};

struct InstallFromMarketplaceResult {
    QStringList closure; // dependencies first, the requested plugin last
    QString message;
    QString pluginId;
};

namespace MarketplaceOperations {

// A catalog whose name another known marketplace holds fails with MarketplaceNameTakenError
// unless replaceTaken (the user was asked).
Task<AddMarketplaceResult> addMarketplace(QString userId, QString input, bool replaceTaken = false);
// Uninstalls the marketplace's plugins in every scope, forgets it and deletes its cache. An
// unknown name does nothing.
Task<void> removeMarketplace(QString userId, QString name, Json enabledPlugins, EnabledPluginsWriter onEnabledChanged);
Task<PluginMarketplace> refreshMarketplace(QString userId, QString name);
// The plugin with the dependencies not yet enabled, each before those that need it; all of
// them enabled afterwards.
Task<InstallFromMarketplaceResult> installFromMarketplace(QString userId, QString marketplaceName, QString pluginName, Json enabledPlugins,
                                                          EnabledPluginsWriter onEnabledChanged);
Task<PluginUpdateResult> updateInstalledPlugin(QString userId, QString pluginId);

} // namespace MarketplaceOperations

// A built-in marketplace suggestion of the marketplace page.
struct MarketplacePreset {
    QString displayName; // English, translated when shown
    QString url;
};
const QList<MarketplacePreset>& marketplacePresets();
void setMarketplacePresets(QList<MarketplacePreset> presets);
bool isPresetAdded(const MarketplacePreset& preset, const KnownMarketplaces& known);
// Whether a known marketplace is one of the official ones: an official name fetched from one of
// the built-in suggestions. Anyone may write an official name into a catalog; only the sources
// this build names carry it.
bool isOfficialMarketplace(const QString& name, const KnownMarketplace& entry);
// The automatic update switch of a known marketplace: its own setting, else on for an official one
// (as above, office-work-plugins excepted). Every reader of the switch asks here.
bool isKnownMarketplaceAutoUpdate(const QString& name, const KnownMarketplace& entry);

} // namespace tallisk
