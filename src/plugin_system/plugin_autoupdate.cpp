/*
 * Brings the plugins of self-updating marketplaces up to date and tells a listener which ones
 * changed. A run selects the marketplaces, refreshes them one after another and only then updates
 * their installed plugins. The changed ids go to reportPluginsAutoUpdated, which calls the
 * installed callback or keeps them in a process-wide state until onPluginsAutoUpdated hands them
 * over. A marketplace or installation that fails with a standard exception is logged and the run
 * moves on to the next.
 */
#include "plugin_system/plugin_autoupdate.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_operations.h"

#include <QtCore/QLoggingCategory>

#include <memory>

namespace tallisk {

namespace {
Q_LOGGING_CATEGORY(lcAutoUpdate, "tallisk.plugins.autoupdate")

struct AutoUpdateState {
    std::shared_ptr<PluginsAutoUpdatedCallback> callback;
    QStringList pending;
};

AutoUpdateState& autoUpdateState()
{
    static AutoUpdateState state;
    return state;
}
} // namespace

std::function<void()> onPluginsAutoUpdated(PluginsAutoUpdatedCallback callback)
{
    auto& s = autoUpdateState();
    auto installed = std::make_shared<PluginsAutoUpdatedCallback>(std::move(callback));
    s.callback = installed;
    if (!s.pending.isEmpty()) {
        // Emptied before the call, so a callback that registers another one from inside does not
        // have the same ids delivered twice.
        const QStringList pending = std::exchange(s.pending, {});
        (*installed)(pending);
    }
    // The returned function does not keep the callback alive: once another has replaced it, weak
    // no longer yields the current one and the call does nothing.
    std::weak_ptr<PluginsAutoUpdatedCallback> weak = installed;
    return [weak] {
        auto& state = autoUpdateState();
        if (auto current = weak.lock(); current && state.callback == current)
            state.callback.reset();
    };
}

void reportPluginsAutoUpdated(const QStringList& pluginIds)
{
    if (pluginIds.isEmpty())
        return;
    auto& s = autoUpdateState();
    if (s.callback) {
        // A copy: the callback may replace itself.
        const auto callback = s.callback;
        (*callback)(pluginIds);
        return;
    }
    s.pending = pluginIds;
}

QSet<QString> getAutoUpdateEnabledMarketplaces(const QString& userId)
{
    // Names are lower-cased here and again where membership is tested, so Official and official
    // count as one.
    QSet<QString> names;
    for (const auto& [name, entry] : KnownMarketplacesFile::loadKnownMarketplaces(userId))
        if (isKnownMarketplaceAutoUpdate(name, entry))
            names.insert(name.toLower());
    return names;
}

// The parameters are taken by value, so the coroutine keeps its own copies while it is suspended.
Task<QStringList> updatePluginsForMarketplaces(QString userId, QSet<QString> marketplaces, std::optional<QString> projectFolder)
{
    QStringList updated;
    // A local copy of the registry, so the loop does not depend on the stored one while updates
    // change it.
    const InstalledPluginsFileV2 registry = InstalledPluginsManager::loadInstalledPlugins(userId);
    for (const auto& [pluginId, installations] : registry.plugins) {
        const std::optional<QString> marketplace = parsePluginIdentifier(pluginId).marketplace;
        if (!marketplace || !marketplaces.contains(marketplace->toLower()) || installations.isEmpty())
            continue;
        bool changed = false;
        for (const PluginInstallationEntry& installation : installations) {
            // Project and local installations count only for the given folder: one bound to /a is
            // skipped when the run is for /b.
            const bool projectBound = installation.scope == PluginScope::project || installation.scope == PluginScope::local;
            if (projectBound && installation.projectPath != projectFolder)
                continue;
            try {
                const PluginUpdateResult r = co_await updatePluginOp(userId, pluginId, installation.scope, installation.projectPath,
                                                                   PluginUpdateMode::unattended);
                // A success without alreadyUpToDate set counts as a change. A plugin with two
                // changed installations is still listed once.
                if (r.success && !r.alreadyUpToDate.value_or(false))
                    changed = true;
            } catch (const std::exception& e) {
                qCInfo(lcAutoUpdate, "plugin auto-update of %s failed: %s", qPrintable(pluginId), e.what());
            }
        }
        if (changed)
            updated << pluginId;
    }
    co_return updated;
}

Task<void> autoUpdateMarketplacesAndPluginsInBackground(QString userId, bool enabled,
                                                        std::optional<QString> projectFolder)
{
    if (!enabled || userId.isEmpty())
        co_return;
    try {
        co_await loadMarketplaceHeaders(userId);
        const QSet<QString> marketplaces = getAutoUpdateEnabledMarketplaces(userId);
        if (marketplaces.isEmpty())
            co_return;
        // In file order, one at a time: at most one git or download runs for this.
        for (const auto& [name, entry] : KnownMarketplacesFile::loadKnownMarketplaces(userId)) {
            if (!marketplaces.contains(name.toLower()))
                continue;
            try {
                // By its own name: the lower-cased one is only how the selection compares it.
                co_await MarketplaceOperations::refreshMarketplace(userId, name);
            } catch (const std::exception& e) {
                // The marketplace stays in the selection after a failed refresh, so its plugins
                // are still tried below.
                qCInfo(lcAutoUpdate, "refresh of marketplace %s failed: %s", qPrintable(name), e.what());
            }
        }
        const QStringList updated = co_await updatePluginsForMarketplaces(userId, marketplaces, projectFolder);
        // With nothing changed the list is empty, and the callback is not called.
        reportPluginsAutoUpdated(updated);
    } catch (const std::exception& e) {
        qCInfo(lcAutoUpdate, "plugin auto-update stopped: %s", e.what());
    }
}

} // namespace tallisk
