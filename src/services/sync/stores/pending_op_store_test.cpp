/*
 * Checks the queue's order, coalescing, attempt count and ids on a real database file. The
 * fixture's helpers wrap the store's tasks so that a test reads as a list of enqueues followed by
 * the queue expected. The tests compare ids only by order, never by fixed numbers.
 */
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QDateTime opT0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// Members are built from top to bottom: the directory gives the database its path, and ops refers
// to a store owned by db, so it must stay below it.
class PendingOpStoreTest : public ::testing::Test {
protected:
    void TearDown() override { runTask(db.close()); }

    qint64 enqueue(const QString& kind, const QString& row, const QString& payload, bool coalesce, const QString& user = "u1")
    {
        return runTask(ops.enqueue({user, kind, row, payload, opT0}, coalesce));
    }
    // Gives kind, row and payload joined by bars, in queue order. It reads by the generic prefix,
    // so operations of other kinds do not show up.
    std::vector<QString> pendingSummary(const QString& user = "u1")
    {
        std::vector<QString> out;
        for (const PendingOp& op : runTask(ops.readPendingKindPrefix(user)))
            out.push_back(op.kind + "|" + op.rowId + "|" + op.payloadJson);
        return out;
    }

    QTemporaryDir dir;
    LocalDatabase db{dir.filePath(QStringLiteral("local.db"))};
    PendingOpStore& ops = db.pendingOps();
};

} // namespace

TEST_F(PendingOpStoreTest, CoalescedEnqueueLeavesOneOperationAtTheEnd)
{
    const qint64 first = enqueue("generic_upsert:projects", "p1", "{\"v\":1}", true);
    const qint64 between = enqueue("generic_upsert:projects", "p2", "{}", true);
    enqueue("generic_delete:projects", "p1", "{}", true); // another kind keeps its own operation
    // Replaces the first operation, whose place at the front is lost: the queue of u1 is now p2,
    // the delete of p1, then p1 with v 2.
    const qint64 last = enqueue("generic_upsert:projects", "p1", "{\"v\":2}", true);
    enqueue("generic_upsert:projects", "p1", "{}", true, "u2"); // another user too
    EXPECT_GT(last, between);
    EXPECT_GT(between, first);
    EXPECT_EQ(pendingSummary(), (std::vector<QString>{"generic_upsert:projects|p2|{}", "generic_delete:projects|p1|{}",
                                                      "generic_upsert:projects|p1|{\"v\":2}"}));

    // Friend messages are not coalesced: both stay, in queue order.
    enqueue("friend_message_insert", "f1", "{\"content\":\"a\"}", false);
    // The same kind and row as the line before, so with coalescing only "b" would be left.
    enqueue("friend_message_insert", "f1", "{\"content\":\"b\"}", false);
    const auto messages = runTask(ops.readPendingForKinds("u1", {"friend_message_insert"}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payloadJson, "{\"content\":\"a\"}");
    EXPECT_EQ(messages[0].attempts, 0);
    EXPECT_EQ(messages[0].queuedAt, opT0);
}

TEST_F(PendingOpStoreTest, OutboxIdsGrowAfterDeletesAndAttemptsCount)
{
    const qint64 a = enqueue("memory_push", "k1", "{}", true);
    runTask(ops.deletePending(a));
    // The table is empty at this point, so a counter based on the highest id present would hand
    // out the old number again. A holder of the old id could then end the wrong operation.
    const qint64 b = enqueue("memory_push", "k2", "{}", true);
    EXPECT_GT(b, a);
    runTask(ops.bumpAttempts(b));
    runTask(ops.bumpAttempts(b));
    runTask(ops.bumpAttempts(a)); // gone: nothing happens
    // Two bumps of b give 2, and the bump of the deleted a neither fails nor counts for b.
    EXPECT_EQ(runTask(ops.readPendingForKinds("u1", {"memory_push"})).at(0).attempts, 2);
    runTask(ops.deletePendingByKindRow("u1", "memory_push", "k2"));
    EXPECT_TRUE(runTask(ops.readPendingForKinds("u1", {"memory_push"})).empty());
}
