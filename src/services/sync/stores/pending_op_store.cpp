/*
 * Keeps the queue of operations in pending_ops, where the growing id is the queue order.
 * Operations enter by one of three enqueue methods, are read by kind in id order, and leave by
 * deletion once sent, replaced or dropped; a row that exists is an operation that waits. Methods
 * that combine several steps run them in one transaction on the connection. The callbacks they
 * take run inside that transaction and must use the connection handed to them, so that their
 * writes are kept or undone together with the queue's.
 */
#include "services/sync/stores/pending_op_store.h"

#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

using localdb::mapRows;
using localdb::placeholders;

// Coalescing deletes and inserts instead of updating, so the operation gets a new id and moves
// behind what was queued meanwhile. The id returned is the one to use from then on.
Task<qint64> PendingOpStore::enqueue(PendingOpInput op, bool coalesce)
{
    auto work = db_.run([op = std::move(op), coalesce](SqlConnection& c) {
        return c.transaction([&] {
            // Operations without a row id are never coalesced: they would all match one another,
            // and unrelated ones of the same kind would be lost.
            if (coalesce && !op.rowId.isEmpty())
                c.execute(QStringLiteral("DELETE FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ?"),
                          {op.userId, op.kind, op.rowId});
            c.execute(QStringLiteral("INSERT INTO pending_ops (user_id, kind, row_id, payload_json, queued_at) VALUES (?, ?, ?, ?, ?)"),
                      {op.userId, op.kind, op.rowId, op.payloadJson, sqlTime(op.queuedAt)});
            // Read on the same connection within the transaction, before another insert can change
            // it.
            return c.lastInsertRowId();
        });
    });
    co_return co_await std::move(work);
}

namespace {

// Opens no transaction of its own, so callers must already be in one, or the old operations could
// go without the new one arriving. The operation's own kind is not replaced by itself; it must be
// listed in replacedKinds too.
qint64 insertReplacing(SqlConnection& c, const PendingOpInput& op, const QStringList& replacedKinds)
{
    if (!op.rowId.isEmpty() && !replacedKinds.isEmpty()) {
        // The order follows the statement: user, row, then the kinds. Two kinds make two
        // placeholders and four bound values.
        SqlParams params{op.userId, op.rowId};
        for (const QString& k : replacedKinds)
            params.push_back(k);
        c.execute(QStringLiteral("DELETE FROM pending_ops WHERE user_id = ? AND row_id = ? AND kind IN (%1)").arg(placeholders(int(replacedKinds.size()))),
                  params);
    }
    c.execute(QStringLiteral("INSERT INTO pending_ops (user_id, kind, row_id, payload_json, queued_at) VALUES (?, ?, ?, ?, ?)"),
              {op.userId, op.kind, op.rowId, op.payloadJson, sqlTime(op.queuedAt)});
    return c.lastInsertRowId();
}

} // namespace

// Lets the new payload build on the waiting one, for instance to merge fields of an earlier unsent
// change. The steps depend on their order: read the waiting payload, make the new one, write
// locally, and only then replace the queued operations.
Task<qint64> PendingOpStore::enqueueReplacing(PendingOpInput op, QStringList replacedKinds,
                                              std::function<QString(SqlConnection&, const std::optional<QString>& waiting)> payloadFor,
                                              std::function<void(SqlConnection&)> localWrite)
{
    // The closure is mutable because the payload is filled into the captured operation once it is
    // known.
    auto work = db_.run([op = std::move(op), kinds = std::move(replacedKinds), payloadFor = std::move(payloadFor),
                         localWrite = std::move(localWrite)](SqlConnection& c) mutable {
        return c.transaction([&] {
            const std::optional<SqlRow> row = c.queryOne(
                QStringLiteral("SELECT payload_json FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ? ORDER BY id DESC LIMIT 1"),
                {op.userId, op.kind, op.rowId});
            // Remains empty when nothing waits or the stored payload is not text, so payloadFor
            // must handle both a first and a later change.
            std::optional<QString> waiting;
            if (row && std::holds_alternative<QString>(row->value(u"payload_json")))
                waiting = std::get<QString>(row->value(u"payload_json"));
            // Called ahead of the local write, so it still sees the rows as they were.
            op.payloadJson = payloadFor(c, waiting);
            // The local write is optional here, and calling an empty function object would throw.
            if (localWrite)
                localWrite(c);
            return insertReplacing(c, op, kinds);
        });
    });
    co_return co_await std::move(work);
}

Task<qint64> PendingOpStore::enqueueWithLocalWrite(PendingOpInput op, QStringList replacedKinds, std::function<void(SqlConnection&)> localWrite)
{
    auto work = db_.run([op = std::move(op), kinds = std::move(replacedKinds), localWrite = std::move(localWrite)](SqlConnection& c) {
        return c.transaction([&] {
            // Called without a check, so the caller must pass a real function. If it throws, the
            // operation is not queued.
            localWrite(c);
            return insertReplacing(c, op, kinds);
        });
    });
    co_return co_await std::move(work);
}

// Several operations can match when they were queued without coalescing; the highest id is the
// newest and decides.
Task<std::optional<QString>> PendingOpStore::waitingPayload(QString userId, QString kind, QString rowId)
{
    auto work = db_.run([userId = std::move(userId), kind = std::move(kind), rowId = std::move(rowId)](SqlConnection& c) -> std::optional<QString> {
        const std::optional<SqlRow> row = c.queryOne(
            QStringLiteral("SELECT payload_json FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ? ORDER BY id DESC LIMIT 1"), {userId, kind, rowId});
        if (row && std::holds_alternative<QString>(row->value(u"payload_json")))
            return std::get<QString>(row->value(u"payload_json"));
        return std::nullopt;
    });
    co_return co_await std::move(work);
}

Task<bool> PendingOpStore::isPending(qint64 id)
{
    auto work = db_.run([id](SqlConnection& c) { return c.queryOne(QStringLiteral("SELECT id FROM pending_ops WHERE id = ?"), {id}).has_value(); });
    co_return co_await std::move(work);
}

// The local write runs in both cases and must look at the flag. If operation 7 is replaced by 8
// while 7 is being sent, 7 is no longer found, the write is told false, and 8 stays in the queue
// to be sent.
Task<bool> PendingOpStore::completeWithLocalWrite(qint64 id, std::function<void(SqlConnection&, bool stillPending)> localWrite)
{
    auto work = db_.run([id, localWrite = std::move(localWrite)](SqlConnection& c) {
        return c.transaction([&] {
            // Looked up inside the transaction, so the flag still holds when the local write and
            // the delete run.
            const bool pending = c.queryOne(QStringLiteral("SELECT id FROM pending_ops WHERE id = ?"), {id}).has_value();
            localWrite(c, pending);
            if (pending)
                c.execute(QStringLiteral("DELETE FROM pending_ops WHERE id = ?"), {id});
            return pending;
        });
    });
    co_return co_await std::move(work);
}

Task<std::vector<PendingOp>> PendingOpStore::readPendingForKinds(QString userId, QSet<QString> kinds)
{
    auto work = db_.run([userId = std::move(userId), kinds = std::move(kinds)](SqlConnection& c) {
        // No kinds means no operations, and this answers without building a statement with an
        // empty list.
        if (kinds.isEmpty())
            return std::vector<PendingOp>{};
        SqlParams params{userId};
        // A set has no fixed order, which does not matter for IN; the queue order comes from ORDER
        // BY id.
        for (const QString& k : kinds)
            params.push_back(k);
        return mapRows<PendingOp>(c.query(
            QStringLiteral("SELECT * FROM pending_ops WHERE user_id = ? AND kind IN (%1) ORDER BY id ASC").arg(placeholders(int(kinds.size()))),
            params));
    });
    co_return co_await std::move(work);
}

Task<std::vector<PendingOp>> PendingOpStore::readPendingKindPrefix(QString userId)
{
    auto work = db_.run([userId = std::move(userId)](SqlConnection& c) {
        // In LIKE the underscore stands for any one character, so a kind's name decides whether it
        // is read here; keep that in mind when naming new kinds.
        return mapRows<PendingOp>(
            c.query(QStringLiteral("SELECT * FROM pending_ops WHERE user_id = ? AND kind LIKE 'generic_%' ORDER BY id ASC"), {userId}));
    });
    co_return co_await std::move(work);
}

// Reads and writes in one closure on the connection. An operation already sent or replaced has no
// row, and then nothing is counted.
Task<void> PendingOpStore::bumpAttempts(qint64 id)
{
    auto work = db_.run([id](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT attempts FROM pending_ops WHERE id = ?"), {id});
        if (row)
            c.execute(QStringLiteral("UPDATE pending_ops SET attempts = ? WHERE id = ?"), {row->integer(u"attempts") + 1, id});
    });
    co_await std::move(work);
}

Task<void> PendingOpStore::deletePending(qint64 id)
{
    auto work = db_.run([id](SqlConnection& c) { c.execute(QStringLiteral("DELETE FROM pending_ops WHERE id = ?"), {id}); });
    co_await std::move(work);
}

// Removes all waiting operations of this user, kind and row, including several queued without
// coalescing; other kinds for the same row stay.
Task<void> PendingOpStore::deletePendingByKindRow(QString userId, QString kind, QString rowId)
{
    auto work = db_.run([userId = std::move(userId), kind = std::move(kind), rowId = std::move(rowId)](SqlConnection& c) {
        c.execute(QStringLiteral("DELETE FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ?"), {userId, kind, rowId});
    });
    co_await std::move(work);
}

} // namespace tallisk
