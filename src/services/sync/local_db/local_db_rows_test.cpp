/*
 * Checks the generated records and companions against the schema and a real database file. Some
 * tests work in memory, comparing names, text, JSON and hashes; the fixture tests write companions
 * through LocalDatabase and read the rows back as records. The shared table list is expanded here
 * as well, so a table added to it joins the shape test without further code, while the round trips
 * need a hand-written case. Two time constants, one with milliseconds and one without, carry the
 * expected loss of precision through the database tests.
 */
#include "platform/sqlite/sql_connection.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "services/sync/local_db/local_db_schema.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

namespace tallisk {

// Lets GoogleTest print records and companions as readable text when a comparison fails. It finds
// PrintTo by argument-dependent lookup, so these must live in the namespace of the types.
#define TALLISK_TEST_PRINT(Record, Companion, accessor, COLUMNS, ...)                                                    \
    void PrintTo(const Record& r, std::ostream* os) { *os << r.toString().toStdString(); }                               \
    void PrintTo(const Companion& c, std::ostream* os) { *os << c.toString().toStdString(); }
TALLISK_LOCAL_TABLES(TALLISK_TEST_PRINT)
#undef TALLISK_TEST_PRINT

} // namespace tallisk

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// Written by the tests with a fraction of 750 ms; after a trip through the database it must equal
// atSecond, because the column stores whole seconds.
const QDateTime kRowTime = QDateTime::fromString("2024-05-01T10:15:30.750Z", Qt::ISODateWithMs);
const QDateTime atSecond = QDateTime::fromString("2024-05-01T10:15:30Z", Qt::ISODate);

// Maps a column name to the field name used in JSON and text: user_seq becomes userSeq. An
// underscore is dropped and raises the next character.
QString lowerCamel(const QString& column)
{
    QString out;
    bool upper = false;
    for (const QChar ch : column) {
        if (ch == QLatin1Char('_')) {
            upper = true;
            continue;
        }
        out += upper ? ch.toUpper() : ch;
        upper = false;
    }
    return out;
}

// Json is an ordered type, so the keys come out in the order toJson wrote them and a comparison
// also checks the field order.
QStringList jsonKeys(const Json& j)
{
    QStringList keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys << QString::fromStdString(it.key());
    return keys;
}

// Every field of a record read from the file has the JSON type of its column's kind.
void expectJsonMatchesColumns(const Json& j, const LocalTable& table)
{
    for (const LocalColumn& c : table.columns) {
        SCOPED_TRACE(c.name.toStdString());
        // at throws when the key is missing, so a column without a matching field fails the test
        // instead of being passed over.
        const Json& v = j.at(lowerCamel(c.name).toStdString());
        // Null has no kind to check; it is acceptable just where the column allows it.
        if (v.is_null()) {
            EXPECT_TRUE(c.nullable);
            continue;
        }
        switch (c.kind) {
        case LocalColumnKind::text:
        case LocalColumnKind::json: EXPECT_TRUE(v.is_string()); break;
        case LocalColumnKind::integer: EXPECT_TRUE(v.is_number_integer()); break;
        case LocalColumnKind::boolean: EXPECT_TRUE(v.is_boolean()); break;
        case LocalColumnKind::time:
            // The assertion leaves this helper on failure, so the next line never asks a
            // non-integer for its number.
            ASSERT_TRUE(v.is_number_integer());
            // A stored time comes back as whole seconds, so its milliseconds end in 000, as in
            // 1714558530000. A record built in memory from kRowTime would leave 750 here.
            EXPECT_EQ(v.get<qint64>() % 1000, 0);
            break;
        }
    }
}

// Gives each test its own database file in a temporary directory, opened before the test body and
// closed after it. GoogleTest builds a new fixture object per test, so rows never carry over from
// one test to another, though the cases inside one test do share the file.
class LocalDbRowsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = std::make_unique<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
        runTask(db->ensureOpen());
    }
    void TearDown() override { runTask(db->close()); }

    // Writes with the sinks' insert-or-replace and reads the newest row of the table back.
    SqlRow writeAndRead(const LocalTable& table, LocalRowValues values)
    {
        // The table is captured by reference, which holds because runTask yields the row before
        // this function returns. The values are moved in, as they are a by-value parameter.
        auto row = runTask(db->database().run([&table, values = std::move(values)](SqlConnection& c) {
            LocalDatabase::insertOrReplace(c, table, values);
            // A replaced row is deleted and inserted again, so in a table without an integer id it
            // gets a new highest rowid and is still the one read back.
            return c.queryOne(QStringLiteral("SELECT * FROM %1 ORDER BY rowid DESC LIMIT 1").arg(table.name));
        }));
        EXPECT_TRUE(row.has_value());
        // After a failed expectation an empty row is returned, so the optional is not dereferenced
        // without a value.
        return row.value_or(SqlRow());
    }
    qint64 rowCount(const LocalTable& table)
    {
        // A count without grouping yields exactly one row even for an empty table, so the result
        // can be dereferenced directly.
        return runTask(db->database().queryOne(QStringLiteral("SELECT count(*) AS n FROM %1").arg(table.name)))->integer(u"n");
    }

    QTemporaryDir dir;
    // Declared after dir, so it is destroyed first and the database object is gone before its
    // directory is removed.
    std::unique_ptr<LocalDatabase> db;
};

} // namespace

// Guards the agreement between the column lists, the schema and both generated types, using
// default-constructed objects: they still show each field name, with empty values, so no database
// is needed.
TEST(LocalDbRows, RecordsAndCompanionsFollowTheSchema)
{
    struct Shape {
        const char* record;
        const LocalTable* table;
        Json json;
        QString companionText;
        QString companionName;
    };
// Each table contributes one entry; #Record and #Companion turn the type names into text for the
// trace and for the expected output.
#define TALLISK_TEST_SHAPE(Record, Companion, accessor, COLUMNS, ...)                                                    \
    Shape{#Record, &Record::table(), Record{}.toJson(), Companion{}.toString(), QStringLiteral(#Companion)},
    const std::vector<Shape> shapes{TALLISK_LOCAL_TABLES(TALLISK_TEST_SHAPE)};
#undef TALLISK_TEST_SHAPE

    // Must stop the test on failure, because the loop below uses the same index for both lists.
    ASSERT_EQ(shapes.size(), LocalSchema::allTables().size());
    for (size_t i = 0; i < shapes.size(); ++i) {
        const Shape& s = shapes[i];
        SCOPED_TRACE(s.record);
        // Compares addresses, not contents: the record and the schema have to hand out the same
        // table object, at the same position in the list.
        EXPECT_EQ(s.table, LocalSchema::allTables()[i]);
        QStringList camel;
        for (const LocalColumn& c : s.table->columns)
            camel << lowerCamel(c.name);
        // Compares names and order at once, so two swapped fields fail as surely as a missing one.
        EXPECT_EQ(jsonKeys(s.json), camel);

        // An empty companion has every slot absent, and a rowid slot unless the id is the row id.
        QStringList slots;
        for (const QString& name : camel)
            slots << name + QStringLiteral(": absent");
        // The rowid slot is expected last, after the slots of the columns.
        if (!s.table->autoIncrementId)
            slots << QStringLiteral("rowid: absent");
        EXPECT_EQ(s.companionText, s.companionName + QLatin1Char('(') + slots.join(QStringLiteral(", ")) + QLatin1Char(')'));
    }
    // Absent slots contribute no entry at all, as opposed to an entry holding null.
    EXPECT_TRUE(SyncCursorsCompanion{}.values().values().empty());
}

// Takes the insert forms through a full round trip, both with the required arguments alone and
// with optional ones. The cases run in order against one database, so rows of the same table use
// different keys.
TEST_F(LocalDbRowsTest, InsertFormsReadBackAsRecords)
{
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    // Writes the companion, reads the row back as the record and writes the record's own
    // values over it. With only the required arguments, the companion writes exactly the
    // table's required columns.
    auto trip = [this](const char* name, auto companion, auto expected, bool requiredOnly) {
        // The companion and the expected record are copied into the closure, because it runs
        // later, from the loop at the end. The record type is deduced from the expected value and
        // selects the table.
        return Case{name, [this, companion, expected, requiredOnly] {
                        using Record = decltype(expected);
                        const LocalTable& table = Record::table();
                        if (requiredOnly) {
                            const LocalRowValues values = companion.values();
                            QStringList written, required;
                            for (const auto& [column, value] : values.values())
                                written << column;
                            for (const LocalColumn& c : table.columns)
                                if (c.required)
                                    required << c.name;
                            // Both lists follow column order, so equality means that no required
                            // column is missing and no optional one was written.
                            EXPECT_EQ(written, required);
                        }
                        // Columns the companion left out are filled by the database, so the
                        // expected record also pins the schema's defaults, such as a cursor of 0.
                        const Record read = Record::fromRow(writeAndRead(table, companion.values()));
                        EXPECT_EQ(read, expected);
                        expectJsonMatchesColumns(read.toJson(), table);
                        // The record omits its empty optionals, yet the replaced row must read the
                        // same. For a pending operation the record carries id 1, so this write
                        // replaces row 1 instead of adding row 2.
                        EXPECT_EQ(Record::fromRow(writeAndRead(table, read.values())), expected);
                    }};
    };
    // The final flag marks cases that pass just the required arguments. The first tree uses two
    // times 60 seconds apart, so a mix-up of those two columns would show.
    const Case cases[] = {
        trip("chat session, defaults", LocalChatSessionsCompanion::insert("s1", "u1", "d1", kRowTime),
             LocalChatSession{"s1", "u1", "d1", std::nullopt, 0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              atSecond, false},
             true),
        trip("chat session, every slot",
             LocalChatSessionsCompanion::insert("s2", "u1", "d1", kRowTime, QString("Title"), 3, 400, QString("s1"), QString("p1"),
                                                QString("pe"), QString("m1"), true),
             LocalChatSession{"s2", "u1", "d1", QString("Title"), 3, 400, QString("s1"), QString("p1"), QString("pe"),
                              QString("m1"), atSecond, true},
             false),
        trip("friendship, defaults", LocalFriendshipsCompanion::insert("u1", "f1", "accepted", 7, kRowTime),
             LocalFriendship{"u1", "f1", "accepted", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "{}", 7,
                             atSecond},
             true),
        trip("friendship, profile",
             LocalFriendshipsCompanion::insert("u1", "f2", "blocked", 8, kRowTime, QString("Al"), QString("al"), QString("Al B."),
                                               QString("f"), QString("http://x/a.png"), QString("{\"n\":1}")),
             LocalFriendship{"u1", "f2", "blocked", QString("Al"), QString("al"), QString("Al B."), QString("f"),
                             QString("http://x/a.png"), "{\"n\":1}", 8, atSecond},
             false),
        trip("friend message, defaults", LocalFriendMessagesCompanion::insert("m1", "u1", "f1", "text", "hi", -1, kRowTime),
             LocalFriendMessage{"m1", "u1", "f1", "text", "hi", "{}", -1, atSecond}, true),
        trip("tree, defaults", LocalTreesCompanion::insert("t1", "u1", "{}", kRowTime, kRowTime.addSecs(-60)),
             LocalTree{"t1", "u1", "{}", std::nullopt, atSecond, atSecond.addSecs(-60), std::nullopt}, true),
        trip("tree, soft-deleted", LocalTreesCompanion::insert("t2", "u1", "{\"a\":1}", kRowTime, kRowTime, 4, kRowTime),
             LocalTree{"t2", "u1", "{\"a\":1}", 4, atSecond, atSecond, atSecond}, false),
        trip("care log, defaults", LocalCareLogsCompanion::insert("c1", "", "u1", "{}", kRowTime, kRowTime),
             LocalCareLog{"c1", "", "u1", "{}", std::nullopt, atSecond, atSecond, std::nullopt}, true),
        trip("photo, defaults", LocalPhotosCompanion::insert("ph1", "u1", "{}", kRowTime, kRowTime, kRowTime),
             LocalPhoto{"ph1", "u1", std::nullopt, "{}", std::nullopt, atSecond, atSecond, atSecond, std::nullopt}, true),
        trip("photo of a tree", LocalPhotosCompanion::insert("ph2", "u1", "{}", kRowTime, kRowTime, kRowTime, QString("t1"), 9),
             LocalPhoto{"ph2", "u1", QString("t1"), "{}", 9, atSecond, atSecond, atSecond, std::nullopt}, false),
        trip("generic row, defaults", LocalGenericRowsCompanion::insert("projects", "p1", "u1", "{}", kRowTime),
             LocalGenericRow{"projects", "p1", "u1", "{}", std::nullopt, atSecond, std::nullopt}, true),
        trip("dictionary row", LocalDictionaryRowsCompanion::insert("species", "a", "{\"name\":\"apple\"}"),
             LocalDictionaryRow{"species", "a", "{\"name\":\"apple\"}"}, true),
        trip("dictionary version, defaults", LocalDictionaryVersionsCompanion::insert("species"), LocalDictionaryVersion{"species", 0},
             true),
        trip("cursor, defaults", SyncCursorsCompanion::insert("u1", "orchard_trees"), SyncCursor{"u1", "orchard_trees", 0}, true),
        trip("cursor", SyncCursorsCompanion::insert("u1", "fc_friendships", 12), SyncCursor{"u1", "fc_friendships", 12}, false),
        trip("shared key-value entry", SyncKvCompanion::insert("_shared", "memory.community_version", "3"),
             SyncKvData{"_shared", "memory.community_version", "3"}, true),
        trip("pending op, defaults", PendingOpsCompanion::insert("u1", "memory_push", "n1", "{}", kRowTime),
             PendingOp{1, "u1", "memory_push", "n1", "{}", atSecond, 0}, true),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.run();
    }
}

// Tells apart the two ways a slot can lack a value: left out, which keeps what is stored, and
// given as nullopt, which stores NULL.
TEST_F(LocalDbRowsTest, AnUpdateKeepsAbsentSlotsAndWritesPresentNulls)
{
    const LocalTable& trees = LocalSchema::localTrees();
    // Reads the row back through the tree accessor after each write, so the checks see the stored
    // state and not the companion. The captured references stay valid because runTask completes
    // before the lambda returns.
    auto upsert = [&](const LocalTreesCompanion& c) {
        runTask(db->database().run([&](SqlConnection& conn) { LocalDatabase::upsert(conn, trees, c.values()); }));
        return runTask(db->trees().getTree("t1")).value();
    };
    // Stores a sequence of 4 and a deletion time, so that the later writes have something to keep
    // or clear.
    upsert(LocalTreesCompanion::insert("t1", "u1", "{}", kRowTime, kRowTime, 4, kRowTime));
    // The last two arguments are omitted here, so the text changes while the sequence stays 4 and
    // the deletion time stays set.
    LocalTree t = upsert(LocalTreesCompanion::insert("t1", "u1", "{\"v\":2}", kRowTime, kRowTime));
    EXPECT_EQ(t.entityJson, "{\"v\":2}");
    EXPECT_EQ(t.userSeq, 4);
    EXPECT_EQ(t.deletedAt, atSecond);
    // Passing nullopt explicitly makes both slots present with null, and the stored values are
    // cleared.
    t = upsert(LocalTreesCompanion::insert("t1", "u1", "{}", kRowTime, kRowTime, std::nullopt, std::nullopt));
    EXPECT_EQ(t.userSeq, std::nullopt);
    EXPECT_EQ(t.deletedAt, std::nullopt);
}

// Each case leaves out one required column; the exception must name it and the table must stay
// empty.
TEST_F(LocalDbRowsTest, MissingRequiredColumnsAreRefusedBeforeAnyWrite)
{
    // Holding the table by reference works because the schema accessors return objects that live
    // as long as the program.
    struct Case {
        const LocalTable& table;
        LocalRowValues values;
        const char* column;
    };
    // Designated initializers build partial companions, which the insert form with its required
    // arguments would not allow.
    const Case cases[] = {
        {LocalSchema::syncCursors(), SyncCursorsCompanion{.userId = "u1"}.values(), "table_key"},
        {LocalSchema::localFriendships(), LocalFriendshipsCompanion{.userId = "u1", .friendId = "f1", .status = "accepted", .mtime = kRowTime}.values(),
         "user_seq"},
        {LocalSchema::pendingOps(), PendingOpsCompanion{.userId = "u1", .kind = "memory_push", .rowId = "n", .payloadJson = "{}"}.values(),
         "queued_at"},
        {LocalSchema::localChatSessions(), LocalChatSessionsCompanion{.sessionId = "s", .userId = "u1", .mtime = kRowTime}.values(), "device_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        try {
            writeAndRead(c.table, c.values);
            // Reached just when the write did not throw, which would mean the incomplete row got
            // through.
            ADD_FAILURE() << "accepted";
        } catch (const LocalRowValidationError& e) {
            EXPECT_NE(std::string(e.what()).find(c.column), std::string::npos) << e.what();
        }
        EXPECT_EQ(rowCount(c.table), 0);
    }
}

// Selects literals instead of reading a table, since the real table's NOT NULL constraint would
// keep such a row from existing.
TEST_F(LocalDbRowsTest, ReadingNullFromANotNullColumnFails)
{
    auto read = [&](const char* select) {
        return SyncKvData::fromRow(runTask(db->database().queryOne(QString::fromLatin1(select))).value());
    };
    // The aliases matter: fromRow looks columns up by name, so they have to match the column list.
    EXPECT_EQ(read("SELECT 'u1' AS user_id, 'k' AS key, 'v' AS val"), (SyncKvData{"u1", "k", "v"}));
    EXPECT_THROW(read("SELECT 'u1' AS user_id, 'k' AS key, NULL AS val"), std::runtime_error);
    // A column left out of the SELECT altogether is refused with the same exception type as a NULL
    // one.
    EXPECT_THROW(read("SELECT 'u1' AS user_id, 'k' AS key"), std::runtime_error);
    // A nullable column takes NULL.
    const auto g = LocalGenericRow::fromRow(runTask(db->database().queryOne(
                                                        QStringLiteral("SELECT 'projects' AS table_key, 'p' AS id, 'u' AS user_id, "
                                                                       "'{}' AS entity_json, NULL AS user_seq, 5 AS created_at, "
                                                                       "NULL AS deleted_at")))
                                                .value());
    EXPECT_EQ(g.userSeq, std::nullopt);
    // The selected 5 is read as seconds, not milliseconds.
    EXPECT_EQ(g.createdAt, QDateTime::fromSecsSinceEpoch(5));
}

// Uses records built in memory, so times keep their 750 ms here, unlike those read from the
// database.
TEST(LocalDbRows, TextJsonHashAndEquality)
{
    const LocalGenericRow generic{"projects", "p1", "u1", "{\"a\":1}", std::nullopt, kRowTime, std::nullopt};
    const LocalChatSession session{"s1", "u1", "d1", QString("T"), 2, 30, std::nullopt, std::nullopt, std::nullopt, QString("m"), kRowTime, true};
    struct TextCase {
        QString text, expected;
    };
    // Covers the three states of a companion slot: a value, null for an explicit nullopt as in
    // treeId, and absent for a slot never set.
    const TextCase texts[] = {
        {SyncCursor{"u1", "orchard_trees", 42}.toString(), "SyncCursor(userId: u1, tableKey: orchard_trees, cursor: 42)"},
        {generic.toString(), "LocalGenericRow(tableKey: projects, id: p1, userId: u1, entityJson: {\"a\":1}, userSeq: null, "
                             "createdAt: 2024-05-01T10:15:30.750Z, deletedAt: null)"},
        {LocalPhotosCompanion{.id = "ph", .treeId = std::nullopt, .userSeq = 3}.toString(),
         "LocalPhotosCompanion(id: ph, userId: absent, treeId: null, entityJson: absent, userSeq: 3, capturedAt: absent, "
         "createdAt: absent, updatedAt: absent, deletedAt: absent, rowid: absent)"},
        {PendingOpsCompanion::insert("u1", "k", "r", "{}", kRowTime).toString(),
         "PendingOpsCompanion(id: absent, userId: u1, kind: k, rowId: r, payloadJson: {}, queuedAt: 2024-05-01T10:15:30.750Z, "
         "attempts: absent)"},
    };
    for (const TextCase& c : texts)
        EXPECT_EQ(c.text, c.expected);

    EXPECT_EQ(session.toJson(), Json::parse(R"({"sessionId":"s1","userId":"u1","deviceId":"d1","title":"T","lineCount":2,
        "byteSize":30,"forkedFrom":null,"projectId":null,"personaId":null,"modelId":"m","mtime":1714558530750,"deleted":true})"));
    // JSON text stays a string inside the JSON output; it is not parsed into a nested object.
    EXPECT_EQ(generic.toJson()["entityJson"], "{\"a\":1}");

    // The same instant in another time zone is the same value; any changed field is another.
    LocalGenericRow sameInstant = generic;
    sameInstant.createdAt = kRowTime.toLocalTime();
    LocalGenericRow seq = generic;
    // Zero against an empty optional is the close case here: the two must differ in both equality
    // and hash.
    seq.userSeq = 0;
    LocalGenericRow deleted = generic;
    deleted.deletedAt = kRowTime;
    LocalGenericRow entity = generic;
    entity.entityJson = "{\"a\":2}";
    EXPECT_EQ(sameInstant, generic);
    EXPECT_EQ(qHash(sameInstant), qHash(generic));
    for (const LocalGenericRow& other : {seq, deleted, entity}) {
        EXPECT_NE(other, generic);
        // Unequal records may share a hash in principle, so this holds for these particular values
        // and is not a general rule.
        EXPECT_NE(qHash(other), qHash(generic));
    }
    const std::unordered_set<LocalGenericRow> set{generic, sameInstant, seq, deleted, entity};
    // Five records go in and four remain, because sameInstant equals generic and is dropped as a
    // duplicate.
    EXPECT_EQ(set.size(), 4u);

    LocalChatSession notDeleted = session;
    notDeleted.deleted = false;
    // Goes through std::hash, which forwards to qHash, and shows that a lone boolean field affects
    // the result.
    EXPECT_NE(std::hash<LocalChatSession>()(notDeleted), std::hash<LocalChatSession>()(session));
}
