/*
 * Keeps one hooks configuration per session in a single static store and forwards each stored copy
 * to the global registry. A session can first be marked pending, which notifies listeners; a later
 * capture, for one session or the whole pending list, clears the mark and stores the
 * configuration. Updates reach only sessions already stored, and eviction drops both the mark and
 * the snapshot. No lock guards the store, so callers must stay on one thread.
 */
#include "utils/hooks/hooks_config_snapshot.h"

#include "utils/hooks/hook_registry.h"

#include <QtCore/QHash>

namespace tallisk {

namespace {
struct SnapshotStore {
    QHash<QString, HooksConfig> snapshots;
    QStringList order; // insertion order of snapshots
    QStringList pending;
    QHash<int, std::function<void()>> pendingListeners;
    int nextListener = 0;
};

SnapshotStore& store()
{
    static SnapshotStore s;
    return s;
}

void pushToRegistry(const QString& sessionId, const HooksConfig& hooks)
{
    try {
        globalHookRegistry().updateUserHooks(sessionId, hooks);
    } catch (...) {
        // The snapshot is kept all the same; the next update pushes again.
    }
}

void keep(const QString& sessionId, const HooksConfig& hooks)
{
    SnapshotStore& s = store();
    // Without this check a second capture would list the session twice in order; as it is, the
    // value is replaced and the first position stays.
    if (!s.snapshots.contains(sessionId))
        s.order << sessionId;
    s.snapshots.insert(sessionId, hooks);
    pushToRegistry(sessionId, hooks);
}
} // namespace

void captureHooksConfigSnapshot(const QString& sessionId, const HooksConfig& hooks)
{
    store().pending.removeAll(sessionId);
    keep(sessionId, hooks);
}

void markHooksSnapshotPending(const QString& sessionId)
{
    if (!store().pending.contains(sessionId))
        store().pending << sessionId;
    // A copy: a listener may remove itself.
    const QList<std::function<void()>> listeners = store().pendingListeners.values();
    // The values come from a QHash, so listeners must not count on running in the order they were
    // added. They also run when the session was already pending.
    for (const std::function<void()>& listener : listeners)
        listener();
}

int addHooksSnapshotPendingListener(std::function<void()> listener)
{
    const int key = ++store().nextListener;
    store().pendingListeners.insert(key, std::move(listener));
    return key;
}

void removeHooksSnapshotPendingListener(int key)
{
    store().pendingListeners.remove(key);
}

void capturePendingHooksConfigSnapshots(const HooksConfig& hooks)
{
    // The list is emptied before the loop, so a session marked pending while the loop runs joins
    // the new list and waits for the next call.
    const QStringList pending = std::exchange(store().pending, {});
    for (const QString& id : pending)
        keep(id, hooks);
}

void updateHooksConfigSnapshot(const HooksConfig& hooks, const QString& sessionId)
{
    if (store().snapshots.contains(sessionId))
        keep(sessionId, hooks);
}

QStringList capturedHooksSessionIds()
{
    return store().order;
}

QStringList pendingHooksSessionIds()
{
    return store().pending;
}

void evictHooksConfigSnapshot(const QString& sessionId)
{
    SnapshotStore& s = store();
    s.pending.removeAll(sessionId);
    s.snapshots.remove(sessionId);
    s.order.removeAll(sessionId);
}

std::optional<HooksConfig> hooksConfigSnapshot(const QString& sessionId)
{
    const auto it = store().snapshots.constFind(sessionId);
    if (it == store().snapshots.cend())
        return std::nullopt;
    return *it;
}

bool isHooksSnapshotPending(const QString& sessionId)
{
    return store().pending.contains(sessionId);
}

} // namespace tallisk
