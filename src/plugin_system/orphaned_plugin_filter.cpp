/*
 * Builds the glob patterns that keep searches out of plugin versions carrying an .orphaned_at
 * marker. A request first asks the per-user cache; on a miss compute walks the marketplace, plugin
 * and version folders, and the result is stored before it is returned. Markers are only read here,
 * so one written later shows up once the stored list is dropped.
 */
#include "plugin_system/orphaned_plugin_filter.h"

#include "plugin_system/plugin_cache_exclusions.h"
#include "plugin_system/plugin_directories.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

QFileInfoList subfolders(const QString& folder, bool followLinks)
{
    QDir::Filters filters = QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden;
    if (!followLinks)
        filters |= QDir::NoSymLinks;
    return QDir(folder).entryInfoList(filters, QDir::Name);
}

QStringList compute(const QString& userId)
{
    QStringList globs;
    const QString cache = PluginDirectories::pluginCachePath(userId);
    if (!QFileInfo(cache).isDir())
        return globs;
    const QDir cacheDir(cache);
    // The same three levels the clean-up walks, never through a link above the version.
    for (const QFileInfo& marketplace : subfolders(cache, false))
        for (const QFileInfo& plugin : subfolders(marketplace.filePath(), false))
            for (const QFileInfo& version : subfolders(plugin.filePath(), true))
                if (QFileInfo::exists(QDir(version.filePath()).filePath(QStringLiteral(".orphaned_at"))))
                    globs << QStringLiteral("**/plugins/cache/") + cacheDir.relativeFilePath(version.filePath()).replace(u'\\', u'/')
                                 + QStringLiteral("/**");
    return globs;
}

} // namespace

QStringList orphanCacheExcludeGlobs(const QString& userId)
{
    if (userId.isEmpty())
        return {};
    if (std::optional<QStringList> cached = cachedPluginCacheExclusions(userId))
        return *cached;
    QStringList globs;
    try {
        globs = compute(userId);
    } catch (...) {
        // A failed walk is stored as an empty list too, so searches then leave nothing out.
        globs.clear();
    }
    rememberPluginCacheExclusions(userId, globs);
    return globs;
}

} // namespace tallisk
