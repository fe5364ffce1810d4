/*
 * Checks the cursor and key-value stores through a LocalDatabase on a file in a temporary folder.
 * Both tests write under one user and read under another, to show that equal keys do not mix.
 */
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class SyncStateStoresTest : public ::testing::Test {
protected:
    void TearDown() override { runTask(db.close()); }

    // Declared before db: db's path comes from it, and members are destroyed in reverse order, so
    // the folder outlasts the database.
    QTemporaryDir dir;
    LocalDatabase db{dir.filePath(QStringLiteral("local.db"))};
};

} // namespace

TEST_F(SyncStateStoresTest, CursorsArePerUserAndTable)
{
    SyncCursorStore& cursors = db.cursors();
    EXPECT_EQ(runTask(cursors.readCursor("u1", "orchard_trees")), 0);
    runTask(cursors.writeCursor("u1", "orchard_trees", 500));
    runTask(cursors.writeCursor("u1", "orchard_trees", 1000));
    EXPECT_EQ(runTask(cursors.readCursor("u1", "orchard_trees")), 1000);
    EXPECT_EQ(runTask(cursors.readCursor("u2", "orchard_trees")), 0);
}

TEST_F(SyncStateStoresTest, KeyValuesArePerUser)
{
    KeyValueStore& kv = db.keyValues();
    runTask(kv.writeKv("_shared", "memory.community_version", "7"));
    runTask(kv.writeKv("u1", "memory.community_version", "3"));
    runTask(kv.writeKv("u1", "dodedov.session.a", "x"));
    runTask(kv.writeKv("u1", "dodedov.session.a", "y"));
    EXPECT_EQ(runTask(kv.readKv("_shared", "memory.community_version")), QString("7"));
    EXPECT_EQ(runTask(kv.readKv("u1", "missing")), std::nullopt);
    // A key with no row is left out of the map instead of coming back empty, so one of the two
    // asked for remains.
    const auto entries = runTask(kv.readKvKeys("u1", {"dodedov.session.a", "dodedov.session.b"}));
    EXPECT_EQ(entries, (QMap<QString, QString>{{"dodedov.session.a", "y"}}));
    EXPECT_TRUE(runTask(kv.readKvKeys("u2", {"dodedov.session.a"})).isEmpty());
    EXPECT_TRUE(runTask(kv.readKvKeys("u1", {})).isEmpty());
}
