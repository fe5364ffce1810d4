/*
 * Checks how the sinks turn backend JSON rows into rows of the local database. The fixture opens a
 * fresh database in a temporary folder and records the name of each table reported as written. One
 * test stores rows through the sinks and reads them back through the typed stores, and the other
 * feeds malformed rows to the mapping alone, with no database.
 */
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/sync_table_sink.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

class SyncTableSinkTest : public ::testing::Test {
protected:
    void SetUp() override { LocalDatabase::setTableWriteListener([this](const QString& t) { written << t; }); }
    void TearDown() override
    {
        // The listener is static and captures this fixture, so it is cleared before the fixture
        // goes away.
        LocalDatabase::setTableWriteListener({});
        runTask(db->close());
    }

    // Declared before db, so the folder is still there when the database object is destroyed.
    QTemporaryDir dir;
    std::unique_ptr<LocalDatabase> db = std::make_unique<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
    QStringList written;
};

} // namespace

TEST_F(SyncTableSinkTest, SinksMapBackendRows)
{
    EXPECT_EQ(sinkFor("orchard_trees").get(), sinkFor("orchard_trees").get());
    // Projects have no local table of their own: their rows share the generic one, told apart by
    // table name.
    EXPECT_EQ(&sinkFor("projects")->table(), &LocalSchema::localGenericRows());

    // A user_seq in text form counts as a number, "12" giving 12, and the absent performed_at
    // falls back to created_at.
    runTask(sinkFor("orchard_care_logs")->upsertLocal(
        *db, parseJson(QString(R"({"id":"c1","user_id":"u1","user_seq":"12","created_at":"2024-01-01T00:00:00Z"})"))));
    const auto log = runTask(db->careLogs().getCareLog("c1"));
    EXPECT_EQ(log->treeId, "");
    EXPECT_EQ(log->userSeq, 12);
    EXPECT_EQ(log->performedAt, log->createdAt);

    runTask(sinkFor("g_photos")->upsertLocal(
        *db, parseJson(QString(R"({"id":"p1","user_id":"u1","user_seq":3.0,"created_at":"2024-01-01T00:00:00Z",)"
                               R"("deleted_at":"2024-02-01T00:00:00Z"})"))));
    // An absent tree_id stays empty here, while a care log stores it as "".
    const auto photo = runTask(db->photos().getPhoto("p1"));
    EXPECT_EQ(photo->treeId, std::nullopt);
    EXPECT_EQ(photo->userSeq, 3);
    EXPECT_EQ(photo->capturedAt, photo->createdAt);
    EXPECT_TRUE(runTask(sinkFor("g_photos")->isSoftDeleted(*db, "p1")));
    EXPECT_FALSE(runTask(sinkFor("g_photos")->isSoftDeleted(*db, "p-none")));

    const Json tree = parseJson(QString(R"({"id":"t1","user_id":"u1","user_seq":1,"created_at":"2024-01-01T00:00:00Z"})"));
    runTask(db->database().transaction([&](SqlConnection& c) { sinkFor("orchard_trees")->addToBatch(c, tree); }));
    EXPECT_EQ(runTask(sinkFor("orchard_trees")->readEntityJson(*db, "t1")), toJsonText(tree));
    EXPECT_EQ(written, (QStringList{"local_care_logs", "local_photos"})); // the batch tells no one

    // The row has no created_at, so the mapping takes the current time; the second of slack
    // tolerates a stored time coarser than the clock.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    runTask(sinkFor("projects")->upsertLocal(*db, parseJson(QString(R"({"id":"x","user_id":"u1","user_seq":2})"))));
    EXPECT_GE(runTask(db->genericRows().getGenericRow("x", "projects"))->createdAt, before);
}

TEST(SyncTableSink, BadRowsFailTheMapping)
{
    struct Case {
        const char* table;
        const char* row;
        const char* message; // start of the error text
    };
    // 18446744073709551615 is 2^64 - 1, beyond a signed 64-bit integer. Unlike projects,
    // orchard_trees refuses a row without created_at.
    const std::vector<Case> cases = {
        {"projects", R"({"id":"x","user_id":"u"})", "expected int-ish, got null"},
        {"projects", R"({"id":"x","user_id":"u","user_seq":"12a"})", "expected int-ish, got string"},
        {"projects", R"({"id":"x","user_id":"u","user_seq":1e300})", "expected int-ish, got number"},
        {"projects", R"({"id":"x","user_id":"u","user_seq":18446744073709551615})", "expected int-ish, got number"},
        {"projects", R"({"id":7,"user_id":"u","user_seq":1})", "expected text"},
        {"orchard_trees", R"({"id":"x","user_id":"u","user_seq":1})", "expected an ISO-8601 time"},
        {"orchard_trees", R"({"id":"x","user_id":"u","user_seq":1,"created_at":"yesterday"})", "cannot parse the time"},
    };
    for (const Case& c : cases) {
        try {
            sinkFor(c.table)->companion(parseJson(QString::fromUtf8(c.row)));
            // Reached only when the mapping accepted the bad row.
            ADD_FAILURE() << c.row;
        } catch (const SyncRowFormatError& e) {
            EXPECT_TRUE(QString(e.what()).startsWith(c.message)) << e.what();
        }
    }
}
