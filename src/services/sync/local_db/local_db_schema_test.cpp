#include "platform/sqlite/sql_connection.h"
#include "test_paths.h"
#include "platform/sqlite/sql_migrations.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The version 13 schema: per table, every column as name|type|notnull|default|pk.
const std::map<QString, QStringList> expectedSchema = {
    {"local_chat_sessions",
     {"session_id|TEXT|1||1", "user_id|TEXT|1||0", "device_id|TEXT|1||0", "title|TEXT|0||0", "line_count|INTEGER|1|0|0",
      "byte_size|INTEGER|1|0|0", "forked_from|TEXT|0||0", "project_id|TEXT|0||0", "persona_id|TEXT|0||0", "model_id|TEXT|0||0",
      "mtime|INTEGER|1||0", "deleted|INTEGER|1|0|0"}},
    {"local_friendships",
     {"user_id|TEXT|1||1", "friend_id|TEXT|1||2", "status|TEXT|1||0", "alias|TEXT|0||0", "profile_username|TEXT|0||0",
      "profile_display_name|TEXT|0||0", "profile_gender|TEXT|0||0", "avatar_url|TEXT|0||0", "remark_info|TEXT|1|'{}'|0",
      "user_seq|INTEGER|1||0", "mtime|INTEGER|1||0"}},
    {"local_friend_messages",
     {"id|TEXT|1||1", "sender_id|TEXT|1||0", "receiver_id|TEXT|1||0", "msg_type|TEXT|1||0", "content|TEXT|1||0",
      "payload|TEXT|1|'{}'|0", "user_seq|INTEGER|1||0", "created_at|INTEGER|1||0"}},
    {"local_trees",
     {"id|TEXT|1||1", "user_id|TEXT|1||0", "entity_json|TEXT|1||0", "user_seq|INTEGER|0||0", "updated_at|INTEGER|1||0",
      "created_at|INTEGER|1||0", "deleted_at|INTEGER|0||0"}},
    {"local_care_logs",
     {"id|TEXT|1||1", "tree_id|TEXT|1||0", "user_id|TEXT|1||0", "entity_json|TEXT|1||0", "user_seq|INTEGER|0||0",
      "performed_at|INTEGER|1||0", "created_at|INTEGER|1||0", "deleted_at|INTEGER|0||0"}},
    {"local_photos",
     {"id|TEXT|1||1", "user_id|TEXT|1||0", "tree_id|TEXT|0||0", "entity_json|TEXT|1||0", "user_seq|INTEGER|0||0",
      "captured_at|INTEGER|1||0", "created_at|INTEGER|1||0", "updated_at|INTEGER|1||0", "deleted_at|INTEGER|0||0"}},
    {"local_generic_rows",
     {"table_key|TEXT|1||1", "id|TEXT|1||2", "user_id|TEXT|1||0", "entity_json|TEXT|1||0", "user_seq|INTEGER|0||0",
      "created_at|INTEGER|1||0", "deleted_at|INTEGER|0||0"}},
    {"local_dictionary_rows", {"table_key|TEXT|1||1", "id|TEXT|1||2", "entity_json|TEXT|1||0"}},
    {"local_dictionary_versions", {"table_key|TEXT|1||1", "version|INTEGER|1|0|0"}},
    {"sync_cursors", {"user_id|TEXT|1||1", "table_key|TEXT|1||2", "cursor|INTEGER|1|0|0"}},
    {"sync_kv", {"user_id|TEXT|1||1", "key|TEXT|1||2", "val|TEXT|1||0"}},
    {"pending_ops",
     {"id|INTEGER|1||1", "user_id|TEXT|1||0", "kind|TEXT|1||0", "row_id|TEXT|1||0", "payload_json|TEXT|1||0",
      "queued_at|INTEGER|1||0", "attempts|INTEGER|1|0|0"}},
};

// Renders a table in the format of expectedSchema, for example "user_seq|INTEGER|1||0". An absent
// default leaves its field empty, and pk is the 1-based place in the primary key, or 0 outside it.
// In sync_cursors, user_id therefore ends in 1 and table_key in 2.
QStringList columnsOf(SqlConnection& c, const QString& table, bool sorted)
{
    QStringList out;
    for (const SqlRow& r : c.query(QStringLiteral("SELECT * FROM pragma_table_info(?)"), {table}))
        out << QStringLiteral("%1|%2|%3|%4|%5")
                   .arg(r.text(u"name"), r.text(u"type"))
                   .arg(r.integer(u"notnull"))
                   .arg(r.text(u"dflt_value"))
                   .arg(r.integer(u"pk"));
    // Sorting drops the column order, for callers that compare just the set of columns.
    if (sorted)
        out.sort();
    return out;
}

// Everything of the file's shape that the schema decides, per entry of sqlite_master: each
// table's columns in order (PRAGMA table_info) and its indexes with their columns.
QStringList schemaShape(SqlConnection& c)
{
    QStringList out;
    // The fixed order makes two files comparable even when their tables were created in a
    // different sequence.
    for (const SqlRow& entry : c.query(QStringLiteral("SELECT type, name FROM sqlite_master ORDER BY type, name"))) {
        const QString name = entry.text(u"name");
        out << entry.text(u"type") + QLatin1Char(':') + name;
        // Other entries contribute just their type and name here; the details of an index are
        // listed under its table.
        if (entry.text(u"type") != QLatin1String("table"))
            continue;
        for (const QString& column : columnsOf(c, name, false))
            out << QStringLiteral("  column ") + column;
        // This listing includes the indexes SQLite makes by itself for primary keys, which have no
        // SQL text of their own in sqlite_master.
        for (const SqlRow& index : c.query(QStringLiteral("SELECT * FROM pragma_index_list(?) ORDER BY name"), {name})) {
            QStringList columns;
            // Ordering by seqno keeps the key order, so an index on (user_id, table_key) does not
            // compare equal to one on (table_key, user_id).
            for (const SqlRow& ic : c.query(QStringLiteral("SELECT name FROM pragma_index_info(?) ORDER BY seqno"), {index.text(u"name")}))
                columns << ic.text(u"name");
            out << QStringLiteral("  index %1 unique=%2 origin=%3 (%4)")
                       .arg(index.text(u"name"))
                       .arg(index.integer(u"unique"))
                       .arg(index.text(u"origin"), columns.join(QStringLiteral(", ")));
        }
    }
    return out;
}

// Tables of the file without SQLite's own, plus the count of indexes, views and triggers.
QStringList userTables(SqlConnection& c)
{
    // The filter hides the automatic key indexes and sqlite_sequence, which SQLite adds for
    // AUTOINCREMENT. Other entries keep their type prefix, so a leftover view or an added index
    // shows up as an unexpected line.
    QStringList out;
    for (const SqlRow& r : c.query(QStringLiteral("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name")))
        out << r.text(u"type") + QLatin1Char(':') + r.text(u"name");
    return out;
}

// Builds a database by feeding a script to the sqlite3 command line program, which must be
// installed and on the PATH. waitForFinished also returns false when the program cannot start, so
// a missing tool fails here after at most ten seconds. The return type has to stay void because
// the ASSERT macros return without a value.
void runSqlite3(const QString& db, const QString& script)
{
    QProcess p;
    p.setStandardInputFile(script);
    p.start(QStringLiteral("sqlite3"), {db});
    ASSERT_TRUE(p.waitForFinished(10000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
}

QString fixture(const char* name) { return (tallisk::test::sourceDir() + QStringLiteral("/src/services/sync/testdata/")) + QString::fromLatin1(name); }

// Runs creation or upgrade to its end and closes the database, so that a later SqlConnection
// examines what was stored in the file.
void openOnce(const QString& path)
{
    LocalDatabase db(path);
    runTask(db.ensureOpen());
    runTask(db.close());
}

// Expects a file that has already been opened through LocalDatabase. With columnOrderMatters
// false, both the expected and the actual columns are sorted before they are compared.
void expectCurrentSchema(const QString& path, bool columnOrderMatters)
{
    auto c = SqlConnection::open(path);
    EXPECT_EQ(c->userVersion(), 13);
    QStringList expectedTables;
    for (const auto& [table, columns] : expectedSchema) {
        expectedTables << QStringLiteral("table:") + table;
        QStringList want = columns;
        if (!columnOrderMatters)
            want.sort();
        EXPECT_EQ(columnsOf(*c, table, !columnOrderMatters), want) << table.toStdString();
    }
    // Matches the ORDER BY name in userTables: all the expected entries share the "table:" prefix,
    // so sorting them sorts by name.
    expectedTables.sort();
    EXPECT_EQ(userTables(*c), expectedTables);
    const auto sessions = c->queryOne(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'local_chat_sessions'"));
    EXPECT_TRUE(sessions->text(u"sql").contains(QLatin1String("CHECK (\"deleted\" IN (0, 1))")));
    const auto ops = c->queryOne(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 'pending_ops'"));
    EXPECT_TRUE(ops->text(u"sql").contains(QLatin1String("PRIMARY KEY AUTOINCREMENT")));
}

// GoogleTest builds a new fixture object per test, so tests start with an empty directory and can
// reuse file names.
class LocalDbSchemaTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString file(const char* name) const { return dir.filePath(QString::fromLatin1(name)); }
};

} // namespace

TEST_F(LocalDbSchemaTest, NewFileGetsTheWholeSchema)
{
    // The directory "sub" does not exist yet, so this also requires that opening creates the
    // parent directory.
    const QString path = file("sub/local.db");
    openOnce(path);
    expectCurrentSchema(path, true);
    // Opening a current file again changes nothing.
    openOnce(path);
    expectCurrentSchema(path, true);
}

TEST_F(LocalDbSchemaTest, GeneratedSchemaEqualsTheUpgradeFromTheOldestVersion)
{
    // A new file gets the CREATE TABLE statements generated from the column lists; a version 4
    // file goes through every migration step. Both must end up with the same tables.
    const QString created = file("created.db");
    openOnce(created);
    const QString upgraded = file("upgraded.db");
    runSqlite3(upgraded, fixture("local_db_v4.sql"));
    openOnce(upgraded);
    auto a = SqlConnection::open(created);
    auto b = SqlConnection::open(upgraded);
    // Compared separately because the user version is kept in the file header and does not appear
    // in schemaShape.
    EXPECT_EQ(b->userVersion(), a->userVersion());
    const QStringList shape = schemaShape(*a);
    EXPECT_EQ(schemaShape(*b), shape);
    // Twelve tables less pending_ops, whose integer primary key is the row id itself and needs no
    // index, give 11. The leading spaces in the filter pick the detail lines and leave out the
    // "index:name" entries.
    EXPECT_EQ(shape.filter(QStringLiteral("  index ")).size(), 11) << "one key index per table without a row-id key";
}

TEST_F(LocalDbSchemaTest, OlderFilesUpgradeAndKeepTheirRows)
{
    struct Case {
        const char* fixture;
        QString check;    // a query whose first column must read as expected
        QString expected;
    };
    // Joining with || gives NULL as soon as one operand is NULL, so nullable columns go through
    // IFNULL. The friendship row, for instance, reads "{}/null/null": remark_info has its default
    // and the two other columns are empty.
    const std::vector<Case> cases = {
        {"local_db_v4.sql", "SELECT entity_json || '/' || user_seq FROM local_trees", "{\"id\":\"t1\"}/3"},
        {"local_db_v4.sql", "SELECT cursor FROM sync_cursors WHERE table_key = 'orchard_trees'", "3"},
        {"local_db_v7.sql", "SELECT remark_info || '/' || IFNULL(avatar_url, 'null') || '/' || IFNULL(profile_gender, 'null') FROM local_friendships",
         "{}/null/null"},
        {"local_db_v7.sql", "SELECT project_id || '/' || IFNULL(model_id, 'null') FROM local_chat_sessions", "p1/null"},
        {"local_db_v7.sql", "SELECT content FROM local_friend_messages", "hi"},
        {"local_db_v12.sql", "SELECT persona_id || '/' || IFNULL(model_id, 'null') FROM local_chat_sessions", "pe1/null"},
        {"local_db_v12.sql", "SELECT val FROM sync_kv", "42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const QString path = file("up.db");
        // The cases share one file name, so the previous database must go before the next script
        // creates its tables.
        QFile::remove(path);
        runSqlite3(path, fixture(c.fixture));
        openOnce(path);
        expectCurrentSchema(path, false);
        auto conn = SqlConnection::open(path);
        // The value is fetched by column name, and for an expression that name is chosen by
        // SQLite, so it is taken from the result itself.
        EXPECT_EQ(conn->queryOne(c.check)->text(conn->queryOne(c.check)->columns().first()), c.expected);
    }
}

TEST_F(LocalDbSchemaTest, NewerFileIsRefusedAndKeepsItsVersion)
{
    const QString path = file("newer.db");
    {
        auto c = SqlConnection::open(path);
        c->execute(QStringLiteral("CREATE TABLE future (x)"));
        // One above the current version 13, the smallest number that counts as newer.
        c->setUserVersion(14);
    }
    LocalDatabase db(path);
    // No ensureOpen call comes first: the refusal has to reach a caller whose first use of the
    // database is an ordinary store read.
    EXPECT_THROW(runTask(db.cursors().readCursor(QStringLiteral("u"), QStringLiteral("t"))), SqlSchemaTooNewError);
    runTask(db.close());
    EXPECT_EQ(SqlConnection::open(path)->userVersion(), 14);
}

TEST_F(LocalDbSchemaTest, FailedUpgradeKeepsCompletedStepsAndResumes)
{
    const QString path = file("blocked.db");
    // The script leaves a view named local_messages that makes a later migration step fail.
    runSqlite3(path, fixture("local_db_v10_blocked.sql"));
    {
        LocalDatabase db(path);
        EXPECT_THROW(runTask(db.ensureOpen()), SqlError);
        // The same connection keeps failing once the obstacle is gone; only a new one retries.
        SqlConnection::open(path)->execute(QStringLiteral("DROP VIEW local_messages"));
        EXPECT_THROW(runTask(db.cursors().readCursor(QStringLiteral("u"), QStringLiteral("t"))), SqlError);
        runTask(db.close());
    }
    {
        auto c = SqlConnection::open(path);
        // Version 11 shows that the steps up to there were committed, while the missing sync_kv
        // shows that the later ones left nothing behind.
        EXPECT_EQ(c->userVersion(), 11);
        EXPECT_FALSE(c->queryOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'sync_kv'")).has_value());
    }
    openOnce(path);
    auto c = SqlConnection::open(path);
    EXPECT_EQ(c->userVersion(), 13);
    // The columns of the resumed steps must be there exactly once, next to those that were already
    // in place.
    EXPECT_EQ(columnsOf(*c, QStringLiteral("local_chat_sessions"), false).filter(QStringLiteral("persona_id|")).size(), 1);
    EXPECT_EQ(columnsOf(*c, QStringLiteral("local_chat_sessions"), false).filter(QStringLiteral("model_id|")).size(), 1);
    EXPECT_TRUE(c->queryOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = 'sync_kv'")).has_value());
}
