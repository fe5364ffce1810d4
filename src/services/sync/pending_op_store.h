#pragma once

#include "services/sync/local_db_handle.h"

#include <QtCore/QSet>

#include <vector>

namespace tallisk {

// An outbox operation before it has an id.
struct PendingOpInput {
    QString userId, kind, rowId, payloadJson;
    QDateTime queuedAt;
};

// The outbox (pending_ops): operations waiting to be pushed, in queue order.
class PendingOpStore {
public:
    explicit PendingOpStore(LocalDbHandle& db) : db_(db) {}

    // With coalesce, an operation of the same user, kind and row that still waits is replaced,
    // so the new one goes to the end of the queue.
    Task<qint64> enqueue(PendingOpInput op, bool coalesce = false);
    Task<std::vector<PendingOp>> readPendingForKinds(QString userId, QSet<QString> kinds);
    // The generic-row operations ("generic_..." kinds).
    Task<std::vector<PendingOp>> readPendingKindPrefix(QString userId);
    Task<void> bumpAttempts(qint64 id);
    Task<void> deletePending(qint64 id);
    Task<void> deletePendingByKindRow(QString userId, QString kind, QString rowId);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
