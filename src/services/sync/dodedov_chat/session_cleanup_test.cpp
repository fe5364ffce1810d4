/*
 * Runs the transcript age-out against files on disk, a local database and a clock set by hand. The
 * fixture writes files with chosen modification times, fills an acknowledgement record in memory
 * and hands both to a new SessionCleanup for each run. The tests then compare the returned counts
 * with the files and metadata rows that are left. A file's time and its acknowledgement are set
 * separately, because a transcript goes only when both are old enough.
 */
#include "services/sync/dodedov_chat/session_cleanup.h"

#include "services/sync/dodedov_chat/session_metadata_cache.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/local_db/local_database.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/files/file_history.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

const QString kCleanupUser = QStringLiteral("u1");
// File ages and acknowledgement ages are both counted back from this fixed instant, so the real
// time of the test run does not affect the results.
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1750000000, Qt::UTC);
constexpr qint64 kDay = 24 * 3600;

class SessionCleanupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FileToolsSandbox::resetForTests();
        FileToolsSandbox::warmAppDataRoot();
        db = std::make_shared<LocalDatabase>(LocalDatabase::pathForUser(kCleanupUser));
        cache = std::make_shared<DriftSessionMetadataCache>(db, kCleanupUser);
    }
    void TearDown() override
    {
        // Closing is a task of its own, so it is run to its end here, before the fixture's members
        // are released.
        runTask(db->close());
        FileToolsSandbox::resetForTests();
    }

    // A file aged by seconds before now.
    QString file(const QString& project, const QString& name, qint64 ageSeconds)
    {
        // Creates the project's sessions folder when it is not there yet, so a test can name a new
        // project freely.
        const QString path = SessionPaths::ensureProjectDir(kCleanupUser, project) + QLatin1Char('/') + name;
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("{}\n");
        // The buffered bytes must reach the file before its time is set; written later, at close,
        // they would move the modification time to the real present.
        f.flush();
        EXPECT_TRUE(f.setFileTime(kNow.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        return path;
    }
    void row(const QString& id)
    {
        LogOption o;
        o.sessionId = id;
        o.deviceId = "d";
        o.modified = kNow;
        runTask(cache->upsert(o));
    }
    // The sync's record: the backend acknowledged the conversation's copy ageSeconds before now.
    void ack(const QString& id, qint64 ageSeconds) { acks.acknowledgedAt.insert(id, kNow.addSecs(-ageSeconds)); }
    SessionCleanupResult run()
    {
        // Answers with the whole record whatever ids are asked for. The closure refers to the
        // fixture and is held by the SessionCleanup temporary, which lives until runTask has
        // returned.
        TranscriptAcknowledgementsFn record = [this](QStringList) -> Task<TranscriptAcknowledgements> { co_return acks; };
        return runTask(SessionCleanup(kCleanupUser, cache, record, clock).run());
    }

    // Declared first so that it is destroyed last, after the cache and the database have been let
    // go.
    test::TempAppRoot root;
    ManualClock clock{kNow};
    TranscriptAcknowledgements acks;
    std::shared_ptr<LocalDatabase> db;
    std::shared_ptr<DriftSessionMetadataCache> cache;
};

} // namespace

// Checks both sides of the 30-day limit. The comparison is strict, so an acknowledgement exactly
// 30 days older than the newest stays, and one a single second older goes.
TEST_F(SessionCleanupTest, OldTranscriptsGoWithTheirTombstoneStatsAndRow)
{
    const QString fresh = newUuidV4();
    const QString kept = newUuidV4();
    const QString old = newUuidV4();
    const QString edge = SessionPaths::ensureProjectDir(kCleanupUser, "garden") + "/" + kept + ".jsonl";
    file("default-sandbox", fresh + ".jsonl", 0);
    // The newest acknowledgement in this test. backendNow is left invalid, so this entry alone
    // puts the cutoff at 30 days before kNow.
    ack(fresh, 0);
    file("garden", kept + ".jsonl", 30 * kDay);
    ack(kept, 30 * kDay);
    const QString oldPath = file("garden", old + ".jsonl", 30 * kDay + 1);
    ack(old, 30 * kDay + 1);
    // Counted once in whichever order the folder is listed: seen first, it is skipped because its
    // transcript exists; seen later, it has already gone with the transcript.
    file("garden", old + ".jsonl.deleted", 40 * kDay);
    // One second old, so its own age would keep it; it goes only because its transcript does.
    file("garden", old + ".stats.json", 1);
    row(kept);
    row(old);
    // What each conversation keeps beside its transcript: an agent's transcript, a tool result,
    // a file's backup.
    const auto besides = [](const QString& id) {
        // toolResultsDir only builds a path, so the folder is made below, whereas sidechainFile
        // creates its folder itself.
        const QString tools = SessionPaths::toolResultsDir(kCleanupUser, "garden", id);
        const QString backups = fileHistoryBackupDir(FileToolsSandbox::userRootPath(kCleanupUser), id);
        EXPECT_TRUE(QDir().mkpath(tools));
        EXPECT_TRUE(QDir().mkpath(backups));
        const QStringList files{SessionPaths::sidechainFile(kCleanupUser, "garden", id, "agent-1"), tools + "/r1.txt", backups + "/0a1b@v1"};
        for (const QString& path : files) {
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        }
        return files;
    };
    const QStringList keptBesides = besides(kept);
    const QStringList oldBesides = besides(old);

    const SessionCleanupResult r = run();
    // One transcript and one tombstone. The stats file and the folders beside the transcript are
    // removed without being counted.
    EXPECT_EQ(r, (SessionCleanupResult{1, 1, 0}));
    EXPECT_EQ(r.toString(), "SessionCleanupResult(jsonl=1 tomb=1 err=0)");
    EXPECT_TRUE(QFileInfo::exists(edge));
    EXPECT_FALSE(QFileInfo::exists(oldPath));
    EXPECT_FALSE(QFileInfo::exists(oldPath + ".deleted"));
    EXPECT_FALSE(QFileInfo::exists(SessionPaths::statsFile(kCleanupUser, "garden", old)));
    EXPECT_TRUE(runTask(cache->getById(kept)));
    // The row goes through retainOnly, which is given the ids of the transcripts the sweep kept:
    // fresh and kept.
    EXPECT_FALSE(runTask(cache->getById(old)));
    for (const QString& path : keptBesides)
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    // Looks at the parent folder, so a folder emptied but left behind would fail the test too.
    for (const QString& path : oldBesides)
        EXPECT_FALSE(QFileInfo::exists(QFileInfo(path).path())) << path.toStdString();
}

// A tombstone beside a living transcript is held back at 90 days, while one without a transcript
// goes at 31.
TEST_F(SessionCleanupTest, AKeptTranscriptKeepsItsTombstoneWhateverItsAge)
{
    const QString id = newUuidV4();
    file("default-sandbox", id + ".jsonl", kDay);
    ack(id, kDay);
    const QString tombstone = file("default-sandbox", id + ".jsonl.deleted", 90 * kDay);
    const QString stray = newUuidV4();
    const QString strayTombstone = file("default-sandbox", stray + ".jsonl.deleted", 31 * kDay);
    // Stats files go by their own age even when the transcript stays: 31 days is past the limit,
    // and the one-day-old file below is not.
    const QString stats = file("default-sandbox", id + ".stats.json", 31 * kDay);
    const QString recentStats = file("default-sandbox", stray + ".stats.json", kDay);
    // A row with no file behind it would be dropped by retainOnly, so its survival shows that the
    // rows were not pruned.
    row("not-on-disk");

    EXPECT_EQ(run(), (SessionCleanupResult{0, 1, 0}));
    EXPECT_TRUE(QFileInfo::exists(tombstone));
    EXPECT_FALSE(QFileInfo::exists(strayTombstone));
    EXPECT_FALSE(QFileInfo::exists(stats));
    EXPECT_TRUE(QFileInfo::exists(recentStats));
    // No transcript went, so the rows were left alone.
    EXPECT_TRUE(runTask(cache->getById("not-on-disk")));
}

TEST_F(SessionCleanupTest, SidechainsAndOtherFilesStayAndNoProjectsMeansNothing)
{
    // No project has been created by the test yet, so there is no transcript to find and every
    // count stays zero.
    EXPECT_EQ(run(), (SessionCleanupResult{}));
    const QString id = newUuidV4();
    // This lies in a folder below sessions, and the sweep lists only the files directly in
    // sessions, so its age is never looked at.
    const QString sidechain = SessionPaths::sidechainFile(kCleanupUser, "default-sandbox", id, "agent-1");
    QFile f(sidechain);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // setFileTime works only on an open file.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.setFileTime(kNow.addSecs(-100 * kDay), QFileDevice::FileModificationTime);
    f.close();
    // Its name ends in none of the suffixes the sweep handles, so 100 days of age do not matter.
    const QString notes = file("default-sandbox", "notes.txt", 100 * kDay);
    EXPECT_EQ(run(), (SessionCleanupResult{}));
    EXPECT_TRUE(QFileInfo::exists(sidechain));
    EXPECT_TRUE(QFileInfo::exists(notes));
}

// A transcript goes only once the backend holds it whole, its acknowledgement is old by the
// backend's own clock and nothing was written to it here since: a device clock set ahead,
// another device's row dated ahead, a file left with an old time, a change still waiting to go
// out, a turn written after the acknowledgement, or no sync at all never delete a conversation.
TEST_F(SessionCleanupTest, OnlyWhatTheBackendHoldsAgesOutAndByItsClock)
{
    const struct {
        const char* name;
        qint64 clockAheadDays;
        qint64 newestAckAheadDays;
        qint64 fileAgeDays;
        // No value means the record has no entry for the conversation, unlike 0, which means
        // acknowledged at kNow.
        std::optional<qint64> ackAgeDays;
        bool pending;
        bool deleted;
    } cases[] = {
        {"the device clock 31 days ahead", 31, 0, 0, 0, false, false},
        {"another device's row dated 60 days ahead", 0, 60, 0, 0, false, false},
        {"a row dated ahead, this file untouched but acknowledged today", 0, 60, 40, 0, false, false},
        {"an old file never acknowledged", 0, 0, 100, std::nullopt, false, false},
        {"acknowledged long ago with a change waiting", 0, 0, 100, 40, true, false},
        {"a turn written here since an old acknowledgement", 0, 0, 0, 40, false, false},
        {"acknowledged long ago and untouched since", 0, 0, 40, 40, false, true},
    };
    // With the device clock 31 days ahead, the file cutoff is kNow plus one day, so even a new
    // file looks old and only the recent acknowledgement keeps it. With a row 60 days ahead, an
    // unbounded cutoff would be kNow plus 30 days; backendNow brings it back to kNow minus 30.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from earlier cases are still on disk, but clearing the record leaves them
        // unacknowledged, so they cannot add to this case's count.
        acks = {};
        acks.backendNow = kNow;
        clock.set(kNow.addSecs(c.clockAheadDays * kDay));
        const QString anchor = newUuidV4();
        file("default-sandbox", anchor + ".jsonl", 0);
        // A negative age dates the entry ahead of kNow. With 0 days the anchor is acknowledged at
        // kNow and serves as the newest time the others are measured against.
        ack(anchor, -c.newestAckAheadDays * kDay);
        const QString id = newUuidV4();
        const QString path = file("garden", id + ".jsonl", c.fileAgeDays * kDay);
        if (c.ackAgeDays)
            ack(id, *c.ackAgeDays * kDay);
        if (c.pending)
            acks.pending.insert(id);
        EXPECT_EQ(run().transcriptsDeleted, c.deleted ? 1 : 0);
        EXPECT_EQ(QFileInfo::exists(path), !c.deleted);
        // The anchor is never before the cutoff, since that lies 30 days behind the newest time,
        // so it must outlive every case.
        EXPECT_TRUE(QFileInfo::exists(SessionPaths::ensureProjectDir(kCleanupUser, "default-sandbox") + "/" + anchor + ".jsonl"));
    }
    // No record to read (signed out of the sync): nothing ages out.
    const QString old = newUuidV4();
    const QString oldPath = file("garden", old + ".jsonl", 100 * kDay);
    clock.set(kNow);
    // An empty function makes run skip the listing and sweep with no expired ids, so the
    // transcript stays although its file is 100 days old.
    EXPECT_EQ(runTask(SessionCleanup(kCleanupUser, cache, {}, clock).run()).transcriptsDeleted, 0);
    EXPECT_TRUE(QFileInfo::exists(oldPath));
}
