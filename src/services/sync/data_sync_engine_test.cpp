/*
 * Runs DataSyncEngine against a test backend: one device watches tables while a second device,
 * opened under the same address, pushes rows, and the strings the callbacks record are then
 * checked. Each engine gets its backend client through a lambda over the watching device. A test
 * first lets the connection come up and the joins settle, and only then pushes, because a change
 * made before a join is not sent. Expected events are awaited with a deadline, while silence can
 * only be checked after a fixed pause.
 */
#include "services/sync/data_sync_engine.h"

#include "platform/backend/backend_realtime.h"
#include "tests/support/sync_devices.h"
#include "utils/async/timeout.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::SyncDevice;
using tallisk::test::SyncDevices;
using tallisk::test::waitUntil;

namespace {

// A name is put together as sync_live, table, filter, event. A watch with neither a filter nor a
// single event therefore ends in "all_all", a filter is written as column=eq.value, and the remove
// event appears as "delete".
TEST(DataSyncEngineNames, ChannelNamesNameTheWholeFilter)
{
    const struct {
        TableWatch watch;
        const char* name;
    } cases[] = {
        {{QStringLiteral("orchard_trees"), TableWatch::Event::all, std::nullopt}, "sync_live_orchard_trees_all_all"},
        {{QStringLiteral("profiles"), TableWatch::Event::update, TableWatch::Filter{QStringLiteral("id"), QStringLiteral("u1")}},
         "sync_live_profiles_id=eq.u1_update"},
        {{QStringLiteral("fc_chat_messages"), TableWatch::Event::insert, TableWatch::Filter{QStringLiteral("receiver_id"), QStringLiteral("x")}},
         "sync_live_fc_chat_messages_receiver_id=eq.x_insert"},
        {{QStringLiteral("t"), TableWatch::Event::remove, std::nullopt}, "sync_live_t_all_delete"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DataSyncEngine::channelName(c.watch), QString::fromLatin1(c.name));
    // The domain test further down expects this same number of joined channels, so a table added
    // to the generic domain changes both.
    EXPECT_EQ(DataSyncEngine::domainWatches(SyncDomain::generic).size(), 11);
    EXPECT_TRUE(DataSyncEngine::domainWatches(SyncDomain::memory).isEmpty());
}

// GoogleTest builds a new fixture for each test, so no test sees another's rows. The devices are a
// member and the engines are locals of the test bodies, so an engine is destroyed before the
// clients it uses.
class DataSyncEngineTest : public ::testing::Test {
protected:
    SyncDevices devices;
};

TEST_F(DataSyncEngineTest, AChangeFromAnotherDeviceReachesTheWatchingKey)
{
    // The writer has no engine and shares only its address with the watcher, so whatever the
    // watcher hears has come through the backend.
    SyncDevice& watcher = devices.device(QStringLiteral("rt@example.test"));
    SyncDevice& writer = devices.device(QStringLiteral("rt@example.test"));
    DataSyncEngine engine([&] { return watcher.client.get(); });
    QStringList heard;
    engine.watch(QStringLiteral("trees"), {{QStringLiteral("orchard_trees"), TableWatch::Event::all, std::nullopt}},
                 [&](const QString& what) { heard << what; });
    // A second watch under the same active key changes nothing.
    engine.watch(QStringLiteral("trees"), {{QStringLiteral("g_photos"), TableWatch::Event::all, std::nullopt}}, [&](const QString&) {});
    ASSERT_TRUE(waitUntil([&] { return watcher.client->realtime().isConnected(); }));
    // An open connection does not mean that the channel's join has been answered. A row pushed
    // before the join would not be sent to this channel, and the wait for heard would run out.
    runTask(sleepFor(300));

    ASSERT_EQ(runTask(writer.sync->pushUpsert(Json{{"id", "t1"}, {"name", "Plum"}}, QStringLiteral("orchard_trees")), 15000),
              GenericPushResult::uploaded);
    ASSERT_TRUE(waitUntil([&] { return !heard.isEmpty(); }, 5000));
    EXPECT_EQ(heard.first(), QStringLiteral("orchard_trees"));
    EXPECT_FALSE(engine.isDegraded(QStringLiteral("trees")));

    engine.unwatch(QStringLiteral("trees"));
    EXPECT_FALSE(engine.isActive(QStringLiteral("trees")));
    // Cleared after the unwatch, so that the last check concerns the push of t2 alone.
    heard.clear();
    runTask(writer.sync->pushUpsert(Json{{"id", "t2"}, {"name", "Pear"}}, QStringLiteral("orchard_trees")), 15000);
    runTask(sleepFor(300));
    EXPECT_TRUE(heard.isEmpty());
}

// Two keys watch rows of one table under different filters: each hears its own row, and
// removing one leaves the other listening.
TEST_F(DataSyncEngineTest, WatchesThatDifferOnlyInTheirFilterKeepTheirOwnChannels)
{
    SyncDevice& watcher = devices.device(QStringLiteral("filters@example.test"));
    SyncDevice& writer = devices.device(QStringLiteral("filters@example.test"));
    DataSyncEngine engine([&] { return watcher.client.get(); });
    // Both keys watch the same table and event, which leaves the filter value as the only
    // difference between their channel names: "id=eq.t1" against "id=eq.t2".
    auto watchRow = [](const char* id) {
        return QList<TableWatch>{{QStringLiteral("orchard_trees"), TableWatch::Event::all, TableWatch::Filter{QStringLiteral("id"), QString::fromLatin1(id)}}};
    };
    QStringList heardA, heardB;
    engine.watch(QStringLiteral("a"), watchRow("t1"), [&](const QString& what) { heardA << what; });
    engine.watch(QStringLiteral("b"), watchRow("t2"), [&](const QString& what) { heardB << what; });
    // Without the filter in the name both watches would ask for one and the same channel name, and
    // the count here could not be relied on to be 2.
    EXPECT_EQ(watcher.client->realtime().channelCount(), 2);
    ASSERT_TRUE(waitUntil([&] { return watcher.client->realtime().isConnected(); }));
    runTask(sleepFor(300));

    // Key a leaves before the push, so b's callback shows that taking down one channel did not
    // close the other on the same table.
    engine.unwatch(QStringLiteral("a"));
    ASSERT_EQ(runTask(writer.sync->pushUpsert(Json{{"id", "t2"}, {"name", "Quince"}}, QStringLiteral("orchard_trees")), 15000),
              GenericPushResult::uploaded);
    ASSERT_TRUE(waitUntil([&] { return !heardB.isEmpty(); }, 5000)) << "the other watch still listens";
    EXPECT_EQ(heardB.first(), QStringLiteral("orchard_trees"));
    EXPECT_TRUE(heardA.isEmpty());
}

TEST_F(DataSyncEngineTest, ARefusedSubscriptionRetriesThenPollsWhileAHealthyKeyDoesNot)
{
    SyncDevice& d = devices.device(QStringLiteral("poll@example.test"));
    // Polls every 150 ms and retries from a base of 20 ms, so the retries wait 20, 40 and 80 ms.
    // With the default timings they would take 1 + 2 + 4 = 7 s, longer than the 5 s allowed below.
    DataSyncEngine engine([&] { return d.client.get(); }, DataSyncEngine::Timings{150, 20});
    QStringList heard;
    // The backend has no such table and refuses the join.
    engine.watch(QStringLiteral("bad"), {{QStringLiteral("no_such_table"), TableWatch::Event::all, std::nullopt}},
                 [&](const QString& what) { heard << what; });
    ASSERT_TRUE(waitUntil([&] { return engine.isDegraded(QStringLiteral("bad")); }, 5000));
    // The count is of channels, not attempts: one watch that was refused on the first try and on
    // each retry still counts as 1.
    EXPECT_EQ(engine.failedCount(QStringLiteral("bad")), 1);
    EXPECT_EQ(engine.joinedCount(QStringLiteral("bad")), 0);
    ASSERT_TRUE(waitUntil([&] { return heard.size() >= 2; }, 3000));
    // Equal sizes mean that each entry is a tick, so no table name was reported for the refused
    // channel.
    EXPECT_EQ(heard.filter(QStringLiteral("poll_tick")).size(), heard.size());

    // A healthy key never polls.
    QStringList healthy;
    engine.watch(QStringLiteral("good"), {{QStringLiteral("orchard_trees"), TableWatch::Event::all, std::nullopt}},
                 [&](const QString& what) { healthy << what; });
    // Long enough for a wrongly degraded key to show itself: its retries would be over after 140
    // ms and its first tick due at about 290 ms.
    runTask(sleepFor(400));
    EXPECT_FALSE(engine.isDegraded(QStringLiteral("good")));
    EXPECT_TRUE(healthy.isEmpty());
}

// The backend sends a channel only what changes after its join: a key that reads on join hears
// each join (a row written before the watch began, or while the connection was down, is read);
// a key that did not ask hears none, since a watch rebuilt by its own callback would loop.
TEST_F(DataSyncEngineTest, AKeyThatReadsOnJoinHearsEveryJoinAndOthersNone)
{
    SyncDevice& watcher = devices.device(QStringLiteral("joins@example.test"));
    SyncDevice& writer = devices.device(QStringLiteral("joins@example.test"));
    // The row is written before the engine exists, so no change event can announce it. The table
    // name heard below can only come from the join.
    ASSERT_EQ(runTask(writer.sync->pushUpsert(Json{{"id", "t1"}, {"name", "Plum"}}, QStringLiteral("orchard_trees")), 15000),
              GenericPushResult::uploaded);
    DataSyncEngine engine([&] { return watcher.client.get(); });
    QStringList heard;
    QStringList quiet;
    engine.watch(QStringLiteral("trees"), {{QStringLiteral("orchard_trees"), TableWatch::Event::all, std::nullopt}},
                 [&](const QString& what) { heard << what; }, true);
    engine.watch(QStringLiteral("photos"), {{QStringLiteral("g_photos"), TableWatch::Event::all, std::nullopt}},
                 [&](const QString& what) { quiet << what; });
    // Compares the whole list, so a second call for the same join would fail here too.
    ASSERT_TRUE(waitUntil([&] { return heard == QStringList{QStringLiteral("orchard_trees")}; }, 5000)) << heard.join(u',').toStdString();

    watcher.client->realtime().dropConnectionForTest();
    ASSERT_TRUE(waitUntil([&] { return heard.size() == 2; }, 15000)) << "the channel joins again after the reconnection";
    EXPECT_EQ(heard.last(), QStringLiteral("orchard_trees"));
    EXPECT_FALSE(engine.isDegraded(QStringLiteral("trees")));
    // This key's channel goes through the same dropped connection, but it was watched with
    // readOnJoin left at false and no row of g_photos is written.
    EXPECT_EQ(quiet, QStringList());
}

TEST_F(DataSyncEngineTest, DomainSubscribersShareChannelsUntilTheLastLeaves)
{
    SyncDevice& d = devices.device(QStringLiteral("domain@example.test"));
    SyncDevice& writer = devices.device(QStringLiteral("domain@example.test"));
    DataSyncEngine engine([&] { return d.client.get(); });
    QStringList routed;
    engine.setDomainRouter([&](const QString& what) { routed << what; });
    engine.subscribe(SyncDomain::generic);
    engine.subscribe(SyncDomain::generic);
    // Eleven and not 22: the second subscribe adds a subscriber and no channels. The check comes
    // before the wait for the connection, so the count does not depend on answers from the
    // backend.
    EXPECT_EQ(engine.joinedCount(QStringLiteral("generic")), 11);
    // Subscribers go from 2 to 1, which must leave the channels open for the one that remains.
    engine.unsubscribe(SyncDomain::generic);
    EXPECT_TRUE(engine.isActive(QStringLiteral("generic")));
    ASSERT_TRUE(waitUntil([&] { return d.client->realtime().isConnected(); }));
    runTask(sleepFor(300));
    runTask(writer.sync->pushUpsert(Json{{"id", "log1"}, {"tree_id", "t1"}, {"kind", "water"}}, QStringLiteral("orchard_care_logs")), 15000);
    ASSERT_TRUE(waitUntil([&] { return routed.contains(QStringLiteral("orchard_care_logs")); }, 5000));
    engine.unsubscribe(SyncDomain::generic);
    EXPECT_FALSE(engine.isActive(QStringLiteral("generic")));
    // Looks at the client as well as the engine, since a key could be forgotten while its channels
    // stayed open on the connection.
    EXPECT_EQ(d.client->realtime().channelCount(), 0);
}

} // namespace
