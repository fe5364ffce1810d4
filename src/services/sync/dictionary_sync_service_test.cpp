/*
 * Pulls dictionary tables from a test backend into a device's local database and compares the
 * stored rows, the stored version and the returned counts. The backend's tables are filled through
 * the service client, separate from the device's client that the pull uses. Publishing a version
 * is a step of its own, made after the rows are written, since a pull does not look at a table's
 * rows until its version differs. The paging tests derive their row sizes from the backend's
 * limits, and one changes the table from an interceptor while a pull is under way.
 */
#include "services/sync/dictionary_sync_service.h"

#include "platform/backend/backend_http.h"
#include "platform/backend/backend_limits.h"
#include "platform/backend/backend_query.h"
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

    // Goes through the service client, so an interceptor added to a device's client does not see
    // these requests.
    void serviceWrite(const QString& table, const Json& rows, bool upsert = false)
    {
        BackendQuery q = devices.service().from(table);
        if (upsert)
            q.upsert(rows);
        else
            q.insert(rows);
        runTask(q.execute(), 15000);
    }
    // Upserted because a test may publish several versions of one table, such as 2 and then 3, and
    // the later one has to replace the row of the earlier.
    void setVersion(const char* table, qint64 version)
    {
        serviceWrite(QStringLiteral("orchard_dictionary_versions"), Json{{"table_name", table}, {"version", version}}, true);
    }
    // Padded to three digits so that text order is number order: sp002 comes before sp010, whereas
    // sp2 would come after sp10. This holds up to 999.
    static QString speciesId(int n) { return QStringLiteral("sp%1").arg(n, 3, 10, QLatin1Char('0')); }
    // Species rows near the bound of a whole row, enough of them for more than one page of the
    // backend's answer (which ends a page at its byte bound); their number.
    int fillPastOnePage()
    {
        // Each row carries this text twice, in attributes and in aliases, which comes to the row
        // bound less 8192 bytes. That remainder leaves room for the id and the JSON around it.
        const std::string bulk(size_t(kCommunityRowMaxBytes / 2 - 4096), 'x');
        // Divides by less than a row really carries (the bound less 16384, against 8192), so the
        // row count comes out high. With the 4 added, the rows together exceed the page bound
        // whatever the division drops.
        const int rows = int(kPulledPageMaxBytes / (kCommunityRowMaxBytes - 16384)) + 4;
        // The inner loop advances at, so the outer one has no step of its own. Rows go out in
        // batches of 8 with a shorter last one: 20 rows would be sent as 8, 8 and 4.
        for (int at = 0; at < rows;) {
            Json batch = Json::array();
            for (int i = 0; i < 8 && at < rows; ++i, ++at)
                batch.push_back(Json{{"id", speciesId(at).toStdString()}, {"attributes", Json{{"t", bulk}}}, {"aliases", Json::array({bulk})}});
            serviceWrite(QStringLiteral("orchard_species"), batch);
        }
        return rows;
    }
    // Sorted so that callers can compare lists and look at both ends, but duplicates are kept,
    // because the tests look for them with removeDuplicates.
    static QStringList localIds(SyncDevice& d)
    {
        QStringList ids;
        for (const auto& row : runTask(d.db->dictionaries().listDictionaryRows(QStringLiteral("orchard_species")), 60000))
            ids << row.id;
        ids.sort();
        return ids;
    }
};

TEST_F(DictionarySyncTest, OnlyTablesWhoseVersionChangedAreReplaced)
{
    SyncDevice& d = devices.device(QStringLiteral("dict@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    serviceWrite(QStringLiteral("orchard_species"), Json::array({Json{{"id", "fig"}, {"name", "Fig"}}, Json{{"id", "olive"}, {"name", "Olive 橄榄"}}}));
    // This row has a species_id and no id, so it can only be stored under "fig" if the service
    // uses the table's own id column.
    serviceWrite(QStringLiteral("orchard_species_profiles_aggregate"), Json::array({Json{{"species_id", "fig"}, {"sample_count", 3}}}));
    serviceWrite(QStringLiteral("orchard_pests"), Json::array({Json{{"id", "aphid"}}}));
    setVersion("orchard_species", 2);
    setVersion("orchard_species_profiles_aggregate", 1);
    // Version 0 equals "never stored": not downloaded. orchard_cultivars has no version at all.
    setVersion("orchard_pests", 0);

    DictionaryPullResult first = runTask(service.pull(), 15000);
    ASSERT_FALSE(first.error) << first.toString().toStdString();
    // Two species and one aggregate row make 3 rows in 2 tables. The pests table is in counts with
    // 0 and is not counted as changed.
    EXPECT_EQ(first.toString(), QStringLiteral("DictionaryPullResult(changed=2 tables, 3 rows)"));
    EXPECT_FALSE(first.counts.contains(QStringLiteral("orchard_cultivars")));
    // The default of -1 tells a missing entry from a real 0.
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
    // The copy was replaced, but by no rows, so its count is 0 and it does not show as changed.
    // The empty list and the stored version 3 below are what prove the replacement.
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
    const int rows = fillPastOnePage();
    setVersion("orchard_species", 1);

    const DictionaryPullResult r = runTask(service.pull(), 120000);
    ASSERT_FALSE(r.error) << r.toString().toStdString();
    EXPECT_EQ(r.counts.value(QStringLiteral("orchard_species")), rows);
    QStringList ids = localIds(d);
    ASSERT_EQ(ids.size(), rows);
    EXPECT_EQ(ids.front(), speciesId(0));
    EXPECT_EQ(ids.back(), speciesId(rows - 1));
    // Returns how many entries it removed, so 0 means that no row was stored twice at a page
    // boundary.
    EXPECT_EQ(ids.removeDuplicates(), 0);
}

// Rows added and removed between pages (a user editing their own entries all the time) neither
// stop the pull nor read a row twice; a version published meanwhile keeps the old copy until the
// next pull reads the new one whole.
TEST_F(DictionarySyncTest, ChangesBetweenPagesNeitherStopNorDoubleThePull)
{
    SyncDevice& d = devices.device(QStringLiteral("dictmoving@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    const int rows = fillPastOnePage();
    setVersion("orchard_species", 1);
    // The interceptor captures this by reference, so each pull below can be given another action,
    // or none, without adding a second interceptor.
    std::function<Task<void>()> betweenPages;
    int pages = 0;
    d.client->http().addInterceptor([&](BackendHttpRequest r, BackendHttp::Send next) -> Task<BackendHttpResponse> {
        // Read before the request is moved on. The slash and the full ending keep out the versions
        // table and tables whose names merely start the same way, such as orchard_species_pests.
        const bool page = r.method == "GET" && r.url.path().endsWith(QLatin1String("/orchard_species"));
        BackendHttpResponse resp = co_await next(std::move(r));
        // The first page's answer has already arrived when the action runs, so its changes can
        // affect only later requests. Later pages are still counted, since the increment comes
        // before the comparison with 1.
        if (page && ++pages == 1 && betweenPages)
            co_await betweenPages();
        co_return resp;
    });
    // "sp000a" sorts right after sp000, among the ids at the start of the table; with offsets
    // instead of a cursor it would push later rows along by one and have one read twice. "zz-new"
    // sorts after all the others and the deleted row is the last numbered one, so both changes lie
    // ahead of the cursor.
    betweenPages = [&]() -> Task<void> {
        BackendQuery before = devices.service().from(QStringLiteral("orchard_species"));
        before.insert(Json{{"id", "sp000a"}});
        co_await before.execute();
        BackendQuery after = devices.service().from(QStringLiteral("orchard_species"));
        after.insert(Json{{"id", "zz-new"}});
        co_await after.execute();
        BackendQuery gone = devices.service().from(QStringLiteral("orchard_species"));
        gone.remove().eq(QStringLiteral("id"), speciesId(rows - 1).toStdString());
        co_await gone.execute();
    };
    const DictionaryPullResult moved = runTask(service.pull(), 120000);
    ASSERT_FALSE(moved.error) << moved.toString().toStdString();
    ASSERT_GE(pages, 2) << "the table spans more than one page";
    QStringList ids = localIds(d);
    EXPECT_EQ(ids.removeDuplicates(), 0);
    // Compared with the stored ids and not with a fixed number, because whether sp000a is read
    // depends on where the first page ended.
    EXPECT_EQ(moved.counts.value(QStringLiteral("orchard_species")), ids.size());
    EXPECT_TRUE(ids.contains(QStringLiteral("zz-new")));
    EXPECT_FALSE(ids.contains(speciesId(rows - 1)));
    for (int i = 0; i < rows - 1; ++i)
        EXPECT_TRUE(ids.contains(speciesId(i))) << i;
    // Rows changed but no version was published, so the pull completes and stores version 1.
    EXPECT_EQ(runTask(d.db->dictionaries().readDictionaryVersion(QStringLiteral("orchard_species"))), 1);

    setVersion("orchard_species", 2);
    // Starts the count again so that the action runs after the first page of this pull too.
    pages = 0;
    betweenPages = [&]() -> Task<void> {
        BackendQuery bump = devices.service().from(QStringLiteral("orchard_dictionary_versions"));
        // The pull began with version 2 and finds 3 when it asks again after the last page, so it
        // must drop what it read. The deleted sp000 was on the page already read, which is the
        // stale row such a copy would hold.
        bump.upsert(Json{{"table_name", "orchard_species"}, {"version", 3}});
        co_await bump.execute();
        BackendQuery gone = devices.service().from(QStringLiteral("orchard_species"));
        gone.remove().eq(QStringLiteral("id"), speciesId(0).toStdString());
        co_await gone.execute();
    };
    const DictionaryPullResult published = runTask(service.pull(), 120000);
    ASSERT_FALSE(published.error) << published.toString().toStdString();
    // A table given up in this way is no error; it simply has no entry in counts.
    EXPECT_FALSE(published.counts.contains(QStringLiteral("orchard_species")));
    EXPECT_EQ(localIds(d), ids) << "the copy of version 1 stays";
    EXPECT_EQ(runTask(d.db->dictionaries().readDictionaryVersion(QStringLiteral("orchard_species"))), 1);

    betweenPages = nullptr;
    const DictionaryPullResult next = runTask(service.pull(), 120000);
    ASSERT_FALSE(next.error) << next.toString().toStdString();
    // The stored version was still 1, so this pull reads the table anew and arrives at the
    // contents of version 3, without sp000.
    EXPECT_FALSE(localIds(d).contains(speciesId(0)));
    EXPECT_EQ(runTask(d.db->dictionaries().readDictionaryVersion(QStringLiteral("orchard_species"))), 3);
}

TEST_F(DictionarySyncTest, AFailureIsAResultNotAnError)
{
    SyncDevice& d = devices.device(QStringLiteral("dictfail@example.test"));
    DictionarySyncService service(d.db, d.client.get());
    // Stopped once the device is set up, so the pull fails at its first query, the one for the
    // versions.
    devices.server.stop();
    const DictionaryPullResult r = runTask(service.pull(), 15000);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.counts.isEmpty());
    // Checks only the beginning, as the rest is the text of whatever error the failed connection
    // raised.
    EXPECT_TRUE(r.toString().startsWith(QStringLiteral("DictionaryPullResult(error=")));
}

} // namespace
