#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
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
    // Replaces every waiting operation of the same user and row whose kind is one of
    // replacedKinds (a later write of a row supersedes what was queued for it), the payload
    // written being payloadFor(what the newest waiting operation of the same kind and row
    // carries) and the rows as they are before localWrite (none: no local write), all decided in
    // one transaction.
    Task<qint64> enqueueReplacing(PendingOpInput op, QStringList replacedKinds,
                                  std::function<QString(SqlConnection&, const std::optional<QString>& waiting)> payloadFor,
                                  std::function<void(SqlConnection&)> localWrite = {});
    // The same in one transaction with a local write of the change, so that neither is kept
    // without the other.
    Task<qint64> enqueueWithLocalWrite(PendingOpInput op, QStringList replacedKinds, std::function<void(SqlConnection&)> localWrite);
    // Whether the operation still waits (it was neither sent nor superseded).
    Task<bool> isPending(qint64 id);
    // What the newest waiting operation of the user, kind and row carries; none when none waits.
    Task<std::optional<QString>> waitingPayload(QString userId, QString kind, QString rowId);
    // Ends a sent operation in one transaction with the local write of its answer, which is told
    // whether the operation still waited: a later write of the row that replaced it in between
    // is never taken back by the answer. Answers whether it still waited.
    Task<bool> completeWithLocalWrite(qint64 id, std::function<void(SqlConnection&, bool stillPending)> localWrite);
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
