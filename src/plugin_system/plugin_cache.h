#pragma once

#include "plugin_system/plugin_directories.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class Clock;
struct PluginMarketplaceEntry;

// The versioned plugin cache: copying a fetched plugin into its version folder, orphan
// markers, and the sign-in clean-up of versions no installation uses.
namespace PluginCache {

// A version folder orphaned at most this long ago stays: a running conversation may use it.
inline constexpr qint64 kOrphanGracePeriodMs = 604'800'000;

// Fills the version folder target of pluginId: fill(staging) runs on a folder of its own beside
// it, without the registry's lock (a long copy holds no other plugin operation or load); only the
// swap into target and placed(target), the registry's record, run under it, after target is
// checked free again. With keepFilled, a target that meanwhile holds files is kept and the fill
// dropped. Whatever fails or is stopped, no staging folder is left.
void fillVersionFolder(const QString& userId, const QString& pluginId, const QString& target,
                       const std::function<void(const QString& staging)>& fill, const std::function<void(const QString& target)>& placed,
                       bool keepFilled = false);

// The version folder of pluginId at version, filled from source unless it already holds files,
// then placed(target) under the registry's lock. A local catalog source is taken relative to
// marketplaceRoot and must stay inside it. A copy that fails or is stopped (CancelledError)
// leaves no folder behind.
QString copyPluginToVersionedCache(const QString& source, const QString& userId, const QString& pluginId, const QString& version,
                                   const PluginMarketplaceEntry& entry, const std::optional<QString>& marketplaceRoot,
                                   const PluginDirectories::FolderCopyWatch& stopped = {},
                                   const std::function<void(const QString& target)>& placed = {});

// Writes ".orphaned_at" (the time in ms, also its modification time); errors are ignored.
void markPluginVersionOrphaned(const QString& versionFolder);
void markPluginVersionOrphaned(const QString& versionFolder, const Clock& clock);

// Un-marks versions in use, marks unreferenced ones and deletes those orphaned for longer than
// the grace period, never following a link out of the cache. Never fails.
void cleanupOrphanedPluginVersionsInBackground(const QString& userId);
void cleanupOrphanedPluginVersionsInBackground(const QString& userId, const Clock& clock);

} // namespace PluginCache

} // namespace tallisk
