/*
 * Keeps each user's plugin registry, a JSON file listing the installations of each plugin id, and
 * moves older registries and cache folders to the current layout. Reads go through readRegistry,
 * which turns an old format into the current one in memory. The functions that edit installations
 * take the registry mutex, start from readForWrite, edit the copy and end in saveInstalledPlugins.
 * Saving leaves the per-user snapshot alone, so a new state shows there only after a reset. Run
 * migratePluginFilesIfNeeded before a user's first change: any save writes version 2, after which
 * the old folders are no longer moved.
 */
#include "plugin_system/installed_plugins_manager.h"

#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_loader_core.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/error.h"
#include "utils/exception_text.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/file_set_aside.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace tallisk {

namespace {

using PluginJson::optString;
using PluginJson::putOpt;
using PluginJson::requiredString;

// UTC with milliseconds and a trailing Z, so two stamps compare correctly as plain text whatever
// time zone each was made in.
QString nowIso() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs); }

// A missing or non-integer version counts as 1: {"plugins":{}} and {"version":"2"} both give 1,
// and only the number 2 selects the current format in readRegistry.
int formatVersion(const Json& json)
{
    const auto it = json.find("version");
    return it != json.end() && it->is_number_integer() ? it->get<int>() : 1;
}

// Process-wide memory, keyed by user id. Neither member is written to disk, so a new process reads
// the registry again and checks once more whether a migration is due.
struct ModuleState {
    QHash<QString, InstalledPluginsFileV2> snapshots;
    QSet<QString> migrationDone;
};

ModuleState& state()
{
    static ModuleState s;
    return s;
}

// Every read-change-save of a registry file holds this, so two changes never interleave and
// none is lost to another (the sign-in clean-up reads from a worker thread).
std::recursive_mutex& registryMutex()
{
    // Recursive because the holders nest: markConsentsKept and the editing functions call
    // saveInstalledPlugins, which locks again on the same thread. A plain mutex would deadlock
    // there.
    static std::recursive_mutex m;
    return m;
}

// Keeps "no file" apart from "a file that did not parse". Both give an empty registry, but only
// the second holds data that a save could destroy.
enum class ReadOutcome { missing, ok, failed };

// Reads without locking and without changing the disk; a caller that will save must already hold
// the registry mutex. Each std::exception becomes the failed outcome, so one malformed
// installation makes the whole registry count as unreadable, not just its own entry.
InstalledPluginsFileV2 readRegistry(const QString& userId, ReadOutcome& outcome)
{
    const QString path = PluginDirectories::installedPluginsFilePath(userId);
    if (!QFileInfo::exists(path)) {
        outcome = ReadOutcome::missing;
        return {};
    }
    try {
        const Json json = readPluginJsonFile(path);
        if (!json.is_object())
            throw FormatError(QStringLiteral("registry must be an object"));
        // Set before the conversion below, which can still throw; the handler then overwrites it
        // with failed.
        outcome = ReadOutcome::ok;
        if (formatVersion(json) == 2)
            return InstalledPluginsFileV2::fromJson(json);
        return InstalledPluginsManager::migrateV1ToV2(userId, InstalledPluginsFileV1::fromJson(json));
    } catch (const std::exception&) {
        outcome = ReadOutcome::failed;
        return {};
    }
}

// The registry for a change that will be saved. A file that exists but cannot be read is moved
// aside first, so the save cannot destroy installations a person may still recover; when it
// cannot be moved, the change fails instead of writing over it.
InstalledPluginsFileV2 readForWrite(const QString& userId)
{
    ReadOutcome outcome;
    InstalledPluginsFileV2 registry = readRegistry(userId, outcome);
    // A missing file passes straight through as a default registry, whose consentsKept is true. A
    // brand-new registry is therefore never taken for one written before consents were kept.
    if (outcome == ReadOutcome::failed) {
        const QString path = PluginDirectories::installedPluginsFilePath(userId);
        const std::optional<QString> aside = setFileAside(path);
        Diagnostics::record(QStringLiteral("plugin.registry.set_aside"),
                            Json{{"path", QDir::toNativeSeparators(path)}, {"moved_to", aside ? Json(QDir::toNativeSeparators(*aside)) : Json()}});
        std::fprintf(stderr, "[plugins] unreadable %s %s\n", qPrintable(QDir::toNativeSeparators(path)),
                     aside ? qPrintable(QStringLiteral("moved aside to ") + QDir::toNativeSeparators(*aside)) : "could not be moved aside");
        if (!aside)
            throw Error(ErrorKind::file, QStringLiteral("The plugin registry %1 cannot be read and cannot be moved aside").arg(path));
    }
    return registry;
}

// The identity of an installation within one plugin id. Paths are compared as exact text, so
// "/work/a" and "/work/a/" are two installations, and an absent project path matches only another
// absent one.
bool sameInstallation(const PluginInstallationEntry& e, PluginScope scope, const std::optional<QString>& projectPath)
{
    return e.scope == scope && e.projectPath == projectPath;
}

} // namespace

PluginInstallationEntry PluginInstallationEntry::fromJson(const Json& o)
{
    if (!o.is_object())
        throw JsonTypeError(QStringLiteral("an installation must be an object"));
    PluginInstallationEntry e;
    const QString scope = requiredString(o, "scope");
    const std::optional<PluginScope> s = pluginScopeFromName(scope);
    if (!s)
        throw FormatError(QStringLiteral("Unknown plugin scope: ") + scope);
    e.scope = *s;
    e.projectPath = optString(o, "projectPath");
    e.installPath = requiredString(o, "installPath");
    e.version = optString(o, "version");
    e.installedAt = optString(o, "installedAt");
    e.lastUpdated = optString(o, "lastUpdated");
    e.gitCommitSha = optString(o, "gitCommitSha");
    return e;
}

Json PluginInstallationEntry::toJson() const
{
    Json out = Json::object();
    out["scope"] = pluginScopeName(scope);
    putOpt(out, "projectPath", projectPath);
    out["installPath"] = installPath;
    putOpt(out, "version", version);
    putOpt(out, "installedAt", installedAt);
    putOpt(out, "lastUpdated", lastUpdated);
    putOpt(out, "gitCommitSha", gitCommitSha);
    return out;
}

// The pointer leads into this registry's own list, so put or remove can invalidate it. Copy the
// list before changing the registry, as the editing functions here do.
const QList<PluginInstallationEntry>* InstalledPluginsFileV2::find(const QString& pluginId) const
{
    for (const auto& p : plugins)
        if (p.first == pluginId)
            return &p.second;
    return nullptr;
}

// An id already present keeps its position and has its whole list replaced, not merged; a new id
// goes to the end.
void InstalledPluginsFileV2::put(const QString& pluginId, QList<PluginInstallationEntry> installations)
{
    for (auto& p : plugins)
        if (p.first == pluginId) {
            p.second = std::move(installations);
            return;
        }
    plugins.append({pluginId, std::move(installations)});
}

void InstalledPluginsFileV2::remove(const QString& pluginId)
{
    plugins.removeIf([&](const auto& p) { return p.first == pluginId; });
}

InstalledPluginsFileV2 InstalledPluginsFileV2::fromJson(const Json& object)
{
    InstalledPluginsFileV2 r;
    const auto kept = object.find("consentsKept");
    // Absent or non-boolean reads as false, the opposite of the struct's default of true. Files
    // from before the flag existed are recognised by this, and toJson writes the key only when it
    // is true, so both states survive a round trip.
    r.consentsKept = kept != object.end() && kept->is_boolean() && kept->get<bool>();
    const auto it = object.find("plugins");
    // No "plugins" key, or null, is a valid empty registry. Any other non-object throws, so that
    // readForWrite sets the file aside instead of saving over it.
    if (it == object.end() || it->is_null())
        return r;
    if (!it->is_object())
        throw JsonTypeError(QStringLiteral("\"plugins\" must be an object"));
    for (auto p = it->begin(); p != it->end(); ++p) {
        if (!p->is_array())
            throw JsonTypeError(QStringLiteral("installations must be a list"));
        QList<PluginInstallationEntry> list;
        for (const Json& e : *p)
            list << PluginInstallationEntry::fromJson(e);
        r.plugins.append({QString::fromStdString(p.key()), std::move(list)});
    }
    return r;
}

Json InstalledPluginsFileV2::toJson() const
{
    Json pluginsJson = Json::object();
    for (const auto& [id, list] : plugins) {
        Json arr = Json::array();
        for (const PluginInstallationEntry& e : list)
            arr.push_back(e.toJson());
        pluginsJson[id.toStdString()] = std::move(arr);
    }
    Json out = Json::object();
    out["version"] = 2;
    out["plugins"] = std::move(pluginsJson);
    if (consentsKept)
        out["consentsKept"] = true;
    return out;
}

InstalledPlugin InstalledPlugin::fromJson(const Json& o)
{
    if (!o.is_object())
        throw JsonTypeError(QStringLiteral("a plugin record must be an object"));
    return InstalledPlugin{requiredString(o, "version"), requiredString(o, "installedAt"), optString(o, "lastUpdated"),
                           requiredString(o, "installPath"), optString(o, "gitCommitSha")};
}

Json InstalledPlugin::toJson() const
{
    Json out = Json::object();
    out["version"] = version;
    out["installedAt"] = installedAt;
    putOpt(out, "lastUpdated", lastUpdated);
    out["installPath"] = installPath;
    putOpt(out, "gitCommitSha", gitCommitSha);
    return out;
}

InstalledPluginsFileV1 InstalledPluginsFileV1::fromJson(const Json& object)
{
    InstalledPluginsFileV1 r;
    const auto it = object.find("plugins");
    if (it == object.end() || it->is_null())
        return r;
    if (!it->is_object())
        throw JsonTypeError(QStringLiteral("\"plugins\" must be an object"));
    for (auto p = it->begin(); p != it->end(); ++p)
        r.plugins.append({QString::fromStdString(p.key()), InstalledPlugin::fromJson(*p)});
    return r;
}

Json InstalledPluginsFileV1::toJson() const
{
    Json pluginsJson = Json::object();
    for (const auto& [id, p] : plugins)
        pluginsJson[id.toStdString()] = p.toJson();
    Json out = Json::object();
    out["version"] = 1;
    out["plugins"] = std::move(pluginsJson);
    return out;
}

namespace InstalledPluginsManager {

// Drops the outcome, so missing, unreadable and empty look alike. Don't use the result as the base
// of a save: readForWrite is what protects an unreadable file.
InstalledPluginsFileV2 loadInstalledPlugins(const QString& userId)
{
    ReadOutcome outcome;
    return readRegistry(userId, outcome);
}

// Writes exactly the registry it is given. The lock here covers the write alone, so a caller that
// changes what it read must hold the mutex from the read onwards, or a change made in between is
// lost.
void saveInstalledPlugins(const QString& userId, const InstalledPluginsFileV2& registry)
{
    const QString path = PluginDirectories::installedPluginsFilePath(userId);
    // Through a sibling and a rename: a crash mid-write leaves the old registry, never half of one.
    const std::lock_guard lock(registryMutex());
    const QString folder = PluginDirectories::pluginsPath(userId);
    makeOwnerOnlyFolders(folder);
    const AtomicWriteResult written = writeConfinedFile(folder, QFileInfo(path).fileName(), toJsonBytesPretty(registry.toJson(), 2), {.durable = true});
    if (!written)
        throw Error(ErrorKind::file, QStringLiteral("Cannot write %1: %2").arg(path, written.error));
}

// A version-1 file also answers true, since migrateV1ToV2 clears the flag. A missing or unreadable
// one answers false.
bool writtenBeforeConsentsKept(const QString& userId)
{
    ReadOutcome outcome;
    const InstalledPluginsFileV2 registry = readRegistry(userId, outcome);
    return outcome == ReadOutcome::ok && !registry.consentsKept;
}

void markConsentsKept(const QString& userId)
{
    const std::lock_guard lock(registryMutex());
    ReadOutcome outcome;
    InstalledPluginsFileV2 registry = readRegistry(userId, outcome);
    // An unreadable file is left where it is: setting this flag is no reason to move it aside,
    // unlike a change to the installations.
    if (outcome != ReadOutcome::ok || registry.consentsKept)
        return;
    registry.consentsKept = true;
    saveInstalledPlugins(userId, registry);
}

// Converts in memory only. The recorded install path is replaced by the versioned cache path
// computed from id and version, whether or not that folder exists; migratePluginFilesIfNeeded is
// what moves the files there.
InstalledPluginsFileV2 migrateV1ToV2(const QString& userId, const InstalledPluginsFileV1& registry)
{
    InstalledPluginsFileV2 out;
    out.consentsKept = false;
    for (const auto& [id, p] : registry.plugins) {
        PluginInstallationEntry e;
        e.scope = PluginScope::user;
        e.installPath = PluginDirectories::versionedCachePath(userId, id, p.version);
        e.version = p.version;
        e.installedAt = p.installedAt;
        e.lastUpdated = p.lastUpdated;
        e.gitCommitSha = p.gitCommitSha;
        out.plugins.append({id, {e}});
    }
    return out;
}

// Reads the disk on the first call for a user and then repeats that answer, even an empty one from
// a missing file. The reference points into the hash, so a reset or the first load of another user
// can invalidate it; copy what must last longer.
const InstalledPluginsFileV2& getInMemoryInstalledPlugins(const QString& userId)
{
    auto& snapshots = state().snapshots;
    auto it = snapshots.find(userId);
    if (it == snapshots.end())
        it = snapshots.insert(userId, loadInstalledPlugins(userId));
    return *it;
}

void resetInMemoryInstalledPlugins(const QString& userId) { state().snapshots.remove(userId); }

void clearInstalledPluginsSnapshot() { state().snapshots.clear(); }

// Deletes the top-level cache folders of the old flat layout. A folder stays if it has directories
// two levels down, or if an installation names exactly that folder. With acme/formatter/1.0.0,
// "acme" stays because "formatter" holds the directory "1.0.0"; a "formatter" whose "src" holds
// only files goes, unless it is registered.
void cleanupLegacyCache(const QString& userId)
{
    QSet<QString> kept;
    // Both sides of the later comparison go through cleanPath, so a doubled or trailing slash in
    // the registry doesn't make a used folder look unused.
    for (const auto& [id, list] : loadInstalledPlugins(userId).plugins)
        for (const PluginInstallationEntry& e : list)
            kept.insert(QDir::cleanPath(e.installPath));
    const QDir cache(PluginDirectories::pluginCachePath(userId));
    if (!cache.exists())
        return;
    for (const QFileInfo& child : cache.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden)) {
        bool versioned = false;
        for (const QFileInfo& grand : QDir(child.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!QDir(grand.filePath()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty()) {
                versioned = true;
                break;
            }
        if (!versioned && !kept.contains(QDir::cleanPath(child.filePath())))
            PluginDirectories::removeTreeNoFollow(child.filePath());
    }
}

namespace {
// A real folder below the user's plugin cache, as the kernel resolves both.
bool isInsideCache(const QString& userId, const QString& folder)
{
    const QFileInfo info(folder);
    // A link is refused even when its target lies in the cache, because renaming it would move the
    // link and not the plugin's files.
    if (!info.isDir() || info.isSymLink())
        return false;
    // canonicalFilePath is empty for a path that does not exist. Without the isEmpty check the
    // prefix would shrink to "/", which matches every absolute Unix path. The added slash also
    // keeps "/data/cache-old" from counting as inside "/data/cache".
    const QString cache = QFileInfo(PluginDirectories::pluginCachePath(userId)).canonicalFilePath();
    const QString real = info.canonicalFilePath();
    return !cache.isEmpty() && real.startsWith(cache + u'/');
}
} // namespace

std::optional<QString> migratePluginFilesIfNeeded(const QString& userId)
{
    if (state().migrationDone.contains(userId))
        return std::nullopt;
    // Marked before the work starts, so a failed migration is not tried again until the next
    // process.
    state().migrationDone.insert(userId);
    const std::lock_guard lock(registryMutex());
    try {
        const QString current = PluginDirectories::installedPluginsFilePath(userId);
        const QString older = PluginDirectories::installedPluginsV2FilePath(userId);
        // When the separate version-2 file exists it wins: it replaces the current registry as it
        // stands, and no folders are moved.
        if (QFileInfo::exists(older)) {
            // One rename that replaces: at no point is there no registry at all.
            std::error_code ec;
            std::filesystem::rename(std::filesystem::path(older.toStdU16String()), std::filesystem::path(current.toStdU16String()), ec);
            if (ec)
                throw Error(ErrorKind::file, QStringLiteral("Cannot rename %1: %2").arg(older, QString::fromStdString(ec.message())));
            cleanupLegacyCache(userId);
            return std::nullopt;
        }
        if (!QFileInfo::exists(current))
            return std::nullopt;
        const Json json = readPluginJsonFile(current);
        // Only version 1 is converted. A version-2 registry ends here, so later starts cost one
        // read and no clean-up.
        if (!json.is_object() || formatVersion(json) != 1)
            return std::nullopt;
        const InstalledPluginsFileV1 v1 = InstalledPluginsFileV1::fromJson(json);
        InstalledPluginsFileV2 v2;
        v2.consentsKept = false;
        for (const auto& [id, p] : v1.plugins) {
            // Also the result when an earlier run moved the folder but ended before saving: the
            // old path is then no longer a directory, the move is skipped, and the entry still
            // points at the folder that was moved.
            const QString target = PluginDirectories::versionedCachePath(userId, id, p.version);
            QString installPath = target;
            // Only the older cache's own folders move: a folder elsewhere that the file names (a
            // project, say) stays where it is, and the plugin points at its empty cache folder
            // until it is installed again, so nothing of the plugin's ever moves or deletes it.
            if (!p.installPath.isEmpty() && QDir::cleanPath(p.installPath) != QDir::cleanPath(target)
                && isInsideCache(userId, p.installPath) && !QFileInfo::exists(target)) {
                // The parent folders must exist before the rename. If either step fails, the entry
                // keeps the old path, so the plugin still points at its files and the clean-up
                // below finds that folder registered.
                if (!makeOwnerOnlyFolders(QFileInfo(target).path()) || !QDir().rename(p.installPath, target))
                    installPath = p.installPath;
            }
            // The scope stays at its default, user, as in migrateV1ToV2: version 1 recorded no
            // scope.
            PluginInstallationEntry e;
            e.installPath = installPath;
            e.version = p.version;
            e.installedAt = p.installedAt;
            e.lastUpdated = p.lastUpdated;
            e.gitCommitSha = p.gitCommitSha;
            v2.plugins.append({id, {e}});
        }
        // Must come before the clean-up, which reads the registry back from disk to learn which
        // folders to keep. If the save throws, nothing is deleted.
        saveInstalledPlugins(userId, v2);
        cleanupLegacyCache(userId);
        return std::nullopt;
    } catch (...) {
        // No exception leaves the function; the caller gets the failure as text.
        return QStringLiteral("Plugin file migration failed: ") + exceptionText(std::current_exception());
    }
}

// The same mutex that guards registry changes, so the holder can go on to call
// addPluginInstallation on the same thread. Keep the result in a named variable, since a discarded
// one unlocks at once, and release it on the thread that took it.
std::unique_lock<std::recursive_mutex> lockCacheAndRegistry() { return std::unique_lock(registryMutex()); }

// Takes no lock itself: the answer holds only while the caller keeps lockCacheAndRegistry until
// the new installation is recorded.
void requireInstallFolderFree(const QString& userId, const QString& pluginId, const QString& folder)
{
    // Where the disk folds case, "Formatter@acme" would refill the folder of "formatter@acme".
    const Qt::CaseSensitivity cs = PluginDirectories::nameCaseIn(PluginDirectories::pluginCachePath(userId));
    const QString mine = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    // The slash limits a match to whole path parts. For "/c/fmt/1.0", both "/c/fmt" and
    // "/c/fmt/1.0/sub" overlap, but "/c/fmt/1.0.1" does not.
    const auto overlaps = [&](const QString& other) {
        const QString theirs = QDir::cleanPath(QFileInfo(other).absoluteFilePath());
        return theirs.compare(mine, cs) == 0 || theirs.startsWith(mine + u'/', cs) || mine.startsWith(theirs + u'/', cs);
    };
    for (const auto& [id, list] : loadInstalledPlugins(userId).plugins) {
        // A plugin may reuse its own folder, for instance when it is installed again.
        if (id == pluginId)
            continue;
        for (const PluginInstallationEntry& e : list)
            if (!e.installPath.isEmpty() && overlaps(e.installPath))
                throw FormatError(QStringLiteral("Cannot install %1: its folder %2 is used by the installed plugin %3")
                                      .arg(pluginId, QDir::toNativeSeparators(folder), id));
    }
}

// Installing again for the same scope and project replaces that entry and restarts its
// installedAt. With entries for user and "/p1", a second install for "/p1" still leaves two; one
// for "/p2" makes three.
void addPluginInstallation(const QString& userId, const QString& pluginId, PluginScope scope, const QString& installPath,
                           const std::optional<QString>& projectPath, const std::optional<QString>& version,
                           const std::optional<QString>& gitCommitSha)
{
    const std::lock_guard lock(registryMutex());
    InstalledPluginsFileV2 registry = readForWrite(userId);
    QList<PluginInstallationEntry> list = registry.find(pluginId) ? *registry.find(pluginId) : QList<PluginInstallationEntry>{};
    const QString now = nowIso();
    PluginInstallationEntry e{scope, projectPath, installPath, version, now, now, gitCommitSha};
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return sameInstallation(x, scope, projectPath); });
    if (it != list.end())
        *it = e;
    else
        list << e;
    registry.put(pluginId, std::move(list));
    saveInstalledPlugins(userId, registry);
}

// Changes an existing installation only; with no match it returns without saving. installedAt is
// kept, the version is overwritten even by none, and the commit changes only when one is given.
void updateInstallationPathOnDisk(const QString& userId, const QString& pluginId, PluginScope scope,
                                  const std::optional<QString>& projectPath, const QString& newInstallPath,
                                  const std::optional<QString>& newVersion, const std::optional<QString>& commit)
{
    const std::lock_guard lock(registryMutex());
    InstalledPluginsFileV2 registry = readForWrite(userId);
    const QList<PluginInstallationEntry>* found = registry.find(pluginId);
    if (!found)
        return;
    QList<PluginInstallationEntry> list = *found;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return sameInstallation(x, scope, projectPath); });
    if (it == list.end())
        return;
    PluginInstallationEntry e = *it;
    e.installPath = newInstallPath;
    e.version = newVersion;
    e.lastUpdated = nowIso();
    if (commit)
        e.gitCommitSha = commit;
    *it = e;
    registry.put(pluginId, std::move(list));
    saveInstalledPlugins(userId, registry);
}

void removePluginInstallation(const QString& userId, const QString& pluginId, PluginScope scope,
                              const std::optional<QString>& projectPath)
{
    const std::lock_guard lock(registryMutex());
    InstalledPluginsFileV2 registry = readForWrite(userId);
    const QList<PluginInstallationEntry>* found = registry.find(pluginId);
    if (!found)
        return;
    QList<PluginInstallationEntry> list = *found;
    list.removeIf([&](const auto& x) { return sameInstallation(x, scope, projectPath); });
    // The id goes with its last installation, so this function leaves no plugin behind with an
    // empty list. The folders on disk are not touched.
    if (list.isEmpty())
        registry.remove(pluginId);
    else
        registry.put(pluginId, std::move(list));
    saveInstalledPlugins(userId, registry);
}

// Drops the plugin's installations in every scope but returns only the first. A caller that needs
// the other folders must ask installPaths beforehand.
std::optional<InstalledPlugin> removeInstalledPlugin(const QString& userId, const QString& pluginId)
{
    const std::lock_guard lock(registryMutex());
    InstalledPluginsFileV2 registry = readForWrite(userId);
    const QList<PluginInstallationEntry>* found = registry.find(pluginId);
    if (!found || found->isEmpty())
        return std::nullopt;
    // Copied, because found points into the registry and the removal on the next line would leave
    // it dangling.
    const PluginInstallationEntry first = found->first();
    registry.remove(pluginId);
    saveInstalledPlugins(userId, registry);
    return InstalledPlugin{first.version.value_or(QStringLiteral("unknown")), first.installedAt.value_or(nowIso()),
                           first.lastUpdated, first.installPath, first.gitCommitSha};
}

void resetForTests()
{
    state().snapshots.clear();
    state().migrationDone.clear();
}

QStringList installPaths(const QString& userId, const QString& pluginId)
{
    const InstalledPluginsFileV2 registry = loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* list = registry.find(pluginId);
    QStringList out;
    if (!list)
        return out;
    // Two passes, the user scope first and the rest second, each in registry order. Entries
    // project "/a", user "/b", project "/a" give "/b", "/a".
    for (bool user : {true, false})
        for (const PluginInstallationEntry& e : *list)
            if ((e.scope == PluginScope::user) == user && !e.installPath.isEmpty() && !out.contains(e.installPath))
                out << e.installPath;
    return out;
}

// A single path to display, where installPaths gives them all. Unlike that function it doesn't
// skip an empty path, so a value can be present and still be empty.
std::optional<QString> shownInstallPath(const QString& userId, const QString& pluginId)
{
    const InstalledPluginsFileV2 registry = loadInstalledPlugins(userId);
    const QList<PluginInstallationEntry>* list = registry.find(pluginId);
    if (!list || list->isEmpty())
        return std::nullopt;
    for (const PluginInstallationEntry& e : *list)
        if (e.scope == PluginScope::user)
            return e.installPath;
    return list->first().installPath;
}

} // namespace InstalledPluginsManager

} // namespace tallisk
