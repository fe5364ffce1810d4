#include "services/sync/dictionary_sync_service.h"

#include "platform/backend/backend_limits.h"
#include "tests/support/sync_devices.h"

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::SyncDevice;
using tallisk::test::SyncDevices;

namespace {

class DictionarySyncTest : public ::testing::Test {
protected:
    SyncDevices devices;

    void serviceWrite(const QString& table, const Json& rows, bool upsert = false)
    {
        BackendQuery q = devices.service().from(table);
        if (upsert)
            q.upsert(rows);
        else
            q.insert(rows);
        runTask(q.execute(), 15000);
    }
    void setVersion(const char* table, qint64 version)
    {
        serviceWrite(QStringLiteral("orchard_dictionary_versions"), Json{{"table_name", table}, {"version", version}}, true);
    }
};

TEST_F(DictionarySyncTest, OnlyTablesWhoseVersionChangedAreReplaced)
{
    SyncDevice& d = devices.device(QStringLiteral("dict@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    serviceWrite(QStringLiteral("orchard_species"), Json::array({Json{{"id", "fig"}, {"name", "Fig"}}, Json{{"id", "olive"}, {"name", "Olive 橄榄"}}}));
    serviceWrite(QStringLiteral("orchard_species_profiles_aggregate"), Json::array({Json{{"species_id", "fig"}, {"sample_count", 3}}}));
    serviceWrite(QStringLiteral("orchard_pests"), Json::array({Json{{"id", "aphid"}}}));
    setVersion("orchard_species", 2);
    setVersion("orchard_species_profiles_aggregate", 1);
    // Version 0 equals "never stored": not downloaded. orchard_cultivars has no version at all.
    setVersion("orchard_pests", 0);

    DictionaryPullResult first = runTask(service.pull(), 15000);
    ASSERT_FALSE(first.error) << first.toString().toStdString();
    EXPECT_EQ(first.toString(), QStringLiteral("DictionaryPullResult(changed=2 tables, 3 rows)"));
    EXPECT_FALSE(first.counts.contains(QStringLiteral("orchard_cultivars")));
    EXPECT_EQ(first.counts.value(QStringLiteral("orchard_pests"), -1), 0);
    const auto aggregate = runTask(d.db->dictionaries().listDictionaryRows(QStringLiteral("orchard_species_profiles_aggregate")));
    ASSERT_EQ(aggregate.size(), 1u);
    EXPECT_EQ(aggregate[0].id, QStringLiteral("fig"));

    // Unchanged versions: nothing is fetched again. A new version with no rows empties the copy.
    BackendQuery wipe = devices.service().from(QStringLiteral("orchard_species"));
    wipe.remove().in(QStringLiteral("id"), Json::array({"fig", "olive"}));
    runTask(wipe.execute(), 15000);
    DictionaryPullResult same = runTask(service.pull(), 15000);
    EXPECT_EQ(same.totalApplied(), 0);
    EXPECT_EQ(runTask(d.db->dictionaries().listDictionaryRows(QStringLiteral("orchard_species"))).size(), 2u);
    setVersion("orchard_species", 3);
    DictionaryPullResult emptied = runTask(service.pull(), 15000);
    EXPECT_EQ(emptied.changedTables(), 0);
    EXPECT_TRUE(runTask(d.db->dictionaries().listDictionaryRows(QStringLiteral("orchard_species"))).empty());
    EXPECT_EQ(runTask(d.db->dictionaries().readDictionaryVersion(QStringLiteral("orchard_species"))), 3);
}

// A dictionary past one page of the backend's answer (which ends a page at its byte bound) is
// read whole, page after page, before it replaces the local copy.
TEST_F(DictionarySyncTest, ATableLongerThanOnePageIsReadWhole)
{
    SyncDevice& d = devices.device(QStringLiteral("dictpages@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    // Rows near the bound of a whole row, enough of them for more than one page.
    const std::string bulk(size_t(kCommunityRowMaxBytes / 2 - 4096), 'x');
    const int rows = int(kPulledPageMaxBytes / (kCommunityRowMaxBytes - 16384)) + 4;
    for (int at = 0; at < rows;) {
        Json batch = Json::array();
        for (int i = 0; i < 8 && at < rows; ++i, ++at)
            batch.push_back(Json{{"id", QStringLiteral("sp%1").arg(at, 3, 10, QLatin1Char('0')).toStdString()},
                                 {"attributes", Json{{"t", bulk}}},
                                 {"aliases", Json::array({bulk})}});
        serviceWrite(QStringLiteral("orchard_species"), batch);
    }
    setVersion("orchard_species", 1);

    const DictionaryPullResult r = runTask(service.pull(), 120000);
    ASSERT_FALSE(r.error) << r.toString().toStdString();
    EXPECT_EQ(r.counts.value(QStringLiteral("orchard_species")), rows);
    const auto local = runTask(d.db->dictionaries().listDictionaryRows(QStringLiteral("orchard_species")), 60000);
    QStringList ids;
    for (const auto& row : local)
        ids << row.id;
    ids.sort();
    ASSERT_EQ(ids.size(), rows);
    EXPECT_EQ(ids.front(), QStringLiteral("sp000"));
    EXPECT_EQ(ids.back(), QStringLiteral("sp%1").arg(rows - 1, 3, 10, QLatin1Char('0')));
    EXPECT_EQ(ids.removeDuplicates(), 0);
}

TEST_F(DictionarySyncTest, AFailureIsAResultNotAnError)
{
    SyncDevice& d = devices.device(QStringLiteral("dictfail@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    devices.server.stop();
    const DictionaryPullResult r = runTask(service.pull(), 15000);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.counts.isEmpty());
    EXPECT_TRUE(r.toString().startsWith(QStringLiteral("DictionaryPullResult(error=")));
}

} // namespace
