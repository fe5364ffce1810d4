#include "plugin_system/plugin_cache.h"

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_manifest.h"
#include "plugin_system/plugin_mcpb_handler.h"
#include "utils/error.h"
#include "utils/failures.h"
#include "utils/files/confined_file.h"
#include "utils/files/owner_only_files.h"
#include "utils/time.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

namespace tallisk::PluginCache {

namespace {

const QString kMarker = QStringLiteral(".orphaned_at");

// Real folders only: a link at the marketplace or plugin level may lead anywhere.
QFileInfoList realSubfolders(const QString& folder)
{
    return QDir(folder).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks, QDir::Name);
}

bool isLink(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

bool isEmptyFolder(const QString& folder)
{
    return QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

// A version goes with the bundle extractions made for it: they are kept by its path, outside it.
void removeVersion(const QString& version)
{
    if (PluginDirectories::removeTreeNoFollow(version))
        PluginDirectories::removeTreeNoFollow(mcpbCacheDir(version));
}

void processOrphanedPluginVersion(const QFileInfo& version, qint64 nowMs, const Clock& clock)
{
    // A link holds none of our files, and writing a marker through it would touch its target.
    if (isLink(version)) {
        removeVersion(version.filePath());
        return;
    }
    const QFileInfo marker(QDir(version.filePath()).filePath(kMarker));
    if (!marker.exists()) {
        markPluginVersionOrphaned(version.filePath(), clock);
        return;
    }
    const QDateTime modified = marker.lastModified();
    if (modified.isValid() && nowMs - modified.toMSecsSinceEpoch() <= kOrphanGracePeriodMs)
        return;
    removeVersion(version.filePath());
}

} // namespace

namespace {
void recordPlaced(const QString& target, const std::function<void(const QString& target)>& placed)
{
    const auto lock = InstalledPluginsManager::lockCacheAndRegistry();
    if (placed)
        placed(target);
}
} // namespace

void fillVersionFolder(const QString& userId, const QString& pluginId, const QString& target,
                       const std::function<void(const QString& staging)>& fill, const std::function<void(const QString& target)>& placed,
                       bool keepFilled)
{
    // Asked before the copy too, so a taken folder fails at once rather than after a long copy.
    InstalledPluginsManager::requireInstallFolderFree(userId, pluginId, target);
    const QString staging = PluginDirectories::stagingFolderFor(target);
    try {
        if (!makeOwnerOnlyFolders(staging))
            throw Error(ErrorKind::file, QStringLiteral("Exception: Cannot create folder ") + staging);
        fill(staging);
        // A checkout's records and an orphan mark are never part of an installed copy: the consent
        // does not hash them, so nothing of them may be there to run, and a shipped mark would
        // have the clean-up delete the version.
        for (const QString& name : {QStringLiteral(".git"), kMarker})
            if (!PluginDirectories::removeTreeNoFollow(QDir(staging).filePath(name)))
                throw Error(ErrorKind::file, QStringLiteral("Exception: Cannot remove ") + QDir(staging).filePath(name));
        const auto lock = InstalledPluginsManager::lockCacheAndRegistry();
        InstalledPluginsManager::requireInstallFolderFree(userId, pluginId, target);
        const QFileInfo existing(target);
        if (!(keepFilled && existing.isDir() && !isLink(existing) && !isEmptyFolder(target)))
            PluginDirectories::replaceFolderWith(staging, target);
        if (placed)
            placed(target);
    } catch (...) {
        PluginDirectories::removeTreeNoFollow(staging);
        PluginDirectories::endStaging(staging);
        throw;
    }
    PluginDirectories::removeTreeNoFollow(staging);
    PluginDirectories::endStaging(staging);
}

QString copyPluginToVersionedCache(const QString& source, const QString& userId, const QString& pluginId, const QString& version,
                                   const PluginMarketplaceEntry& entry, const std::optional<QString>& marketplaceRoot,
                                   const PluginDirectories::FolderCopyWatch& stopped, const std::function<void(const QString& target)>& placed)
{
    const QString target = PluginDirectories::versionedCachePath(userId, pluginId, version);
    InstalledPluginsManager::requireInstallFolderFree(userId, pluginId, target);
    const QFileInfo existing(target);
    if (existing.isDir() && !isLink(existing) && !isEmptyFolder(target)) {
        recordPlaced(target, placed);
        return target;
    }
    QString from = source;
    if (const auto* local = std::get_if<LocalPluginSource>(&entry.source); local && marketplaceRoot) {
        from = PluginDirectories::resolveWithinBase(*marketplaceRoot, local->source, false);
        if (!QFileInfo(from).isDir())
            throw Error(ErrorKind::file, QStringLiteral("Exception: Plugin source directory not found: %1 (from entry.source: %2)")
                                             .arg(QDir::toNativeSeparators(from), local->source));
    }
    // A link or an empty folder at target is replaced by the filled one, never copied through.
    fillVersionFolder(
        userId, pluginId, target,
        [&](const QString& staging) {
            PluginDirectories::copyPluginDirectorySync(from, staging, stopped);
            // A checkout with nothing besides its records is empty as an installed copy is.
            PluginDirectories::removeTreeNoFollow(QDir(staging).filePath(QStringLiteral(".git")));
            if (isEmptyFolder(staging))
                throw Error(ErrorKind::file,
                            QStringLiteral("Exception: Failed to copy plugin %1 to versioned cache: destination is empty after copy").arg(pluginId));
        },
        placed, true);
    return target;
}

void markPluginVersionOrphaned(const QString& versionFolder) { markPluginVersionOrphaned(versionFolder, Clock::system()); }

void markPluginVersionOrphaned(const QString& versionFolder, const Clock& clock)
{
    const QFileInfo folder(versionFolder);
    if (!folder.isDir() || isLink(folder))
        return;
    const QDateTime now = clock.nowUtc();
    // The age counts from the modification time, which follows the caller's clock. A plugin may
    // ship its own marker, a link among them: it is replaced, never written through.
    writeConfinedFile(versionFolder, kMarker, QByteArray::number(now.toMSecsSinceEpoch()), {.createParents = false, .modified = now});
}

void cleanupOrphanedPluginVersionsInBackground(const QString& userId)
{
    cleanupOrphanedPluginVersionsInBackground(userId, Clock::system());
}

void cleanupOrphanedPluginVersionsInBackground(const QString& userId, const Clock& clock)
{
    if (userId.isEmpty())
        return;
    // An install fills its folder before it records it: judged under its lock, such a folder is
    // either not there yet or already in use.
    const auto lock = InstalledPluginsManager::lockCacheAndRegistry();
    try {
        QSet<QString> inUse;
        for (const auto& [id, list] : InstalledPluginsManager::loadInstalledPlugins(userId).plugins)
            for (const PluginInstallationEntry& e : list)
                if (!e.installPath.isEmpty())
                    inUse.insert(QDir::cleanPath(e.installPath));
        for (const QString& folder : inUse)
            QFile::remove(QDir(folder).filePath(kMarker));
        const qint64 nowMs = clock.nowUtc().toMSecsSinceEpoch();
        const QString cache = PluginDirectories::pluginCachePath(userId);
        const QFileInfo cacheInfo(cache);
        if (!cacheInfo.isDir() || isLink(cacheInfo))
            return;
        for (const QFileInfo& marketplace : realSubfolders(cache)) {
            for (const QFileInfo& plugin : realSubfolders(marketplace.filePath())) {
                // Links here are version folders too: they are judged, and removed only as links.
                const QFileInfoList versions = QDir(plugin.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
                // A folder an install is filling is not a version yet.
                for (const QFileInfo& version : versions)
                    if (!inUse.contains(QDir::cleanPath(version.filePath())) && !PluginDirectories::isBeingFilled(version.filePath()))
                        processOrphanedPluginVersion(version, nowMs, clock);
                if (isEmptyFolder(plugin.filePath()))
                    QDir().rmdir(plugin.filePath());
            }
            if (isEmptyFolder(marketplace.filePath()))
                QDir().rmdir(marketplace.filePath());
        }
    } catch (...) {
        // Whatever is left is tried again at the next sign-in.
    }
}

} // namespace tallisk::PluginCache
