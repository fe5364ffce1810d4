/*
 * Runs the evidence store against a real journal in a temporary folder and checks what ends up on
 * disk, in the queue and in the journal's event file. The fixture sets up journal, clock and
 * store; a test then records documents, flushes the store and compares evidence files, omission
 * counts and announced statuses. The members known and folder steer the store's directory
 * provider, so a test can hold back or move the folder while the store is alive. Reading
 * announcements flushes the journal, which is separate from flushing the store.
 */
#include "services/diagnostics/diagnostic_evidence_store.h"

#include "services/diagnostics/diagnostic_evidence_snapshot.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/time.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

constexpr qint64 MiB = 1048576;
constexpr const char* opId = "5a6f2c1e-0b7d-4c3a-9e8f-112233445566";

// The store is handed raw pointers to the clock and the journal, so the member order matters:
// members are destroyed in reverse, and store, declared last, goes before the objects it uses.
class EvidenceStoreTest : public ::testing::Test {
protected:
    EvidenceStoreTest() : clock(QDateTime::currentDateTimeUtc())
    {
        DiagnosticJournal::Options options;
        options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
        options.nativeCrashFolder = QString();
        // An hour in milliseconds, far longer than a test runs, so the tests rely on the explicit
        // journal flush in announcements() and not on timing.
        options.flushDelayMs = 3600000;
        journal = std::make_unique<DiagnosticJournal>(options);
        runTask(journal->initialize());
        folder = journal->folder();
        makeStore();
    }

    // A further call starts over with an empty queue and no omission counts, while the journal and
    // its event file carry on. The provider reads known and folder when it is called, so changing
    // them later affects the store already built.
    void makeStore()
    {
        store.reset();
        store = std::make_unique<DiagnosticEvidenceStore>(
            [this]() -> std::optional<QString> { return known ? std::optional<QString>(folder) : std::nullopt; },
            journal->runId(), &clock, journal.get());
    }

    void record(Json payload, Json metadata = Json::object(), const QString& op = QString::fromLatin1(opId))
    {
        store->record(QStringLiteral("request"), std::move(metadata), op, std::move(payload), QStringLiteral("s-1"));
    }

    void flush() { runTask(store->flush()); }

    QStringList evidenceFiles() const
    {
        QStringList out;
        for (const QString& name : QDir(folder).entryList(QDir::Files, QDir::Name))
            if (DiagnosticEvidenceStore::isEvidenceFileName(name))
                out << name;
        return out;
    }

    // The store's announcements, in the order the journal got them.
    std::vector<Json> announcements(const char* event = "diagnostics.evidence.record")
    {
        // Lines still held by the journal would be missing from the file, so it is flushed before
        // reading. Only the run's first event file, number 000000, is read; if it cannot be opened
        // the result is empty.
        runTask(journal->flush());
        std::vector<Json> out;
        QFile f(QDir(folder).filePath(QStringLiteral("events_%1_000000.jsonl").arg(journal->runId())));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // The file ends in a newline, so the split yields an empty last piece that must not reach
        // the parser.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            Json e = parseJson(line);
            if (e["event"] == event)
                out.push_back(std::move(e));
        }
        return out;
    }

    std::vector<std::string> statuses()
    {
        std::vector<std::string> out;
        for (const Json& e : announcements())
            out.push_back(e["fields"]["status"].get<std::string>());
        return out;
    }

    // A reason that has not occurred is absent from the counts and reads as 0.
    qint64 count(const char* reason) const { return store->omissionCounts().value(reason, qint64(0)); }

    // Resizing gives a file its length without writing content. The time is set last, because
    // changing the size would renew it. A failed assertion leaves this function but not the
    // calling test.
    static void touch(const QString& path, qint64 size, const QDateTime& modified)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    // Builds a name that isEvidenceFileName accepts: the number is padded to twelve digits, so 4
    // gives an id ending in 000000000004.
    QString fakeName(int i) const
    {
        return QStringLiteral("evidence_%1_%2.json").arg(journal->runId(), QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QLatin1Char('0')));
    }

    QTemporaryDir root;
    ManualClock clock;
    std::unique_ptr<DiagnosticJournal> journal;
    QString folder;
    bool known = true;
    std::unique_ptr<DiagnosticEvidenceStore> store;
};

// Returns the keys in iteration order, which lets the tests pin the order of the written fields as
// well as their presence.
std::vector<std::string> evidenceKeysOf(const Json& map)
{
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// A payload whose document encodes to exactly `bytes`: three-byte characters fill it within the
// character budget, ASCII pads the rest.
Json payloadOfEncodedSize(qint64 envelope, qint64 bytes)
{
    // The envelope is the document's size without the text itself. With 10 bytes of room, three
    // wide characters take 9 and one 'a' fills the last.
    const qint64 room = bytes - envelope;
    const qint64 wide = room / 3;
    std::string text;
    text.reserve(size_t(room));
    for (qint64 i = 0; i < wide; ++i)
        text += "\xE4\xB8\xAD";
    text.append(size_t(room - wide * 3), 'a');
    return Json::array({text});
}

} // namespace

// Flushing without a folder must complete and keep the queue. Once the folder is known, the next
// flush writes the same three documents.
TEST_F(EvidenceStoreTest, QueuedBeforeTheFolderIsKnownThenWrittenInRecordingOrder)
{
    known = false;
    for (int i = 0; i < 3; ++i)
        record(Json{{"n", i}}, Json{{"attempt_id", i}, {"tool", "bash"}, {"not_announced", "x"}, {"user_id", "u"}});
    flush();
    EXPECT_EQ(store->queuedFiles(), 3);
    EXPECT_TRUE(evidenceFiles().isEmpty());

    known = true;
    flush();
    EXPECT_EQ(store->queuedFiles(), 0);
    ASSERT_EQ(evidenceFiles().size(), 3);

    const std::vector<Json> events = announcements();
    // Three "queued" events come first, from the recording, then three "persisted" ones from the
    // second flush; event i therefore pairs with event 3 + i.
    ASSERT_EQ(events.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        const Json& queued = events[size_t(i)]["fields"];
        const Json& persisted = events[size_t(3 + i)]["fields"];
        EXPECT_EQ(queued["status"], "queued");
        EXPECT_EQ(persisted["status"], "persisted");
        EXPECT_EQ(queued["evidence_id"], persisted["evidence_id"]) << "written in the order recorded";
        EXPECT_EQ(events[size_t(i)]["operation_id"], opId);
    }
    // Of the four metadata fields, the announcement carries user_id and tool; attempt_id and
    // not_announced stay out of the journal.
    EXPECT_EQ(evidenceKeysOf(events[0]["fields"]),
              (std::vector<std::string>{"evidence_id", "evidence_path", "kind", "status", "session_id", "user_id", "tool"}));

    const QString path = events[3]["fields"]["evidence_path"].get<std::string>().c_str();
    // The announced path has nine characters in front of the file name; mid(9) leaves the bare
    // name to open in the folder.
    QFile f(QDir(folder).filePath(path.mid(9)));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains('\n'));
    const Json doc = parseJson(bytes);
    EXPECT_EQ(evidenceKeysOf(doc), (std::vector<std::string>{"schema", "evidence_id", "kind", "run_id", "operation_id", "utc",
                                                     "session_id", "metadata", "payload", "omissions"}));
    EXPECT_EQ(doc["payload"], Json({{"n", 0}}));
    EXPECT_EQ(doc["omissions"], Json::array());
    EXPECT_EQ(doc["run_id"], journal->runId().toStdString());
    EXPECT_TRUE(QString::fromStdString(doc["utc"].get<std::string>()).endsWith(u'Z'));
}

TEST_F(EvidenceStoreTest, FileSizeAndQueueLimits)
{
    known = false;
    record(Json::array({"a"}));
    // This small document is prepared within record(), so its size can be read without a flush.
    // Its text is one byte long, and subtracting that byte leaves the size of everything around
    // the text.
    const qint64 envelope = store->queuedBytes() - 1;
    // A new store drops the probe document, which would otherwise take up queue space in the
    // checks below.
    makeStore();

    record(payloadOfEncodedSize(envelope, DiagnosticEvidenceStore::maxFileBytes));
    record(payloadOfEncodedSize(envelope, DiagnosticEvidenceStore::maxFileBytes + 1));
    // Waits for the large payloads to be prepared. As the folder is unknown, nothing is written
    // and the accepted document stays queued.
    runTask(store->flush());
    EXPECT_EQ(store->queuedFiles(), 1) << "exactly 8 MiB is taken";
    EXPECT_EQ(store->queuedBytes(), DiagnosticEvidenceStore::maxFileBytes);
    EXPECT_EQ(count("file_size_limit"), 1);

    // The queue already holds exactly 8388608 bytes, so even this tiny document no longer fits.
    record(Json{{"small", 1}});
    EXPECT_EQ(count("queue_limit"), 1) << "the queued bytes would pass 8 MiB";

    makeStore();
    // Here the number of files is the limit: 32 documents are queued and the 33rd is refused,
    // although their bytes are few.
    for (int i = 0; i < 33; ++i)
        record(Json{{"n", i}});
    EXPECT_EQ(store->queuedFiles(), 32);
    EXPECT_EQ(count("queue_limit"), 1);

    const std::vector<std::string> s = statuses();
    // The stores share one journal, so this covers the whole test: one document over the file
    // size, one over the queued bytes and one over the queued files.
    EXPECT_EQ(std::count(s.begin(), s.end(), "omitted"), 3);
    EXPECT_EQ(std::count(s.begin(), s.end(), "persisted"), 0);
    EXPECT_TRUE(evidenceFiles().isEmpty()) << "refused documents leave no file";
    EXPECT_EQ(announcements("diagnostics.evidence_omission").size(), 3u);
}

TEST_F(EvidenceStoreTest, ALinkInPlaceOfTheFolderIsNeverWrittenThrough)
{
    QTemporaryDir elsewhere;
    const QString link = QDir(root.path()).filePath(QStringLiteral("linked"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), link));
    // The provider hands out the link from the next call on; the store itself need not be rebuilt.
    folder = link;
    record(Json{{"n", 1}});
    flush();
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(store->queuedFiles(), 1) << "the queue waits";
    // The test pins that the omission is counted, not how often the folder is checked during a
    // flush.
    EXPECT_GE(count("directory_symlink"), 1);
}

TEST_F(EvidenceStoreTest, PruningByTemporariesAndAge)
{
    // Ages are taken from the clock the store was given, so the one-second difference between the
    // two files below does not depend on how long the test takes.
    const QDateTime now = clock.nowUtc();
    const QDir dir(folder);
    touch(dir.filePath(fakeName(1) + ".tmp"), 10, now);
    touch(dir.filePath(QStringLiteral("other.json.tmp")), 10, now);
    touch(dir.filePath(fakeName(2)), 10, now.addSecs(-7 * 86400));
    touch(dir.filePath(fakeName(3)), 10, now.addSecs(-7 * 86400 - 1));
    record(Json{{"n", 1}});
    flush();
    const QStringList files = evidenceFiles();
    EXPECT_FALSE(QFile::exists(dir.filePath(fakeName(1) + ".tmp")));
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("other.json.tmp")))) << "not of the store's form";
    EXPECT_TRUE(files.contains(fakeName(2))) << "exactly 7 days old stays";
    EXPECT_FALSE(files.contains(fakeName(3)));
    // The two are the file exactly 604800 seconds old and the document just recorded; the one a
    // second older is gone.
    EXPECT_EQ(files.size(), 2);
    EXPECT_EQ(count("abandoned_temporary"), 1);
    EXPECT_EQ(count("retention_pruned"), 1);
}

TEST_F(EvidenceStoreTest, PruningMakesRoomForTheNextFileOldestFirst)
{
    const QDateTime now = clock.nowUtc();
    const QDir dir(folder);
    // 31.5 MiB on disk; the next document is 1 MiB.
    touch(dir.filePath(fakeName(4)), qint64(10.5 * MiB), now.addSecs(-300));
    touch(dir.filePath(fakeName(5)), qint64(10.5 * MiB), now.addSecs(-200));
    touch(dir.filePath(fakeName(6)), qint64(10.5 * MiB), now.addSecs(-100));
    // With this document the folder would hold a little over 32.5 MiB. Removing the oldest file
    // leaves 21 MiB, and about 22 MiB after the write, so one removal is enough.
    record(Json::array({std::string(size_t(MiB), 'x')}));
    flush();
    const QStringList files = evidenceFiles();
    EXPECT_FALSE(files.contains(fakeName(4)));
    EXPECT_TRUE(files.contains(fakeName(5)));
    EXPECT_TRUE(files.contains(fakeName(6)));
    EXPECT_EQ(files.size(), 3);
    EXPECT_EQ(count("capacity_pruned"), 1);
    qint64 total = 0;
    for (const QString& f : files)
        total += QFileInfo(dir.filePath(f)).size();
    EXPECT_LE(total, DiagnosticEvidenceStore::maxTotalBytes);
}

TEST_F(EvidenceStoreTest, AFailedWriteKeepsTheDocumentForTheNextFlush)
{
    known = false;
    record(Json{{"n", 1}});
    // The path is announced when the document is queued, which tells the test the final file name
    // before the file exists.
    const std::string path = announcements().front()["fields"]["evidence_path"].get<std::string>();
    const QString blocker = QDir(folder).filePath(QString::fromStdString(path).mid(9));
    // A folder that is not empty now occupies the target name, so the finished file cannot be put
    // in its place.
    ASSERT_TRUE(QDir().mkpath(QDir(blocker).filePath(QStringLiteral("inside"))));

    known = true;
    flush();
    EXPECT_EQ(store->queuedFiles(), 1);
    EXPECT_EQ(count("write_failed"), 1);
    EXPECT_FALSE(QFile::exists(blocker + QStringLiteral(".tmp")));

    ASSERT_TRUE(QDir(blocker).removeRecursively());
    flush();
    EXPECT_EQ(store->queuedFiles(), 0);
    // The failure is announced between the two other states, and the second flush writes the
    // document without it being recorded again.
    EXPECT_EQ(statuses(), (std::vector<std::string>{"queued", "write_failed", "persisted"}));
    EXPECT_TRUE(QFileInfo(blocker).isFile());
}

TEST_F(EvidenceStoreTest, OperationFieldsGiveSessionAndUser)
{
    const DiagnosticOperation op =
        journal->startOperation(QStringLiteral("llm.stream"), Json{{"session_id", "sess-9"}, {"user_id", "u-1"}, {"client", "c"}});
    // No session is passed, so the operation's start field supplies "sess-9". The start field's
    // user_id wins over the metadata's, while attempt_id is added beside the copied start fields.
    store->recordFor(QStringLiteral("request"), op, Json{{"user_id", "ignored"}, {"attempt_id", 2}}, Json{{"m", 1}}, std::nullopt);
    flush();
    QFile f(QDir(folder).filePath(evidenceFiles().first()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json doc = parseJson(f.readAll());
    EXPECT_EQ(doc["session_id"], "sess-9");
    EXPECT_EQ(doc["operation_id"], op.id().toStdString());
    EXPECT_EQ(doc["metadata"]["user_id"], "u-1");
    EXPECT_EQ(doc["metadata"]["client"], "c");
    EXPECT_EQ(doc["metadata"]["attempt_id"], 2);
}

TEST_F(EvidenceStoreTest, LargeBodiesArePreparedOffTheEventLoopAndKeepTheirOrder)
{
    Json big = Json::object();
    // Gives 2000 texts of 518 characters, about a million in total and far above the 16384 at
    // which preparation moves to a worker.
    for (int i = 0; i < 2000; ++i)
        big["m" + std::to_string(i)] = std::string(500, char('a' + i % 26)) + " password=hunter22";
    record(std::move(big));
    record(Json{{"small", true}});
    // runTask fails a test whose awaited work blocks the loop; the large one runs on a worker.
    flush();
    const std::vector<Json> events = announcements();
    ASSERT_EQ(events.size(), 4u);
    // The small document needs far less work, yet it is announced and written second, because
    // recording order decides and not which preparation ends first.
    EXPECT_EQ(events[0]["fields"]["evidence_id"], events[2]["fields"]["evidence_id"]);
    EXPECT_EQ(events[1]["fields"]["evidence_id"], events[3]["fields"]["evidence_id"]);
    QFile f(QDir(folder).filePath(QString::fromStdString(events[2]["fields"]["evidence_path"].get<std::string>()).mid(9)));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains("hunter22"));
    EXPECT_TRUE(bytes.contains("password=[REDACTED]"));
}

TEST_F(EvidenceStoreTest, SnapshotTakesOnlyTheAccountsEvidenceOfTheWindow)
{
    // One document of the account, one without a user and one of another user, all in session s-1,
    // so the snapshots below differ by account and verification alone.
    record(Json{{"n", 1}}, Json{{"user_id", "u1"}});
    record(Json{{"n", 2}}, Json::object());
    record(Json{{"n", 3}}, Json{{"user_id", "u2"}});
    flush();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto reasons = [](const DiagnosticEvidenceSnapshot& s) {
        QStringList out;
        for (const Json& o : s.omissions)
            out << QString::fromStdString(o["reason"].get<std::string>());
        return out;
    };
    const DiagnosticEvidenceSnapshot plain =
        runTask(store->snapshot(now.addDays(-7), {QStringLiteral("s-1")}, now.addSecs(5), QStringLiteral("u1"), {}));
    // With no verified session, the document without a user is left out and reported, as is the
    // one of u2.
    EXPECT_EQ(plain.entries.size(), 1u);
    EXPECT_TRUE(reasons(plain).contains(QStringLiteral("user_attribution_missing")));
    EXPECT_TRUE(reasons(plain).contains(QStringLiteral("other_user_evidence_excluded")));
    EXPECT_EQ(plain.manifest()["complete"], false);

    const DiagnosticEvidenceSnapshot verified = runTask(
        store->snapshot(now.addDays(-7), {QStringLiteral("s-1")}, now.addSecs(5), QStringLiteral("u1"), {QStringLiteral("s-1")}));
    ASSERT_EQ(verified.entries.size(), 2u);
    int attributed = 0;
    // Adds one for each entry marked as attributed through its session. The document of u1 names
    // its user itself, so just the one without a user carries the mark.
    for (const Json& e : verified.entries)
        attributed += e["metadata"].value("user_attribution", std::string()) == "verified_transcript_session";
    EXPECT_EQ(attributed, 1);
    EXPECT_EQ(verified.files.size(), 2u);

    const DiagnosticEvidenceSnapshot otherSession =
        runTask(store->snapshot(now.addDays(-7), {QStringLiteral("s-9")}, now.addSecs(5), QStringLiteral("u1"), {}));
    EXPECT_TRUE(otherSession.entries.empty());
    // An empty user id yields no entries at all, not even the document without a user, and the
    // reason is reported.
    const DiagnosticEvidenceSnapshot noUser =
        runTask(store->snapshot(now.addDays(-7), {QStringLiteral("s-1")}, now.addSecs(5), QString(), {}));
    EXPECT_TRUE(noUser.entries.empty());
    EXPECT_TRUE(reasons(noUser).contains(QStringLiteral("user_scope_unavailable")));
}
