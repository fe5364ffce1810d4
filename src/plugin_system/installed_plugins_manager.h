#pragma once

#include "plugin_system/plugin_types.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <mutex>
#include <optional>
#include <utility>

namespace tallisk {

struct PluginInstallationEntry {
    PluginScope scope = PluginScope::user;
    std::optional<QString> projectPath;
    QString installPath;
    std::optional<QString> version;
    std::optional<QString> installedAt;
    std::optional<QString> lastUpdated;
    std::optional<QString> gitCommitSha;
    bool operator==(const PluginInstallationEntry&) const = default;

    // Throws FormatError for an unknown scope, JsonTypeError for a wrong type.
    static PluginInstallationEntry fromJson(const Json& object);
    Json toJson() const;
};

// Plugin id -> installations, in insertion order.
struct InstalledPluginsFileV2 {
    QList<std::pair<QString, QList<PluginInstallationEntry>>> plugins;
    // Whether this registry was written since plugin consents were kept. One an earlier build
    // wrote holds plugins it may have enabled unasked: only their first load takes them as agreed.
    bool consentsKept = true;
    bool operator==(const InstalledPluginsFileV2&) const = default;

    const QList<PluginInstallationEntry>* find(const QString& pluginId) const;
    void put(const QString& pluginId, QList<PluginInstallationEntry> installations);
    void remove(const QString& pluginId);

    static InstalledPluginsFileV2 fromJson(const Json& object);
    Json toJson() const;
};

// The version-1 record of a plugin; read only for migration.
struct InstalledPlugin {
    QString version;
    QString installedAt;
    std::optional<QString> lastUpdated;
    QString installPath;
    std::optional<QString> gitCommitSha;
    bool operator==(const InstalledPlugin&) const = default;

    static InstalledPlugin fromJson(const Json& object);
    Json toJson() const;
};

struct InstalledPluginsFileV1 {
    QList<std::pair<QString, InstalledPlugin>> plugins;
    static InstalledPluginsFileV1 fromJson(const Json& object);
    Json toJson() const;
};

// The user's installed_plugins.json. Reads never fail (an unreadable file is an empty registry);
// writes pass file-system errors on. The file functions run on any thread (installs and
// uninstalls save on workers), each change under the registry lock; the in-memory snapshot is
// the UI thread's.
namespace InstalledPluginsManager {

InstalledPluginsFileV2 loadInstalledPlugins(const QString& userId);
void saveInstalledPlugins(const QString& userId, const InstalledPluginsFileV2& registry);
InstalledPluginsFileV2 migrateV1ToV2(const QString& userId, const InstalledPluginsFileV1& registry);
// Whether the registry on disk was written by a build that kept no consents (and is readable).
bool writtenBeforeConsentsKept(const QString& userId);
// Marks the registry on disk as written since consents were kept; its earlier enablings were
// taken as agreed (or not) once and never again.
void markConsentsKept(const QString& userId);

// The snapshot the plugin manager loads from; kept until reset.
const InstalledPluginsFileV2& getInMemoryInstalledPlugins(const QString& userId);
void resetInMemoryInstalledPlugins(const QString& userId);
void clearInstalledPluginsSnapshot();

// Once per user and process; none, or the failure's text.
std::optional<QString> migratePluginFilesIfNeeded(const QString& userId);
void cleanupLegacyCache(const QString& userId);

// The folder of the plugin's user installation, else of its first; none when not installed.
// Every installation's folder of pluginId (the user's first, then the projects' own), once each:
// a load runs the one of its project, so each is judged by what it holds.
QStringList installPaths(const QString& userId, const QString& pluginId);
std::optional<QString> shownInstallPath(const QString& userId, const QString& pluginId);

// Held while a version folder of the cache is filled and recorded, and by the orphan clean-up
// (on its worker) while it judges folders: neither sees the other half done. Recursive.
std::unique_lock<std::recursive_mutex> lockCacheAndRegistry();
// Throws FormatError when another plugin id has an installation at folder, inside it or around
// it: a folder one plugin uses is never emptied and refilled for another.
void requireInstallFolderFree(const QString& userId, const QString& pluginId, const QString& folder);
void addPluginInstallation(const QString& userId, const QString& pluginId, PluginScope scope, const QString& installPath,
                           const std::optional<QString>& projectPath, const std::optional<QString>& version,
                           const std::optional<QString>& gitCommitSha = std::nullopt);
void updateInstallationPathOnDisk(const QString& userId, const QString& pluginId, PluginScope scope,
                                  const std::optional<QString>& projectPath, const QString& newInstallPath,
                                  const std::optional<QString>& newVersion, const std::optional<QString>& commit);
void removePluginInstallation(const QString& userId, const QString& pluginId, PluginScope scope,
                              const std::optional<QString>& projectPath);
std::optional<InstalledPlugin> removeInstalledPlugin(const QString& userId, const QString& pluginId);

// Tests start each case from a fresh process state.
void resetForTests();

} // namespace InstalledPluginsManager

} // namespace tallisk
