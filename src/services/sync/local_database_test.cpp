/*
 * Runs the local database and the table sinks against a real SQLite file in a temporary folder,
 * one fresh file per fixture test. Each asynchronous call is driven to its end by runTask, so
 * statements take effect in the order written. The fixture also records what the write listener is
 * told, which lets tests check notifications beside stored rows. The path and bad-row tests need
 * no file and run without the fixture.
 */
#include "platform/sqlite/sql_connection.h"
#include "services/sync/local_database.h"
#include "services/sync/local_db_schema.h"
#include "services/sync/sync_table_sink.h"
#include "tests/support/async_test.h"
#include "utils/json.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// A whole second, because stored times lose their fraction; a value with milliseconds would not
// compare equal after a round trip.
const QDateTime t0 = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);

// Member order matters: db is declared after dir, so it is destroyed first and the folder is
// removed once the database object is gone.
class LocalDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = std::make_unique<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
        LocalDatabase::setTableWriteListener([this](const QString& t) { written << t; });
    }
    void TearDown() override
    {
        // The listener slot is process-wide and holds this fixture's pointer, so it must be
        // emptied before the fixture dies.
        LocalDatabase::setTableWriteListener({});
        // A test may already have closed db, as ClosedDatabaseFailsWithTheClosedError does, so
        // close has to accept a second call.
        runTask(db->close());
    }

    qint64 enqueue(const QString& kind, const QString& row, const QString& payload, bool coalesce, const QString& user = "u1")
    {
        return runTask(db->enqueue({user, kind, row, payload, t0}, coalesce));
    }
    // Flattens the queue to kind|row|payload in the order it is read, so one comparison covers
    // both content and order.
    std::vector<QString> pendingSummary(const QString& user = "u1")
    {
        std::vector<QString> out;
        for (const PendingOp& op : runTask(db->readPendingKindPrefix(user)))
            out.push_back(op.kind + "|" + op.rowId + "|" + op.payloadJson);
        return out;
    }

    QTemporaryDir dir;
    std::unique_ptr<LocalDatabase> db;
    QStringList written;
};

LocalRowValues genericRow(const QString& table, const QString& id, const QString& user, qint64 createdSecs)
{
    return LocalGenericRow{table, id, user, "{}", std::nullopt, QDateTime::fromSecsSinceEpoch(createdSecs), std::nullopt}.values();
}

// Fills in the columns an insert needs, device_id among them, so a test that breaks one value
// fails for that value alone.
LocalChatSession session(const QString& id, std::optional<QString> title)
{
    LocalChatSession s;
    s.sessionId = id;
    s.userId = "u1";
    s.deviceId = "d1";
    s.title = std::move(title);
    s.mtime = t0;
    return s;
}

} // namespace

// Coalescing removes the older operation of the same user, kind and row, then appends the new one.
// If u1's ids run 1 to 4, operation 1 goes and 4 takes its place at the end, leaving p2, the
// delete of p1, then p1 with v 2.
TEST_F(LocalDatabaseTest, CoalescedEnqueueLeavesOneOperationAtTheEnd)
{
    const qint64 first = enqueue("generic_upsert:projects", "p1", "{\"v\":1}", true);
    const qint64 between = enqueue("generic_upsert:projects", "p2", "{}", true);
    enqueue("generic_delete:projects", "p1", "{}", true); // another kind keeps its own operation
    const qint64 last = enqueue("generic_upsert:projects", "p1", "{\"v\":2}", true);
    enqueue("generic_upsert:projects", "p1", "{}", true, "u2"); // another user too
    // The id must be new, not the replaced one's: an update in place would keep p1 ahead of p2.
    EXPECT_GT(last, between);
    EXPECT_GT(between, first);
    EXPECT_EQ(pendingSummary(), (std::vector<QString>{"generic_upsert:projects|p2|{}", "generic_delete:projects|p1|{}",
                                                      "generic_upsert:projects|p1|{\"v\":2}"}));

    // Friend messages are not coalesced: both stay, in queue order.
    enqueue("friend_message_insert", "f1", "{\"content\":\"a\"}", false);
    enqueue("friend_message_insert", "f1", "{\"content\":\"b\"}", false);
    const auto messages = runTask(db->readPendingForKinds("u1", {"friend_message_insert"}));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].payloadJson, "{\"content\":\"a\"}");
    EXPECT_EQ(messages[0].attempts, 0);
    EXPECT_EQ(messages[0].queuedAt, t0);
}

TEST_F(LocalDatabaseTest, OutboxIdsGrowAfterDeletesAndAttemptsCount)
{
    const qint64 a = enqueue("memory_push", "k1", "{}", true);
    runTask(db->deletePending(a));
    // The table is empty again here. A plain SQLite rowid would start over and could repeat a's
    // id, so growth has to survive deleting the highest row.
    const qint64 b = enqueue("memory_push", "k2", "{}", true);
    EXPECT_GT(b, a);
    runTask(db->bumpAttempts(b));
    runTask(db->bumpAttempts(b));
    runTask(db->bumpAttempts(a)); // gone: nothing happens
    // Attempts go from 0 to 2; the third bump names a deleted id and must neither fail nor touch
    // b.
    EXPECT_EQ(runTask(db->readPendingForKinds("u1", {"memory_push"})).at(0).attempts, 2);
    runTask(db->deletePendingByKindRow("u1", "memory_push", "k2"));
    EXPECT_TRUE(runTask(db->readPendingForKinds("u1", {"memory_push"})).empty());
}

TEST_F(LocalDatabaseTest, CursorsAndKeyValues)
{
    // A cursor that was never written reads as 0 rather than as an error or an empty optional.
    EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 0);
    runTask(db->writeCursor("u1", "orchard_trees", 500));
    runTask(db->writeCursor("u1", "orchard_trees", 1000));
    // The second write replaces the first, and the next check shows that cursors are kept per
    // user.
    EXPECT_EQ(runTask(db->readCursor("u1", "orchard_trees")), 1000);
    EXPECT_EQ(runTask(db->readCursor("u2", "orchard_trees")), 0);

    // The same key under two users gives two entries; "_shared" is stored in the user column like
    // an id.
    runTask(db->writeKv("_shared", "memory.community_version", "7"));
    runTask(db->writeKv("u1", "memory.community_version", "3"));
    runTask(db->writeKv("u1", "dodedov.session.a", "x"));
    runTask(db->writeKv("u1", "dodedov.session.a", "y"));
    EXPECT_EQ(runTask(db->readKv("_shared", "memory.community_version")), QString("7"));
    EXPECT_EQ(runTask(db->readKv("u1", "missing")), std::nullopt);
    const auto kv = runTask(db->readKvKeys("u1", {"dodedov.session.a", "dodedov.session.b"}));
    // Keys without an entry are left out of the map, so a caller tells missing from empty by
    // looking for the key.
    EXPECT_EQ(kv, (QMap<QString, QString>{{"dodedov.session.a", "y"}}));
    EXPECT_TRUE(runTask(db->readKvKeys("u2", {"dodedov.session.a"})).isEmpty());
    EXPECT_TRUE(runTask(db->readKvKeys("u1", {})).isEmpty());
}

// Each case breaks one rule in a row that is otherwise acceptable. The expected type is the
// validation error, not SqlError, so the refusal has to come from the value checks and not from
// SQLite.
TEST_F(LocalDatabaseTest, InvalidValuesAreRefusedBeforeAnySql)
{
    struct Case {
        const char* name;
        std::function<Task<void>()> write;
    };
    const std::vector<Case> cases = {
        {"chat session without device_id",
         [&] {
             LocalRowValues v;
             v.set("session_id", QString("s")).set("user_id", QString("u1")).set("mtime", sqlTime(t0));
             return db->upsertChatSession(v);
         }},
        {"friendship without user_seq",
         [&] {
             LocalRowValues v;
             v.set("user_id", QString("u1")).set("friend_id", QString("f")).set("status", QString("accepted")).set("mtime", sqlTime(t0));
             return db->upsertFriendship(v);
         }},
        {"null in a NOT NULL column",
         [&] { return db->upsertGenericRow(genericRow("projects", "p", "u1", 1).set("entity_json", sqlNull())); }},
        {"boolean outside 0 and 1",
         [&] {
             // Starts from a valid session, so the 2 in deleted is the one reason for the refusal.
             LocalChatSession s = session("s", std::nullopt);
             return db->upsertChatSession(s.values().set("deleted", qint64(2)));
         }},
        {"unknown column", [&] { return db->upsertGenericRow(genericRow("projects", "p", "u1", 1).set("bogus; DROP", qint64(1))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(runTask(c.write()), LocalRowValidationError);
    }
    // A refused write must stay silent too: the listener hears nothing, and no projects row is
    // left behind.
    EXPECT_TRUE(written.isEmpty());
    EXPECT_TRUE(runTask(db->listGenericRows("projects", "u1")).empty());

    // A message without payload is accepted and stores "{}".
    LocalFriendMessage m{"m1", "u1", "f1", "text", "hi", "{}", -1, t0};
    LocalRowValues v = m.values();
    LocalRowValues noPayload;
    // Copies every column but payload, so the column is absent rather than null; a null would be a
    // different case.
    for (const auto& [col, val] : v.values())
        if (col != "payload")
            noPayload.set(col, val);
    runTask(db->insertLocalFriendMessage(noPayload));
    EXPECT_EQ(runTask(db->getFriendMessageById("m1"))->payload, "{}");
}

// The fraction is cut, not rounded: 10:15:30.750 comes back as 10:15:30, where rounding would give
// 10:15:31.
TEST_F(LocalDatabaseTest, TimesDropTheFractionOfASecond)
{
    const QDateTime written_at = QDateTime::fromString("2024-05-01T10:15:30.750Z", Qt::ISODateWithMs);
    LocalTree t{"t1", "u1", "{}", std::nullopt, written_at, written_at, std::nullopt};
    runTask(db->upsertTree(t.values()));
    const auto read = runTask(db->getTree("t1"));
    EXPECT_EQ(read->createdAt, QDateTime::fromString("2024-05-01T10:15:30Z", Qt::ISODate));
    // Checked apart from the value, since QDateTime equality compares instants and would accept
    // UTC as well.
    EXPECT_EQ(read->createdAt.timeSpec(), Qt::LocalTime);
    EXPECT_EQ(read->userSeq, std::nullopt);
}

// Generic rows are keyed by table and id together, so p1 in projects and p1 in project_members are
// separate rows, and deleting one leaves the other active.
TEST_F(LocalDatabaseTest, GenericRowsLiveSoftDeletedAndPerTable)
{
    runTask(db->upsertGenericRow(genericRow("projects", "p1", "u1", 100)));
    runTask(db->upsertGenericRow(genericRow("projects", "p2", "u1", 200)));
    runTask(db->upsertGenericRow(genericRow("project_members", "p1", "u1", 300)));
    runTask(db->softDeleteGenericRow("p1", "projects", t0));
    runTask(db->softDeleteLocalTree("no-such-tree", t0));

    const auto live = runTask(db->listGenericRows("projects", "u1"));
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].id, "p2");
    // The plain getter still returns a soft-deleted row with its deletion time, while the active
    // getter hides it. The two take id and table key in opposite order, and both are QString, so a
    // swap compiles.
    EXPECT_EQ(runTask(db->getGenericRow("p1", "projects"))->deletedAt, t0);
    EXPECT_FALSE(runTask(db->getActiveGenericRow("projects", "p1")).has_value());
    EXPECT_TRUE(runTask(db->getActiveGenericRow("project_members", "p1")).has_value());
    // Generic rows are announced by their table key. The soft delete of the unknown tree is
    // announced as well, so a notification does not prove that a row changed.
    EXPECT_EQ(written, (QStringList{"projects", "projects", "project_members", "projects", "local_trees"}));
}

TEST_F(LocalDatabaseTest, ListsFilterAndOrder)
{
    // Gives c0 (t1, u1), c1 (t1, u2) and c2 (t2, u1), each one second later than the one before,
    // so the lists below come out newest first.
    for (int i = 0; i < 3; ++i) {
        LocalCareLog log{QString("c%1").arg(i), i == 2 ? "t2" : "t1", i == 1 ? "u2" : "u1", "{}", std::nullopt,
                         t0.addSecs(i), t0, std::nullopt};
        runTask(db->upsertCareLog(log.values()));
    }
    auto ids = [](const std::vector<LocalCareLog>& logs) {
        QStringList out;
        for (const auto& l : logs)
            out << l.id;
        return out;
    };
    // A tree filter wins over the user filter and returns every user's logs.
    EXPECT_EQ(ids(runTask(db->listCareLogs(QString("t1"), QString("u1")))), (QStringList{"c1", "c0"}));
    EXPECT_EQ(ids(runTask(db->listCareLogs(std::nullopt, QString("u1")))), (QStringList{"c2", "c0"}));
    EXPECT_EQ(ids(runTask(db->listCareLogs(std::nullopt, std::nullopt))), (QStringList{"c2", "c1", "c0"}));

    LocalPhoto own{"ph1", "u1", std::nullopt, "{}", std::nullopt, t0, t0, t0, std::nullopt};
    LocalPhoto ofTree{"ph2", "u1", QString("t1"), "{}", std::nullopt, t0, t0, t0, std::nullopt};
    runTask(db->upsertPhoto(own.values()));
    runTask(db->upsertPhoto(ofTree.values()));
    const auto photos = runTask(db->listPhotos("u1"));
    // Photos attached to a tree are left out: ph2 belongs to the same user but names t1, so ph1
    // alone is listed.
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_EQ(photos[0].id, "ph1");
}

TEST_F(LocalDatabaseTest, ReplaceDictionaryIsAllOrNothing)
{
    runTask(db->replaceDictionary({LocalDictionaryRow{"species", "a", "{}"}.values()}, "species"));
    // Two rows with the same key make the insert fail after the old rows were to be replaced; the
    // whole change must roll back, so "a" is still there.
    EXPECT_THROW(runTask(db->replaceDictionary(
                     {LocalDictionaryRow{"species", "b", "{}"}.values(), LocalDictionaryRow{"species", "b", "{}"}.values()}, "species")),
                 SqlError);
    const auto rows = runTask(db->listDictionaryRows("species"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "a");
    // An empty list is a valid replacement and clears the table key; with no rows left, the
    // version reads as 0.
    runTask(db->replaceDictionary({}, "species"));
    EXPECT_TRUE(runTask(db->listDictionaryRows("species")).empty());
    EXPECT_EQ(runTask(db->readDictionaryVersion("species")), 0);
}

TEST_F(LocalDatabaseTest, ConversationRows)
{
    LocalChatSession s = session("s1", QString(""));
    runTask(db->upsertChatSession(s.values()));
    // An empty title reads back as no title, so callers have one form of "untitled" to handle.
    EXPECT_EQ(runTask(db->getChatSession("s1"))->title, std::nullopt);
    runTask(db->setChatSessionPersona("s1", QString("pe")));
    EXPECT_EQ(runTask(db->getChatSession("s1"))->personaId, QString("pe"));
    runTask(db->setChatSessionPersona("s1", std::nullopt));
    EXPECT_EQ(runTask(db->getChatSession("s1"))->personaId, std::nullopt);
    runTask(db->setChatSessionPersona("nope", QString("pe")));
    // Setting a persona updates existing sessions and must not create a row for an unknown id.
    EXPECT_FALSE(runTask(db->getChatSession("nope")).has_value());
}

// A sync overwrites its own columns, even with null, but leaves the cached profile alone: the
// second one clears the alias and moves user_seq from 5 to 9, while username and avatar survive.
TEST_F(LocalDatabaseTest, FriendshipsKeepTheirCachedProfile)
{
    runTask(db->upsertFriendshipFromSync("u1", "f1", "accepted", QString("Ann"), "{}", 5, t0));
    // The getter takes the friend first and the user second, the reverse of the sync and profile
    // calls around it. Both are QString, so the compiler will not catch a swap.
    auto f = runTask(db->getFriendship("f1", "u1"));
    EXPECT_EQ(f->profileUsername, std::nullopt);
    EXPECT_EQ(f->remarkInfo, "{}");
    runTask(db->updateFriendProfileCache("u1", "f1", QString("ann"), QString("Ann A."), std::nullopt, QString("http://a/x.png")));
    runTask(db->upsertFriendshipFromSync("u1", "f1", "blocked", std::nullopt, "{\"note\":1}", 9, t0.addSecs(5)));
    f = runTask(db->getFriendship("f1", "u1"));
    EXPECT_EQ(f->status, "blocked");
    EXPECT_EQ(f->alias, std::nullopt);
    EXPECT_EQ(f->userSeq, 9);
    EXPECT_EQ(f->profileUsername, QString("ann"));
    EXPECT_EQ(f->profileGender, std::nullopt);
    EXPECT_EQ(f->avatarUrl, QString("http://a/x.png"));
}

TEST_F(LocalDatabaseTest, FriendMessagesLifecycle)
{
    auto msg = [](const char* id, const char* from, const char* to, qint64 seq) {
        return LocalFriendMessage{id, from, to, "text", QString("body %1").arg(id), "{\"k\":1}", seq, t0}.values();
    };
    runTask(db->insertLocalFriendMessage(msg("m1", "u1", "f1", -1)));
    // Inserting an id again replaces the row, so m1 ends up with the content "second" and no
    // duplicate appears.
    runTask(db->insertLocalFriendMessage(msg("m1", "u1", "f1", -1).set("content", QString("second"))));
    runTask(db->insertLocalFriendMessage(msg("m2", "f1", "u1", 4)));
    runTask(db->insertLocalFriendMessage(msg("m3", "f2", "u1", 5)));
    // The result is the number of rows changed: 1 for a known id, 0 for an unknown one. Marking m1
    // as failed moves its user_seq from -1 to -2.
    EXPECT_EQ(runTask(db->markFriendMessageFailed("m1")), 1);
    EXPECT_EQ(runTask(db->markFriendMessageFailed("zz")), 0);
    const auto m1 = runTask(db->getFriendMessageById("m1"));
    EXPECT_EQ(m1->content, "second");
    EXPECT_EQ(m1->payload, "{\"k\":1}");
    EXPECT_EQ(m1->userSeq, -2);

    // The pair works in either order: both watches see m1, sent by u1, and m2, sent by f1, but not
    // m3 from f2.
    auto watchA = runTask(db->watchFriendMessages("u1", "f1"));
    auto watchB = runTask(db->watchFriendMessages("f1", "u1"));
    // A watch gets its first rows some time after it is created, so wait before reading them.
    ASSERT_TRUE(test::waitUntil([&] { return watchA->hasRows() && watchB->hasRows(); }));
    EXPECT_EQ(watchA->rows().size(), 2u);
    EXPECT_EQ(watchB->rows().size(), 2u);

    // Removes both directions of the conversation, hence 2, and keeps m3, which belongs to another
    // friend.
    EXPECT_EQ(runTask(db->clearFriendConversation("f1", "u1")), 2);
    EXPECT_TRUE(runTask(db->getFriendMessageById("m3")).has_value());
    // The open watch has to notice the delete and query again by itself; that also happens later,
    // so poll for it.
    ASSERT_TRUE(test::waitUntil([&] { return watchA->rows().empty(); }));
    EXPECT_EQ(runTask(db->deleteLocalFriendMessage("m3")), 1);
}

TEST_F(LocalDatabaseTest, ClosedDatabaseFailsWithTheClosedError)
{
    // Makes sure the file was open before the close, so the later failure comes from closing and
    // not from a database that was never used.
    runTask(db->writeKv("u1", "k", "v"));
    runTask(db->close());
    try {
        runTask(db->readKv("u1", "k"));
        FAIL() << "expected an error";
    } catch (const LocalDatabaseClosedError& e) {
        EXPECT_TRUE(isLocalDatabaseClosedError(e));
    }
    // The text overload serves callers that have just a message. It matches the full wording here
    // and rejects the shorter one with a capital C.
    EXPECT_TRUE(isLocalDatabaseClosedError(QString("Bad state: tried to run a statement, but the connection was closed!")));
    EXPECT_FALSE(isLocalDatabaseClosedError(QString("but the Connection was closed!")));
}

TEST(LocalDatabasePath, UserIdsThatCannotNameAFolderAreRefused)
{
    // Both kinds of slash are refused on every platform, as are the dot names, since the id
    // becomes part of a folder name.
    for (const char* id : {"", ".", "..", "a/b", "..\\x"})
        EXPECT_THROW(LocalDatabase::pathForUser(QString::fromLatin1(id)), std::invalid_argument) << id;
    EXPECT_TRUE(LocalDatabase::pathForUser("abc-123").endsWith("/user_abc-123/local.db"));
}

// ---- table sinks ----

TEST_F(LocalDatabaseTest, SinksMapBackendRows)
{
    // Asking twice for a table gives the same sink object. A table such as projects, which has no
    // local table of its own, is backed by the generic rows.
    EXPECT_EQ(sinkFor("orchard_trees").get(), sinkFor("orchard_trees").get());
    EXPECT_EQ(&sinkFor("projects")->table(), &LocalSchema::localGenericRows());

    runTask(sinkFor("orchard_care_logs")->upsertLocal(
        *db, parseJson(QString(R"({"id":"c1","user_id":"u1","user_seq":"12","created_at":"2024-01-01T00:00:00Z"})"))));
    const auto log = runTask(db->getCareLog("c1"));
    // A care log without a tree stores an empty string, while the photo below stores null. Both
    // accept user_seq in loose forms, "12" and 3.0, and take a missing performed or captured time
    // from created_at.
    EXPECT_EQ(log->treeId, "");
    EXPECT_EQ(log->userSeq, 12);
    EXPECT_EQ(log->performedAt, log->createdAt);

    runTask(sinkFor("g_photos")->upsertLocal(
        *db, parseJson(QString(R"({"id":"p1","user_id":"u1","user_seq":3.0,"created_at":"2024-01-01T00:00:00Z",)"
                               R"("deleted_at":"2024-02-01T00:00:00Z"})"))));
    const auto photo = runTask(db->getPhoto("p1"));
    EXPECT_EQ(photo->treeId, std::nullopt);
    EXPECT_EQ(photo->userSeq, 3);
    EXPECT_EQ(photo->capturedAt, photo->createdAt);
    EXPECT_TRUE(runTask(sinkFor("g_photos")->isSoftDeleted(*db, "p1")));
    // An unknown row counts as not deleted, so false does not prove that the row exists.
    EXPECT_FALSE(runTask(sinkFor("g_photos")->isSoftDeleted(*db, "p-none")));

    const Json tree = parseJson(QString(R"({"id":"t1","user_id":"u1","user_seq":1,"created_at":"2024-01-01T00:00:00Z"})"));
    runTask(db->database().transaction([&](SqlConnection& c) { sinkFor("orchard_trees")->addToBatch(c, tree); }));
    // The stored entity is the whole backend row as JSON text, not just the mapped columns.
    EXPECT_EQ(runTask(sinkFor("orchard_trees")->readEntityJson(*db, "t1")), toJsonText(tree));
    EXPECT_EQ(written, (QStringList{"local_care_logs", "local_photos"})); // the batch tells no one

    // A project without created_at gets the current time. One second of slack is needed because
    // the fraction is dropped: a write at 10.9 is stored as 10.0, which passes against 9.9 but
    // would fail against 10.9.
    const auto before = QDateTime::currentDateTimeUtc().addSecs(-1);
    runTask(sinkFor("projects")->upsertLocal(*db, parseJson(QString(R"({"id":"x","user_id":"u1","user_seq":2})"))));
    EXPECT_GE(runTask(db->getGenericRow("x", "projects"))->createdAt, before);
}

TEST(SyncTableSink, BadRowsFailTheMapping)
{
    struct Case {
        const char* table;
        const char* row;
        const char* message; // start of the error text
    };
    // An absent user_seq is reported as null. Digits in a string are accepted elsewhere, but "12a"
    // is not; 1e300 and 18446744073709551615 exceed the signed 64-bit maximum of
    // 9223372036854775807. Trees, unlike projects, must bring a created_at.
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
        // Another exception type is not caught here and fails the test, so the error type is
        // checked along with the start of its text.
        try {
            sinkFor(c.table)->companion(parseJson(QString::fromUtf8(c.row)));
            ADD_FAILURE() << c.row;
        } catch (const SyncRowFormatError& e) {
            EXPECT_TRUE(QString(e.what()).startsWith(c.message)) << e.what();
        }
    }
}
