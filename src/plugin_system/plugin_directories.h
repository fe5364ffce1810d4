#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Where the plugin system's files live for one user. Path functions only compute; the few
// that touch the disk say so.
namespace PluginDirectories {

QString pluginsPath(const QString& userId);
QString installedPluginsFilePath(const QString& userId);
QString installedPluginsV2FilePath(const QString& userId);
QString knownMarketplacesFilePath(const QString& userId);
QString pluginCachePath(const QString& userId);
QString marketplacesCachePath(const QString& userId);

// cache/<marketplace>/<plugin>/<version>, every segment sanitised so none can climb out.
QString versionedCachePath(const QString& userId, const QString& pluginId, const QString& version);
QString versionedCachePathIn(const QString& pluginsFolder, const QString& pluginId, const QString& version);
QString legacyCachePath(const QString& userId, const QString& pluginName);

QString sanitizePluginId(const QString& pluginId);
QString pluginDataDirPath(const QString& userId, const QString& pluginId);
// Creates the folder when missing.
QString pluginDataDir(const QString& userId, const QString& pluginId);
// Errors are ignored; links inside are removed as links, their targets untouched.
void deletePluginDataDir(const QString& userId, const QString& pluginId);
// Total bytes of the files below the data folder; none when missing, empty or unreadable.
std::optional<qint64> pluginDataDirSize(const QString& userId, const QString& pluginId);

// Deletes a file or a folder tree without following links: a link (also the path itself) is
// removed as a link. False when anything could not be removed; a missing path is true.
bool removeTreeNoFollow(const QString& path);

// Copies a plugin tree; links into the tree stay inside the copy, others keep their absolute
// target. Throws Error (kind file) on the first failure to list, read or write.
void copyPluginDirectorySync(const QString& source, const QString& destination);

// The checkout root of a local marketplace for its catalog file, or none.
std::optional<QString> marketplaceRoot(const std::optional<QString>& catalogPath);

} // namespace PluginDirectories

} // namespace tallisk
