/*
 * Exercises the stores of a LocalDatabase against an SQLite file in a temporary folder, running
 * each task to its end with runTask. The fixture gives each test a new file and records the table
 * names passed to the write listener, so tests can check both the stored rows and the
 * announcements. Expectations rest on the schema's rules for defaults, keys and NULL. The path
 * test needs no database and stands outside the fixture.
 */
#include "platform/sqlite/sql_connection.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// A whole second, because stored times lose their fraction and would otherwise not compare equal
// after a read.
const QDateTime dbT0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

class LocalDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = std::make_unique<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
        // The slot is process-wide and the lambda holds this, so TearDown must empty it before the
        // fixture is destroyed.
        LocalDatabase::setTableWriteListener([this](const QString& t) { written << t; });
    }
    void TearDown() override
    {
        LocalDatabase::setTableWriteListener({});
        // Also runs after the test that has already closed the database, so a second close must
        // not throw.
        runTask(db->close());
    }

    // Declared before db, so the folder is removed only after the database object is gone.
    QTemporaryDir dir;
    std::unique_ptr<LocalDatabase> db;
    QStringList written;
};

// Returns a complete, valid row, with user_seq and deleted_at null, so a case can spoil one column
// by chaining a further set.
LocalRowValues genericRow(const QString& table, const QString& id, const QString& user, qint64 createdSecs)
{
    return LocalGenericRow{table, id, user, "{}", std::nullopt, QDateTime::fromSecsSinceEpoch(createdSecs), std::nullopt}.values();
}

// Fills the four columns that have neither a default nor a NULL-able type; only the title varies.
LocalChatSession session(const QString& id, std::optional<QString> title)
{
    LocalChatSession s;
    s.sessionId = id;
    s.userId = "u1";
    s.deviceId = "d1";
    s.title = std::move(title);
    s.mtime = dbT0;
    return s;
}

} // namespace

TEST_F(LocalDatabaseTest, InvalidValuesAreRefusedBeforeAnySql)
{
    struct Case {
        const char* name;
        std::function<Task<void>()> write;
    };
    // Each write is wrapped in a function so that it first runs inside EXPECT_THROW, where even an
    // error raised while building the values is caught.
    const std::vector<Case> cases = {
        {"chat session without device_id",
         [&] {
             LocalRowValues v;
             v.set("session_id", QString("s")).set("user_id", QString("u1")).set("mtime", sqlTime(dbT0));
             return db->chatSessions().upsertChatSession(v);
         }},
        {"friendship without user_seq",
         [&] {
             LocalRowValues v;
             v.set("user_id", QString("u1")).set("friend_id", QString("f")).set("status", QString("accepted")).set("mtime", sqlTime(dbT0));
             return db->friendships().upsertFriendship(v);
         }},
        {"null in a NOT NULL column",
         [&] { return db->genericRows().upsertGenericRow(genericRow("projects", "p", "u1", 1).set("entity_json", sqlNull())); }},
        {"boolean outside 0 and 1",
         [&] {
             LocalChatSession s = session("s", std::nullopt);
             return db->chatSessions().upsertChatSession(s.values().set("deleted", qint64(2)));
         }},
        {"unknown column", [&] { return db->genericRows().upsertGenericRow(genericRow("projects", "p", "u1", 1).set("bogus; DROP", qint64(1))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(runTask(c.write()), LocalRowValidationError);
    }
    // The listener stayed silent, so a refused row is not announced as a write.
    EXPECT_TRUE(written.isEmpty());
    EXPECT_TRUE(runTask(db->genericRows().listGenericRows("projects", "u1")).empty());

    // A message without payload is accepted and stores "{}".
    LocalFriendMessage m{"m1", "u1", "f1", "text", "hi", "{}", -1, dbT0};
    LocalRowValues v = m.values();
    // The column is left out here, not set to null: an absent payload takes its default, whereas a
    // null in a NOT NULL column is refused as above.
    LocalRowValues noPayload;
    for (const auto& [col, val] : v.values())
        if (col != "payload")
            noPayload.set(col, val);
    runTask(db->friendMessages().insertLocalFriendMessage(noPayload));
    EXPECT_EQ(runTask(db->friendMessages().getFriendMessageById("m1"))->payload, "{}");
}

TEST_F(LocalDatabaseTest, TimesDropTheFractionOfASecond)
{
    // The 750 ms tell truncation from rounding: the expected second is 30, where rounding would
    // give 31.
    const QDateTime written_at = QDateTime::fromString("2024-05-01T10:15:30.750Z", Qt::ISODateWithMs);
    LocalTree t{"t1", "u1", "{}", std::nullopt, written_at, written_at, std::nullopt};
    runTask(db->trees().upsertTree(t.values()));
    const auto read = runTask(db->trees().getTree("t1"));
    EXPECT_EQ(read->createdAt, QDateTime::fromString("2024-05-01T10:15:30Z", Qt::ISODate));
    // Written as UTC but read back in local time; the comparison above still holds because
    // QDateTime equality compares instants.
    EXPECT_EQ(read->createdAt.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(read->userSeq, std::nullopt);
}

TEST_F(LocalDatabaseTest, GenericRowsLiveSoftDeletedAndPerTable)
{
    runTask(db->genericRows().upsertGenericRow(genericRow("projects", "p1", "u1", 100)));
    runTask(db->genericRows().upsertGenericRow(genericRow("projects", "p2", "u1", 200)));
    // Shares the id p1 with a project; the later checks show that deleting the project leaves this
    // row active.
    runTask(db->genericRows().upsertGenericRow(genericRow("project_members", "p1", "u1", 300)));
    runTask(db->genericRows().softDeleteGenericRow("p1", "projects", dbT0));
    runTask(db->trees().softDeleteLocalTree("no-such-tree", dbT0));

    const auto live = runTask(db->genericRows().listGenericRows("projects", "u1"));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, "p2");
    // getGenericRow still returns a soft-deleted row, while getActiveGenericRow hides it.
    EXPECT_EQ(runTask(db->genericRows().getGenericRow("p1", "projects"))->deletedAt, dbT0);
    EXPECT_FALSE(runTask(db->genericRows().getActiveGenericRow("projects", "p1")).has_value());
    EXPECT_TRUE(runTask(db->genericRows().getActiveGenericRow("project_members", "p1")).has_value());
    // Generic rows are announced under their table key, not as local_generic_rows. The last entry
    // comes from the soft delete of a tree that does not exist, so a write is announced even when
    // it changes no row.
    EXPECT_EQ(written, (QStringList{"projects", "projects", "project_members", "projects", "local_trees"}));
}

TEST_F(LocalDatabaseTest, ListsFilterAndOrder)
{
    for (int i = 0; i < 3; ++i) {
        // Gives c0 (t1, u1), c1 (t1, u2) and c2 (t2, u1), each performed one second after the one
        // before; the lists below come back latest first.
        LocalCareLog log{QString("c%1").arg(i), i == 2 ? "t2" : "t1", i == 1 ? "u2" : "u1", "{}", std::nullopt,
                         dbT0.addSecs(i), dbT0, std::nullopt};
        runTask(db->careLogs().upsertCareLog(log.values()));
    }
    auto ids = [](const std::vector<LocalCareLog>& logs) {
        QStringList out;
        for (const auto& l : logs)
            out << l.id;
        return out;
    };
    // A tree filter wins over the user filter and returns every user's logs.
    EXPECT_EQ(ids(runTask(db->careLogs().listCareLogs(QString("t1"), QString("u1")))), (QStringList{"c1", "c0"}));
    EXPECT_EQ(ids(runTask(db->careLogs().listCareLogs(std::nullopt, QString("u1")))), (QStringList{"c2", "c0"}));
    EXPECT_EQ(ids(runTask(db->careLogs().listCareLogs(std::nullopt, std::nullopt))), (QStringList{"c2", "c1", "c0"}));

    LocalPhoto own{"ph1", "u1", std::nullopt, "{}", std::nullopt, dbT0, dbT0, dbT0, std::nullopt};
    LocalPhoto ofTree{"ph2", "u1", QString("t1"), "{}", std::nullopt, dbT0, dbT0, dbT0, std::nullopt};
    runTask(db->photos().upsertPhoto(own.values()));
    runTask(db->photos().upsertPhoto(ofTree.values()));
    // Only ph1 is listed: ph2 belongs to the same user but has a tree id, which keeps it out of
    // this list.
    const auto photos = runTask(db->photos().listPhotos("u1"));
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].id, "ph1");
}

TEST_F(LocalDatabaseTest, ReplaceDictionaryIsAllOrNothing)
{
    runTask(db->dictionaries().replaceDictionary({LocalDictionaryRow{"species", "a", "{}"}.values()}, "species"));
    // Two rows with the key (species, b) break the primary key. The old row a must survive, so the
    // removal of old rows and the inserts have to succeed or fail together.
    EXPECT_THROW(runTask(db->dictionaries().replaceDictionary(
                     {LocalDictionaryRow{"species", "b", "{}"}.values(), LocalDictionaryRow{"species", "b", "{}"}.values()}, "species")),
                 SqlError);
    const auto rows = runTask(db->dictionaries().listDictionaryRows("species"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "a");
    runTask(db->dictionaries().replaceDictionary({}, "species"));
    EXPECT_TRUE(runTask(db->dictionaries().listDictionaryRows("species")).empty());
    // No version was given at any point in this test, and reading one then yields 0 and not an
    // error.
    EXPECT_EQ(runTask(db->dictionaries().readDictionaryVersion("species")), 0);
}

TEST_F(LocalDatabaseTest, ConversationRows)
{
    LocalChatSession s = session("s1", QString(""));
    runTask(db->chatSessions().upsertChatSession(s.values()));
    // An empty title reads back as nullopt, so the two cannot be told apart after storage.
    EXPECT_EQ(runTask(db->chatSessions().getChatSession("s1"))->title, std::nullopt);
    runTask(db->chatSessions().setChatSessionPersona("s1", QString("pe")));
    EXPECT_EQ(runTask(db->chatSessions().getChatSession("s1"))->personaId, QString("pe"));
    runTask(db->chatSessions().setChatSessionPersona("s1", std::nullopt));
    EXPECT_EQ(runTask(db->chatSessions().getChatSession("s1"))->personaId, std::nullopt);
    // Setting a persona on an unknown session neither throws nor creates the session.
    runTask(db->chatSessions().setChatSessionPersona("nope", QString("pe")));
    EXPECT_FALSE(runTask(db->chatSessions().getChatSession("nope")).has_value());
}

TEST_F(LocalDatabaseTest, ClosedDatabaseFailsWithTheClosedError)
{
    runTask(db->keyValues().writeKv("u1", "k", "v"));
    runTask(db->close());
    try {
        runTask(db->keyValues().readKv("u1", "k"));
        FAIL() << "expected an error";
    } catch (const LocalDatabaseClosedError& e) {
        EXPECT_TRUE(isLocalDatabaseClosedError(e));
    }
    // The text overload recognises a closed connection from the message alone, so changing the
    // wording it matches breaks this check.
    EXPECT_TRUE(isLocalDatabaseClosedError(QString("Bad state: tried to run a statement, but the connection was closed!")));
    EXPECT_FALSE(isLocalDatabaseClosedError(QString("but the Connection was closed!")));
}

TEST(LocalDatabasePath, UserIdsThatCannotNameAFolderAreRefused)
{
    // Covers the empty id, both dot names and both slash directions, the backslash being refused
    // on every platform.
    for (const char* id : {"", ".", "..", "a/b", "..\\x"})
        EXPECT_THROW(LocalDatabase::pathForUser(QString::fromLatin1(id)), std::invalid_argument) << id;
    EXPECT_TRUE(LocalDatabase::pathForUser("abc-123").endsWith("/user_abc-123/local.db"));
}

