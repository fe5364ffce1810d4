/*
 * Adds, refreshes and removes plugin marketplaces, and installs or updates the plugins they list,
 * as coroutines that hand long folder work to workers. Control runs from user input or a stored
 * name to a fetched catalog, from there to the known-marketplaces file, and for installs on
 * through dependency resolution to one installer call per plugin. State lives in the user's files,
 * apart from a process-wide preset list. Those presets also decide which known marketplaces count
 * as official and, through that, whether one without its own setting updates automatically. Steps
 * within an operation are ordered so that a failure stops it before later records are written.
 */
#include "plugin_system/marketplace_operations.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_dependencies.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_installers.h"
#include "plugin_system/plugin_manager.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/i18n/i18n_count.h"

#include <QtCore/QDir>
#include <QtCore/QSet>

#include <memory>

#include <algorithm>

namespace tallisk {

namespace {


// Only the base part that entry and manifest share is copied, through the casts to
// PluginManifestBody; fields the entry adds, such as its source, stay behind. A field added to
// that base is carried along without a change here.
PluginManifest entryToManifest(const PluginMarketplaceEntry& entry)
{
    PluginManifest m;
    static_cast<PluginManifestBody&>(m) = static_cast<const PluginManifestBody&>(entry);
    m.name = entry.name;
    return m;
}

// Parameters are taken by value because the coroutine suspends: they live in its frame, so the
// pointer into entry.source stays valid across the awaits. A local source is a folder inside the
// marketplace's own checkout and needs installLocation; the other source kinds go to
// installPluginFromSource, which does not use it.
Task<void> installEntry(QString userId, QString pluginId, PluginMarketplaceEntry entry, QString marketplaceName,
                        std::optional<QString> installLocation)
{
    const PluginManifest manifest = entryToManifest(entry);
    if (const auto* local = std::get_if<LocalPluginSource>(&entry.source)) {
        const std::optional<QString> root = PluginDirectories::marketplaceRoot(installLocation);
        if (!root)
            throw FormatError(QStringLiteral("Cannot install local plugin \"%1\" without a local marketplace checkout (url-sourced marketplaces "
                                             "have no files)")
                                  .arg(entry.name));
        // The entry gives its folder relative to the marketplace root, so the root has to be known
        // before this step.
        const QString folder = PluginDirectories::resolveWithinBase(*root, local->source);
        PluginInstallation::DirectoryInstallOptions options;
        // The catalog entry supplies manifest and version, and the id is the full one the caller
        // resolved, so the plugin is registered under the same id that is later switched on.
        options.manifestOverride = manifest;
        options.pluginIdOverride = pluginId;
        options.versionOverride = entry.version;
        // The watch is looked up here, before the work moves to a worker, and copied into the
        // options, which the lambda captures by value.
        if (const ArchiveWatch* watch = currentArchiveWatch().get())
            options.watch = *watch;
        // Copies the folder and saves the registry: on a worker.
        std::function<void()> install = [userId, folder, options] { PluginInstallation::installPluginFromDirectory(userId, folder, options); };
        co_await onWorker<void>(std::move(install));
        co_return;
    }
    co_await PluginInstallation::installPluginFromSource(userId, entry.source, marketplaceName, manifest);
}

// Turns each failed alternative of the resolution into a message for the user. A successful
// resolution gives an empty string, so callers check for success first. A cycle chain of a, b, a
// reads "Dependency cycle: a → b → a".
QString resolutionFailure(const DependencyResolution& resolution)
{
    if (const auto* e = std::get_if<DependencyCrossMarketplaceError>(&resolution))
        return QStringLiteral("Dependency \"%1\" (required by %2) is in a different marketplace, which is not in the allowlist — "
                              "cross-marketplace dependencies are blocked by default. Install it manually first.")
            .arg(e->dependency, e->requiredBy);
    if (const auto* e = std::get_if<DependencyNotFoundError>(&resolution))
        return QStringLiteral("Dependency \"%1\" (required by %2) not found. Is the \"%3\" marketplace added?")
            .arg(e->dependency, e->requiredBy, parsePluginIdentifier(e->dependency).marketplace.value_or(QString()));
    if (const auto* e = std::get_if<DependencyCycleError>(&resolution))
        return QStringLiteral("Dependency cycle: ") + e->chain.join(QStringLiteral(" → "));
    return {};
}

// The maker's repository host and the first two names come from the build; a preset without a
// URL is not offered.
#ifndef TALLISK_PRESET_MIRROR_NAME
#define TALLISK_PRESET_MIRROR_NAME ""
#endif
#ifndef TALLISK_PRESET_MIRROR_URL
#define TALLISK_PRESET_MIRROR_URL ""
#endif
#ifndef TALLISK_PRESET_SKILLS_NAME
#define TALLISK_PRESET_SKILLS_NAME ""
#endif
#ifndef TALLISK_PRESET_SKILLS_URL
#define TALLISK_PRESET_SKILLS_URL ""
#endif
#ifndef TALLISK_PRESET_PLUGINS_URL
#define TALLISK_PRESET_PLUGINS_URL ""
#endif

// An address of nothing but spaces counts as missing, and a preset without a display name shows
// its address instead.
QList<MarketplacePreset> builtPresets()
{
    const QList<MarketplacePreset> all{
        {QString::fromUtf8(TALLISK_PRESET_MIRROR_NAME), QString::fromUtf8(TALLISK_PRESET_MIRROR_URL)},
        {QString::fromUtf8(TALLISK_PRESET_SKILLS_NAME), QString::fromUtf8(TALLISK_PRESET_SKILLS_URL)},
        {QStringLiteral("Tallisk Plugins"), QString::fromUtf8(TALLISK_PRESET_PLUGINS_URL)},
    };
    QList<MarketplacePreset> out;
    for (const MarketplacePreset& p : all)
        if (!p.url.trimmed().isEmpty())
            out.append({p.displayName.isEmpty() ? p.url : p.displayName, p.url.trimmed()});
    return out;
}

// The list is built on the first call and then lives as long as the process. Returning a mutable
// reference lets the setter replace it in place, so a reference obtained earlier sees the new
// contents.
QList<MarketplacePreset>& presetsSlot()
{
    static QList<MarketplacePreset> presets = builtPresets();
    return presets;
}

} // namespace

namespace MarketplaceOperations {

// The marketplace is recorded under the name its catalog declares, not under anything in the
// input, so the fetch has to come first. If the fetch throws, nothing is recorded.
Task<AddMarketplaceResult> addMarketplace(QString userId, QString input, bool replaceTaken)
{
    const ParsedMarketplaceInput parsed = parseMarketplaceInput(input);
    // Input that was rejected with a specific reason reports that reason; the general hint below
    // is for input that gave neither an error nor a source.
    if (parsed.error)
        throw FormatError(*parsed.error);
    if (!parsed.source)
        throw FormatError(QStringLiteral(
            "Unrecognized marketplace source. Try owner/repo, a git URL, an https://…/*.json or *.zip URL, or a local path."));
    const CachedMarketplace fetched = co_await loadAndCacheMarketplace(userId, *parsed.source, replaceTaken);
    // The empty last field means the user has not chosen about automatic updates, which leaves the
    // answer to isKnownMarketplaceAutoUpdate.
    const KnownMarketplace added{*parsed.source, fetched.installLocation, marketplaceTimestampNow(), std::nullopt};
    Task<void> recording = KnownMarketplacesFile::upsertKnownMarketplaceOnWorker(userId, fetched.marketplace.name, added);
    co_await std::move(recording);
    co_return AddMarketplaceResult{fetched.marketplace.name, int(fetched.marketplace.plugins.size())};
}

// Plugins go first, then their enabled flags, then the known entry, and the cache folder last. If
// an uninstall throws, the marketplace is still known, so the removal can be started again.
Task<void> removeMarketplace(QString userId, QString name, Json enabledPlugins, EnabledPluginsWriter onEnabledChanged)
{
    co_await loadMarketplaceHeaders(userId);
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    const KnownMarketplace* entry = findKnownMarketplace(known, name);
    if (!entry)
        co_return;
    const KnownMarketplace removed = *entry;
    // Ids are matched on their marketplace part: for the name "tools", "fmt@tools" is collected
    // and "fmt@other" is not.
    QStringList ids;
    for (const auto& [id, list] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins)
        if (parsePluginIdentifier(id).marketplace == name)
            ids << id;
    if (!ids.isEmpty()) {
        Json changes = Json::object();
        for (const QString& id : ids)
            changes[id.toStdString()] = nullptr;
        // Each uninstall saves the registry and removes folders: on a worker, in order.
        std::function<void()> uninstall = [userId, ids] {
            const PluginManager manager;
            for (const QString& id : ids)
                manager.uninstallPlugin(userId, id);
        };
        co_await onWorker<void>(std::move(uninstall));
        // The writer may be empty, and calling an empty std::function throws.
        if (onEnabledChanged)
            co_await onEnabledChanged(changes);
    }
    Task<bool> removing = onWorker<bool>([userId, name] { return KnownMarketplacesFile::removeKnownMarketplace(userId, name); });
    co_await std::move(removing);
    // File and directory marketplaces are read in place, so their location is the user's own data
    // and must stay. Only the other kinds have a cache folder to delete.
    if (!std::holds_alternative<FileMarketplaceSource>(removed.source) && !std::holds_alternative<DirectoryMarketplaceSource>(removed.source)) {
        // The name is a key of a file the user may edit: it must name a folder of the cache.
        const QString cache = QDir::cleanPath(PluginDirectories::marketplacesCachePath(userId));
        // Cleaning resolves dots before the check, which accepts only a direct child of the cache.
        // "tools" passes; ".." and an absolute path fall outside the prefix, "." becomes the cache
        // itself and lacks the trailing slash, and "a/b" still holds a slash after the prefix is
        // cut.
        const QString folder = QDir::cleanPath(QDir(cache).filePath(name));
        if (folder.startsWith(cache + u'/') && !folder.mid(cache.size() + 1).contains(u'/')) {
            // A checkout of thousands of files: on a worker.
            std::function<void()> remove = [folder] { removePathQuietly(folder); };
            co_await onWorker<void>(std::move(remove));
        }
    }
}

// Fetches again from the stored source and rewrites the entry with a new location and time. The
// user's autoUpdate choice is carried over, since the upsert is given a whole new entry. The entry
// keeps the name it is known by, even if the catalog now declares another.
Task<PluginMarketplace> refreshMarketplace(QString userId, QString name)
{
    co_await loadMarketplaceHeaders(userId);
    const KnownMarketplace* entry = nullptr;
    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    entry = findKnownMarketplace(known, name);
    if (!entry)
        throw pluginOperationError(QStringLiteral("Marketplace '%1' is not added").arg(name));
    const KnownMarketplace old = *entry;
    const CachedMarketplace fetched = co_await loadAndCacheMarketplace(userId, old.source);
    const KnownMarketplace refreshed{old.source, fetched.installLocation, marketplaceTimestampNow(), old.autoUpdate};
    Task<void> recording = KnownMarketplacesFile::upsertKnownMarketplaceOnWorker(userId, name, refreshed);
    co_await std::move(recording);
    co_return fetched.marketplace;
}

// Resolves the whole dependency closure before installing anything, so a missing, blocked or
// cyclic dependency fails with no plugin installed. Enabled flags are written once, after the
// install loop; an exception in the loop leaves them unwritten.
Task<InstallFromMarketplaceResult> installFromMarketplace(QString userId, QString marketplaceName, QString pluginName, Json enabledPlugins,
                                                          EnabledPluginsWriter onEnabledChanged)
{
    // Shared ownership lets the lambdas below hold the same catalog without copying it, and keeps
    // root pointing at a live entry.
    const auto catalog = std::make_shared<PluginMarketplace>(co_await getMarketplace(userId, marketplaceName));
    const PluginMarketplaceEntry* root = catalog->findPlugin(pluginName);
    if (!root)
        throw pluginOperationError(QStringLiteral("Plugin '%1' not found in marketplace %2").arg(pluginName, marketplaceName));
    const QString rootId = root->name + u'@' + marketplaceName;
    const QString rootName = root->name;

    // The requested marketplace is answered from the catalog already in hand. Others are read from
    // the cache only, so a dependency in a marketplace with no readable cached catalog is reported
    // as not found rather than fetched.
    const auto catalogFor = [catalog, marketplaceName, userId](const QString& marketplace) -> std::optional<PluginMarketplace> {
        if (marketplace == marketplaceName)
            return *catalog;
        return readMarketplaceCatalog(userId, marketplace);
    };
    // An id without a marketplace part is looked up in the requested plugin's marketplace. None is
    // the answer both when the catalog cannot be read and when it lacks the plugin.
    DependencyLookup lookup = [catalogFor, marketplaceName](QString id) -> Task<std::optional<QStringList>> {
        const ParsedPluginIdentifier parsed = parsePluginIdentifier(id);
        const std::optional<PluginMarketplace> c = catalogFor(parsed.marketplace.value_or(marketplaceName));
        if (!c)
            co_return std::nullopt;
        const PluginMarketplaceEntry* e = c->findPlugin(parsed.name);
        if (!e)
            co_return std::nullopt;
        co_return e->dependencies;
    };
    // Only a literal true counts: {"a@m": true, "b@m": false, "c@m": "yes"} gives just a@m. A
    // value that is not an object gives an empty set.
    QSet<QString> enabled;
    if (enabledPlugins.is_object())
        for (auto it = enabledPlugins.begin(); it != enabledPlugins.end(); ++it)
            if (it->is_boolean() && it->get<bool>())
                enabled.insert(QString::fromStdString(it.key()));
    // Only the requested marketplace's allowlist is consulted; lists in the dependencies' own
    // catalogs play no part.
    QSet<QString> allowed;
    for (const QString& m : catalog->allowCrossMarketplaceDependenciesOn.value_or(QStringList{}))
        allowed.insert(m);
    const DependencyResolution resolution = co_await resolveDependencyClosure(rootId, lookup, enabled, allowed);
    if (!std::holds_alternative<DependencyResolutionOk>(resolution))
        throw pluginOperationError(resolutionFailure(resolution));
    const QStringList closure = std::get<DependencyResolutionOk>(resolution).closure;

    const KnownMarketplaces known = KnownMarketplacesFile::loadKnownMarketplaces(userId);
    // Installs run one after another in closure order, so a dependency is in place before the
    // plugin that needs it.
    for (const QString& id : closure) {
        const ParsedPluginIdentifier parsed = parsePluginIdentifier(id);
        const QString marketplace = parsed.marketplace.value_or(marketplaceName);
        const std::optional<PluginMarketplace> c = catalogFor(marketplace);
        const PluginMarketplaceEntry* e = c ? c->findPlugin(parsed.name) : nullptr;
        if (!e)
            continue;
        const KnownMarketplace* k = findKnownMarketplace(known, marketplace);
        std::optional<QString> installLocation;
        if (k)
            installLocation = k->installLocation;
        co_await installEntry(userId, id, *e, marketplace, installLocation);
    }
    Json changes = Json::object();
    for (const QString& id : closure)
        changes[id.toStdString()] = true;
    if (onEnabledChanged)
        co_await onEnabledChanged(changes);
    // The closure includes the requested plugin, so it is taken out before counting. A closure of
    // b@m, c@m, a@m for a@m leaves two dependencies and picks the plural text; one left picks the
    // singular, none the plain message.
    QStringList dependencies = closure;
    dependencies.removeAll(rootId);
    const I18nArgs name{{QStringLiteral("name"), rootName}};
    const QString message = dependencies.isEmpty()
                                ? I(QStringLiteral("Installed {name}"), name)
                                : ICount(dependencies.size(), QStringLiteral("Installed {name} (+ 1 dependency)"),
                                         QStringLiteral("Installed {name} (+ {count} dependencies)"), name);
    co_return InstallFromMarketplaceResult{closure, message, rootId};
}

// Refreshes the catalog before the update runs, so the update works after the newest fetch. An
// unsuccessful result becomes an exception, so a returned result is a successful one.
Task<PluginUpdateResult> updateInstalledPlugin(QString userId, QString pluginId)
{
    const ParsedPluginIdentifier id = parsePluginIdentifier(pluginId);
    if (!id.marketplace || *id.marketplace == u"local")
        throw FormatError(QStringLiteral("Only marketplace-sourced plugins can be updated"));
    co_await refreshMarketplace(userId, *id.marketplace);
    const PluginUpdateResult result = co_await updatePluginOp(userId, pluginId);
    if (!result.success)
        throw pluginOperationError(result.message);
    co_return result;
}

} // namespace MarketplaceOperations

const QList<MarketplacePreset>& marketplacePresets() { return presetsSlot(); }
void setMarketplacePresets(QList<MarketplacePreset> presets) { presetsSlot() = std::move(presets); }

namespace {
// The preset's address as its source, key for key and value for value.
bool isPresetSource(const MarketplacePreset& preset, const MarketplaceSource& source)
{
    const ParsedMarketplaceInput parsed = parseMarketplaceInput(preset.url);
    if (!parsed.source)
        return false;
    const Json wanted = marketplaceSourceToJson(*parsed.source);
    const Json have = marketplaceSourceToJson(source);
    // Equal sizes plus a match for each wanted key make the two objects equal. Without the size
    // check, a source with one extra key, say {a, b} against a wanted {a}, would pass as the
    // preset.
    if (have.size() != wanted.size())
        return false;
    for (auto it = wanted.begin(); it != wanted.end(); ++it)
        if (!have.contains(it.key()) || have[it.key()] != it.value())
            return false;
    return true;
}
} // namespace

// Names are ignored: a marketplace counts as added whatever its catalog calls itself, as long as
// its source matches.
bool isPresetAdded(const MarketplacePreset& preset, const KnownMarketplaces& known)
{
    return std::any_of(known.begin(), known.end(), [&](const auto& k) { return isPresetSource(preset, k.second.source); });
}

bool isOfficialMarketplace(const QString& name, const KnownMarketplace& entry)
{
    if (!isOfficialMarketplaceName(name))
        return false;
    const QList<MarketplacePreset>& presets = marketplacePresets();
    return std::any_of(presets.begin(), presets.end(), [&](const MarketplacePreset& p) { return isPresetSource(p, entry.source); });
}

bool isKnownMarketplaceAutoUpdate(const QString& name, const KnownMarketplace& entry)
{
    // An explicit false must win as well, so this tests whether the setting is present before
    // reading its value.
    if (entry.autoUpdate)
        return *entry.autoUpdate;
    return isOfficialMarketplace(name, entry) && isMarketplaceAutoUpdate(name, std::nullopt);
}

} // namespace tallisk
