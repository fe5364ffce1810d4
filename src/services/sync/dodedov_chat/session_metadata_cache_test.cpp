/*
 * Exercises the metadata cache on a database file in a temporary folder. Two caches, for users u1
 * and u2, share that database, which shows where an operation stops at the user's own rows and
 * where it goes by id alone.
 */
#include "services/sync/dodedov_chat/session_metadata_cache.h"

#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

LogOption meta(const QString& id, qint64 mtimeSecs, bool deleted = false, QString title = QStringLiteral("t"))
{
    LogOption o;
    o.sessionId = id;
    o.deviceId = QStringLiteral("dev");
    o.title = std::move(title);
    o.modified = QDateTime::fromSecsSinceEpoch(mtimeSecs, Qt::UTC);
    // A row holds a single time that reads back as both fields, so the whole-value comparison in
    // the round-trip test needs them equal.
    o.created = o.modified;
    o.lineCount = 3;
    o.byteSize = 120;
    o.deleted = deleted;
    o.projectId = QStringLiteral("garden");
    o.modelId = QStringLiteral("m");
    return o;
}

class SessionMetadataCacheTest : public ::testing::Test {
protected:
    void TearDown() override { runTask(db->close()); }

    QTemporaryDir dir;
    // Member order matters: the path comes from dir, and both caches below copy this pointer when
    // they are constructed.
    std::shared_ptr<LocalDatabase> db = std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("local.db")));
    DriftSessionMetadataCache mine{db, QStringLiteral("u1")};
    DriftSessionMetadataCache theirs{db, QStringLiteral("u2")};
};

} // namespace

TEST_F(SessionMetadataCacheTest, RowsRoundTripAndListNewestFirstWithoutDeleted)
{
    runTask(mine.upsert(meta("a", 100)));
    runTask(mine.upsert(meta("b", 300)));
    runTask(mine.upsert(meta("c", 200, true)));
    runTask(mine.upsert(meta("n", 50, false, QString())));
    // By time the rows are b at 300, c at 200, a at 100 and n at 50; c is marked deleted, which
    // leaves b, a, n.
    const QList<LogOption> rows = runTask(mine.list());
    QStringList ids;
    for (const LogOption& o : rows)
        ids << o.sessionId;
    EXPECT_EQ(ids, (QStringList{"b", "a", "n"}));
    EXPECT_EQ(rows[0], meta("b", 300));
    // An empty title is stored as NULL and reads back as the fallback.
    EXPECT_EQ(rows[2].title, QStringLiteral("会话 n"));
    // Every column is written: a value that went away is cleared.
    LogOption cleared = meta("a", 400);
    cleared.modelId.reset();
    runTask(mine.upsert(cleared));
    EXPECT_EQ(runTask(mine.getById("a"))->modelId, std::nullopt);
}

TEST_F(SessionMetadataCacheTest, AnotherUsersRowIsInvisibleButCanBeTakenOver)
{
    runTask(theirs.upsert(meta("s", 100)));
    EXPECT_EQ(runTask(mine.getById("s")), std::nullopt);
    EXPECT_TRUE(runTask(mine.list()).isEmpty());
    // The persona update is by id alone.
    runTask(mine.setPersonaId("s", "gardener"));
    EXPECT_EQ(runTask(theirs.getById("s"))->personaId, "gardener");
    // The upsert rewrites the row's user id, so the conversation now belongs to u1 and disappears
    // for u2.
    runTask(mine.upsert(meta("s", 200)));
    EXPECT_TRUE(runTask(mine.getById("s")));
    EXPECT_EQ(runTask(theirs.getById("s")), std::nullopt);
}

TEST_F(SessionMetadataCacheTest, RetainOnlyDropsTheUsersOtherRows)
{
    runTask(mine.upsert(meta("a", 1)));
    // Marked deleted, so list would hide it anyway; getById is what shows that the row is really
    // gone.
    runTask(mine.upsert(meta("b", 2, true)));
    runTask(theirs.upsert(meta("c", 3)));
    runTask(mine.retainOnly({"a"}));
    EXPECT_TRUE(runTask(mine.getById("a")));
    EXPECT_FALSE(runTask(mine.getById("b")));
    // An empty set keeps nothing of u1's, yet u2's row is still there afterwards.
    runTask(mine.retainOnly({}));
    EXPECT_FALSE(runTask(mine.getById("a")));
    EXPECT_TRUE(runTask(theirs.getById("c")));
}

TEST_F(SessionMetadataCacheTest, SetPersonaNeverFails)
{
    // With the database closed, a read throws, as the getById check confirms, while setPersonaId
    // swallows the failure.
    runTask(db->close());
    EXPECT_NO_THROW(runTask(mine.setPersonaId("a", "p")));
    EXPECT_THROW(runTask(mine.getById("a")), std::exception);
    // TearDown closes whatever db points to, so it is given a fresh database instead of the one
    // already closed.
    db = std::make_shared<LocalDatabase>(dir.filePath(QStringLiteral("other.db")));
}
