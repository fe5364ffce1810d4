#include "query_engine/state_staleness.h"

#include "services/sync/local_db/local_db_handle.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

TEST(StateStaleness, OnlyOthersChangesBetweenTurnsAreReported)
{
    StateStalenessHub hub;
    StateStalenessTracker& t = hub.trackerFor("c1");
    LocalDbHandle::notifyTableWritten("local_trees");
    EXPECT_TRUE(t.beginTurn().isEmpty()); // first turn: nothing to compare with

    // The agent's own write is not news; the sync's writes are.
    t.beginToolWrite();
    LocalDbHandle::notifyTableWritten("local_care_logs");
    t.endToolWrite();
    LocalDbHandle::notifyTableWritten("local_photos");
    LocalDbHandle::notifyTableWritten("garden_beds");
    EXPECT_EQ(t.beginTurn(), QStringList({"garden_beds", "photos"}));
    EXPECT_EQ(t.staleTables(), QStringList({"garden_beds", "photos"}));
    EXPECT_TRUE(t.beginTurn().isEmpty());

    // An own write followed by someone else's on the same table is stale again.
    t.beginToolWrite();
    LocalDbHandle::notifyTableWritten("local_trees");
    t.endToolWrite();
    LocalDbHandle::notifyTableWritten("local_trees");
    EXPECT_EQ(t.beginTurn(), QStringList({"trees"}));

    // Conversations keep their own snapshots; a reopened database starts over.
    StateStalenessTracker& other = hub.trackerFor("c2");
    EXPECT_TRUE(other.beginTurn().isEmpty());
    hub.attachForDatabase();
    LocalDbHandle::notifyTableWritten("local_trees");
    EXPECT_TRUE(t.beginTurn().isEmpty());
}

TEST(StateStaleness, DetachedHubLeavesTheHookEmpty)
{
    {
        StateStalenessHub hub;
        EXPECT_TRUE(static_cast<bool>(LocalDbHandle::tableWriteListener()));
        StateStalenessHub newer; // the newer account's hub owns the hook now
        hub.detach();
        EXPECT_TRUE(static_cast<bool>(LocalDbHandle::tableWriteListener()));
    }
    EXPECT_FALSE(static_cast<bool>(LocalDbHandle::tableWriteListener()));
    LocalDbHandle::notifyTableWritten("local_trees"); // no hub: nothing is counted
}

} // namespace
