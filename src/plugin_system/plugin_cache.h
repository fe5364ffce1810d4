#pragma once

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

// The version folder of pluginId at version, filled from source unless it already holds files.
// A local catalog source is taken relative to marketplaceRoot and must stay inside it. A copy
// that fails or is stopped (CancelledError) leaves no folder behind.
QString copyPluginToVersionedCache(const QString& source, const QString& userId, const QString& pluginId, const QString& version,
                                   const PluginMarketplaceEntry& entry, const std::optional<QString>& marketplaceRoot,
                                   const std::function<bool()>& stopped = {});

// Writes ".orphaned_at" (the time in ms, also its modification time); errors are ignored.
void markPluginVersionOrphaned(const QString& versionFolder);
void markPluginVersionOrphaned(const QString& versionFolder, const Clock& clock);

// Un-marks versions in use, marks unreferenced ones and deletes those orphaned for longer than
// the grace period, never following a link out of the cache. Never fails.
void cleanupOrphanedPluginVersionsInBackground(const QString& userId);
void cleanupOrphanedPluginVersionsInBackground(const QString& userId, const Clock& clock);

} // namespace PluginCache

} // namespace tallisk
