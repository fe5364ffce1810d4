/*
 * Tests the database layer against real SQLite files. Most of the cases drive a Database from the
 * test thread, with runTask waiting for one task and waitUntil for effects that arrive later, such
 * as a close or a watched query's new rows. The migration and busy cases use SqlConnection
 * directly, without a worker thread. Between them they pin down binding, rollback, the thread and
 * order of closing, change announcements, schema steps and lock conflicts.
 */
#include "platform/sqlite/database.h"
#include "utils/async/task_scope.h"
#include "platform/sqlite/sql_migrations.h"
#include "utils/async/timeout.h"

#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <sqlite3.h>

#include <atomic>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Each test gets a fixture of its own, hence an empty folder and a new database file. Opening
// path() twice within one test reaches the same file.
struct DatabaseTest : ::testing::Test {
    QTemporaryDir dir;
    QString path() const { return dir.filePath("t.db"); }
};

} // namespace

TEST_F(DatabaseTest, BoundValuesStayDataAndTransactionsRollBack)
{
    Database db(path());
    runTask(db.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, score REAL, raw BLOB)"));
    const QString hostile = "x'); DROP TABLE notes; --";
    // The expected 1 is the changed-row count that execute returns.
    EXPECT_EQ(runTask(db.execute("INSERT INTO notes (body, score, raw) VALUES (?, ?, ?)",
                                 {hostile, 1.5, QByteArray("\0\1", 2)})),
              1);
    auto row = runTask(db.queryOne("SELECT * FROM notes WHERE body = ?", {hostile}));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text(u"body"), hostile);
    EXPECT_DOUBLE_EQ(row->real(u"score"), 1.5);
    EXPECT_EQ(row->blob(u"raw"), QByteArray("\0\1", 2));
    // Asking for a column the result does not have reads as null rather than failing.
    EXPECT_TRUE(row->isNull(u"missing"));

    // The throw comes after the insert has run, so the count of 1 below shows that the insert was
    // undone and that the exception still reached the caller.
    auto failing = db.transaction([](SqlConnection& c) {
        c.execute("INSERT INTO notes (body) VALUES (?)", {QString("lost")});
        throw std::runtime_error("abort");
    });
    EXPECT_THROW(runTask(std::move(failing)), std::runtime_error);
    EXPECT_EQ(runTask(db.query("SELECT id FROM notes")).size(), 1u);

    // A wrong parameter count is an error, not a silently unbound value.
    EXPECT_THROW(runTask(db.execute("INSERT INTO notes (body) VALUES (?)", {})), SqlError);
}

// A WAL close checkpoints and deletes files: it must happen on the worker, never on the loop of
// whoever closes (a sign-out, an account's container going).
TEST_F(DatabaseTest, TheConnectionClosesOnItsWorkerAndReopensOnTheNextCall)
{
    // SQLite takes a plain function pointer, so the callback cannot capture anything and reports
    // through a static. It is atomic because the worker writes it while the test thread reads it.
    static std::atomic<QThread*> closedOn{nullptr};
    auto onClose = [](unsigned kind, void*, void*, void*) -> int {
        if (kind == SQLITE_TRACE_CLOSE)
            closedOn = QThread::currentThread();
        return 0;
    };
    // The explicit close has to come first: its query expects 1 row, which holds only while the
    // table has had a single insert.
    for (const bool viaClose : {true, false}) {
        closedOn = nullptr;
        {
            Database db(path());
            // The trace belongs to this one connection. After close() the reopened connection has
            // none, so in the first round closedOn keeps the value that the explicit close set.
            runTask(db.run([&](SqlConnection& c) { sqlite3_trace_v2(c.handle(), SQLITE_TRACE_CLOSE, onClose, nullptr); }));
            runTask(db.execute("CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
            runTask(db.execute("INSERT INTO t VALUES (1)"));
            if (viaClose) {
                runTask(db.close());
                EXPECT_NE(closedOn.load(), nullptr);
                EXPECT_EQ(runTask(db.query("SELECT v FROM t")).size(), 1u) << "the next call reopens";
            }
        }
        // Going out of scope hands the close to a worker; the loop does not wait for it.
        EXPECT_TRUE(waitUntil([&] { return closedOn.load() != nullptr; })) << viaClose;
        EXPECT_NE(closedOn.load(), QThread::currentThread()) << viaClose;
    }
    // A database opened again at once on the same file waits for the last close, and sees every
    // write queued before it.
    for (int round = 0; round < 20; ++round) {
        {
            Database db(path());
            for (int i = 0; i < 5; ++i)
                spawnDetached(db.execute("INSERT INTO t VALUES (2)"), "queued insert");
        }
        Database again(path());
        // Each round adds 5 rows, so round 0 expects 5 and round 19 expects 100. The filter leaves
        // out the rows with value 1 from the loop above.
        EXPECT_EQ(runTask(again.query("SELECT v FROM t WHERE v = 2")).size(), std::size_t(5 * (round + 1)));
    }
}

TEST_F(DatabaseTest, WatchedQueryFollowsWritesToItsTables)
{
    Database db(path());
    runTask(db.execute("CREATE TABLE a (v INTEGER)"));
    runTask(db.execute("CREATE TABLE b (v INTEGER)"));
    // The constructor starts the first run itself, so the test only waits for rows and calls no
    // refresh.
    WatchedQuery watch(&db, "SELECT count(*) AS n FROM a", {}, {"a"});
    int emissions = 0;
    QObject::connect(&watch, &WatchedQuery::rowsChanged, [&] { ++emissions; });
    ASSERT_TRUE(waitUntil([&] { return watch.hasRows(); }));
    EXPECT_EQ(watch.rows().at(0).integer(u"n"), 0);

    runTask(db.execute("INSERT INTO a VALUES (1)"));
    ASSERT_TRUE(waitUntil([&] { return watch.rows().at(0).integer(u"n") == 1; }));
    const int before = emissions;
    runTask(db.execute("INSERT INTO b VALUES (1)"));
    auto rolledBack = db.transaction([](SqlConnection& c) {
        c.execute("INSERT INTO a VALUES (2)");
        throw std::runtime_error("rolled back");
    });
    EXPECT_THROW(runTask(std::move(rolledBack)), std::runtime_error);
    // Something that must not happen cannot be waited for, so an unwanted re-run gets 50 ms to
    // show up.
    runTask(sleepFor(50));
    EXPECT_EQ(emissions, before) << "unrelated or rolled-back writes must not re-run the query";

    // The re-run a write sets off belongs to the watch, not to the task that wrote: that task's
    // owner going before the rows are back does not fail the watch.
    bool failed = false;
    QObject::connect(&watch, &WatchedQuery::failed, [&] { failed = true; });
    TaskScope owner;
    // Connected after the watch, so the owner goes once the re-run has started.
    const QMetaObject::Connection going = QObject::connect(&db, &Database::tablesChanged, [&owner] { owner.cancel(); });
    owner.spawn(
        [&db]() -> Task<void> {
            auto writing = db.execute("INSERT INTO a VALUES (3)");
            co_await std::move(writing);
        },
        "write");
    // The count goes from 1 to 2, not 3: the row with value 2 was rolled back and only the one
    // with value 3 was added. Waiting for failed as well ends the wait early if the query is
    // cancelled.
    ASSERT_TRUE(waitUntil([&] { return failed || watch.rows().at(0).integer(u"n") == 2; }));
    EXPECT_FALSE(failed);
    // The slot refers to owner, which is destroyed before db, so the connection must not outlast
    // it.
    QObject::disconnect(going);
}

TEST_F(DatabaseTest, MigrationsStepInTransactionsAndRefuseNewerFiles)
{
    auto conn = SqlConnection::open(path());
    // Starts as an existing file at version 1 with column a only, so both steps are due.
    conn->executeScript("CREATE TABLE t (a INTEGER); PRAGMA user_version = 1;");
    bool failThree = true;
    std::vector<SqlMigration> steps{
        {2, [](SqlConnection& c) { c.execute("ALTER TABLE t ADD COLUMN b INTEGER"); }},
        {3, [&](SqlConnection& c) {
             c.execute("ALTER TABLE t ADD COLUMN c INTEGER");
             // Fails after the column was added, so the step has work to undo.
             if (failThree)
                 throw std::runtime_error("disk full");
         }},
    };
    auto create = [](SqlConnection& c) { c.execute("CREATE TABLE t (a INTEGER, b INTEGER, c INTEGER)"); };
    EXPECT_THROW(migrateSchema(*conn, 3, create, steps), std::runtime_error);
    // Step 2 was committed on its own and stays; step 3 took its version change back with it.
    EXPECT_EQ(conn->userVersion(), 2);
    failThree = false;
    // The second run has to resume at step 3, since adding column b again would fail as a
    // duplicate.
    migrateSchema(*conn, 3, create, steps);
    EXPECT_EQ(conn->userVersion(), 3);
    EXPECT_EQ(conn->query("SELECT name FROM pragma_table_info('t')").size(), 3u);

    conn->setUserVersion(9);
    EXPECT_THROW(migrateSchema(*conn, 3, create, steps), SqlSchemaTooNewError);
    EXPECT_EQ(conn->userVersion(), 9);
}

TEST_F(DatabaseTest, SecondWriterGetsBusy)
{
    // A short timeout keeps the expected busy error from holding up the test.
    SqlOpenOptions quick;
    quick.busyTimeoutMs = 50;
    auto first = SqlConnection::open(path(), quick);
    auto second = SqlConnection::open(path(), quick);
    first->execute("CREATE TABLE t (a INTEGER)");
    // BEGIN IMMEDIATE takes the write lock at once, without any write having to follow.
    first->execute("BEGIN IMMEDIATE");
    try {
        second->execute("BEGIN IMMEDIATE");
        FAIL() << "second writer was admitted";
    } catch (const SqlError& e) {
        EXPECT_TRUE(e.isBusy());
    }
    first->execute("COMMIT");
}
