/*
 * Takes plugins and marketplaces away together with the state stored under their ids. Each path
 * first collects the MCP server names of the plugins concerned, while the folders and the consent
 * records can still supply them, then drops consent and hands the names to
 * forgetStoredPluginState. Which plugins are meant is given by an owns predicate over plugin ids,
 * shared by the steps of one call. Registry and consent work runs in worker functions that capture
 * copies; the state container is used just in the coroutine bodies.
 */
#include "plugin_system/plugin_removal.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces.h"
#include "plugin_system/marketplace_catalog.h"
#include "plugin_system/plugin_consent.h"
#include "plugin_system/plugin_list_provider.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_manager.h"
#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "plugin_system/plugin_options_persistence.h"
#include "utils/async/on_worker.h"

#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

namespace {

// Read from the registry on disk before the folders go, every installation of every scope: the
// names the plugins' own files give,
QStringList serverNamesOf(const QString& userId, const std::function<bool(const QString&)>& owns)
{
    // Two sources are joined because either can miss a name: a folder may be gone or unreadable,
    // and a manifest may have changed since its server was started.
    QStringList out;
    for (const auto& [id, installations] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins) {
        // The predicate is tested before a folder is opened, so plugins that are not concerned
        // cost no manifest parsing.
        if (!owns(id))
            continue;
        for (const PluginInstallationEntry& e : installations) {
            if (e.installPath.isEmpty() || !QFileInfo(e.installPath).isDir())
                continue;
            // The try sits inside the loop, so one broken installation does not lose the names of
            // the others.
            try {
                out += pluginDeclaredMcpServerNames(createPluginFromPath(e.installPath, id, false, parsePluginIdentifier(id).name).plugin);
            } catch (const std::exception&) {
                // A folder that cannot be read names no server.
            }
        }
    }
    // and every name their servers started under, whatever the files name now.
    out += PluginConsent::startedServers(userId, owns);
    // A plugin installed in two projects, both declaring a server db, adds db twice, and a started
    // db adds it again; one remains.
    out.removeDuplicates();
    return out;
}

} // namespace

// The strings are taken by value and live in the coroutine frame across suspensions; the container
// is a reference, so the caller must keep it alive until the task ends.
Task<void> uninstallPluginAndForget(StateContainer& c, QString userId, QString pluginId, std::optional<QString> projectPath,
                                    std::optional<PluginScope> scope)
{
    const std::function<bool(const QString&)> owns = [pluginId](const QString& id) { return id == pluginId; };
    struct Outcome {
        QStringList servers;
        bool last = false;
    };
    // The steps form one worker job in a fixed order: the server names are read first, since
    // uninstalling may take away the folders they come from.
    std::function<Outcome()> uninstall = [userId, pluginId, projectPath, scope, owns] {
        Outcome out{serverNamesOf(userId, owns)};
        (void)PluginManager().uninstallPlugin(userId, pluginId, scope, projectPath);
        const QList<PluginInstallationEntry>* left = InstalledPluginsManager::loadInstalledPlugins(userId).find(pluginId);
        out.last = !left || left->isEmpty();
        // Consent goes by plugin id and not by scope, so while another installation remains it has
        // to stay.
        if (out.last)
            PluginConsent::forget(userId, owns);
        return out;
    };
    const Outcome done = co_await onWorker<Outcome>(std::move(uninstall));
    // Another installation (another project, another scope) still uses what is stored.
    if (done.last)
        co_await forgetStoredPluginState(c, owns, done.servers);
}

Task<void> removeMarketplaceAndForget(StateContainer& c, QString userId, QString name, EnabledPluginsWriter onEnabledChanged)
{
    // Ownership is judged from the id alone, which is how plugins no longer installed are covered
    // too: for the marketplace house, lint@house matches and lint@other does not.
    const std::function<bool(const QString&)> owns = [name](const QString& id) { return parsePluginIdentifier(id).marketplace == name; };
    const Json enabled = currentEnabledPlugins(c);
    std::function<QStringList()> naming = [userId, owns] { return serverNamesOf(userId, owns); };
    // Awaited before the removal below, because afterwards the plugin folders may not be there to
    // name their servers.
    const QStringList servers = co_await onWorker<QStringList>(std::move(naming));
    co_await MarketplaceOperations::removeMarketplace(userId, name, enabled, std::move(onEnabledChanged));
    std::function<void()> forgetting = [userId, owns] { PluginConsent::forget(userId, owns); };
    co_await onWorker<void>(std::move(forgetting));
    // Runs without the last-installation test of uninstallPluginAndForget: with the marketplace
    // gone, none of its ids keeps a claim on stored state.
    co_await forgetStoredPluginState(c, owns, servers);
}

// Uninstalls nothing: the ids stay in use by the newcomer, and just the consent and the stored
// state behind them are cleared.
Task<void> forgetPluginsBefore(StateContainer& c, QString userId, std::function<bool(const QString&)> owns)
{
    std::function<QStringList()> forgetting = [userId, owns] {
        // The names have to be gathered before the forget call, as serverNamesOf also asks
        // PluginConsent for started servers.
        const QStringList servers = serverNamesOf(userId, owns);
        PluginConsent::forget(userId, owns);
        return servers;
    };
    Task<QStringList> naming = onWorker<QStringList>(std::move(forgetting));
    const QStringList servers = co_await std::move(naming);
    Task<void> clearing = forgetStoredPluginState(c, owns, servers);
    co_await std::move(clearing);
}

Task<AddMarketplaceResult> addMarketplaceAndForgetReplaced(StateContainer& c, QString userId, QString input, bool replaceTaken)
{
    std::function<KnownMarketplaces()> reading = [userId] { return KnownMarketplacesFile::loadKnownMarketplaces(userId); };
    // Passed as a copy and not moved, because the same function is run a second time after the
    // add.
    Task<KnownMarketplaces> readingBefore = onWorker<KnownMarketplaces>(reading);
    // The whole list is kept, since the name the new catalog takes is known just from the result
    // of the add.
    const KnownMarketplaces before = co_await std::move(readingBefore);
    Task<AddMarketplaceResult> adding = MarketplaceOperations::addMarketplace(userId, input, replaceTaken);
    const AddMarketplaceResult added = co_await std::move(adding);
    Task<KnownMarketplaces> readingAfter = onWorker<KnownMarketplaces>(reading);
    const KnownMarketplaces after = co_await std::move(readingAfter);
    const KnownMarketplace* was = findKnownMarketplace(before, added.name);
    const KnownMarketplace* now = findKnownMarketplace(after, added.name);
    // A name not known before has no was, and adding the same origin again compares equal; in both
    // cases stored state stays. It is cleared when one name moves from one source to a different
    // one.
    if (was && now && !sameMarketplaceOrigin(was->source, now->source)) {
        const QString name = added.name;
        const std::function<bool(const QString&)> owns = [name](const QString& id) { return parsePluginIdentifier(id).marketplace == name; };
        Task<void> forgetting = forgetPluginsBefore(c, userId, owns);
        co_await std::move(forgetting);
    }
    co_return added;
}

} // namespace tallisk
