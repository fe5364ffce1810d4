#pragma once

#include "utils/hooks/hook_config.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

// Each session's copy of the settings hooks, the only way settings hooks reach a running
// session; a capture or update pushes it to the global registry. Process-wide, UI thread.
void captureHooksConfigSnapshot(const QString& sessionId, const HooksConfig& hooks);
void markHooksSnapshotPending(const QString& sessionId);
// Gives every pending session this configuration, in the order they were marked.
void capturePendingHooksConfigSnapshots(const HooksConfig& hooks);
// Only for a session that already has a snapshot.
void updateHooksConfigSnapshot(const HooksConfig& hooks, const QString& sessionId);
QStringList capturedHooksSessionIds();
QStringList pendingHooksSessionIds();
// Called after a session is marked pending, for what takes pending sessions up once the
// settings are there; the key removes it.
int addHooksSnapshotPendingListener(std::function<void()> listener);
void removeHooksSnapshotPendingListener(int key);
// Forgets the snapshot; the registry keeps its layer until the conversation removes it.
void evictHooksConfigSnapshot(const QString& sessionId);

std::optional<HooksConfig> hooksConfigSnapshot(const QString& sessionId);
bool isHooksSnapshotPending(const QString& sessionId);

} // namespace tallisk
