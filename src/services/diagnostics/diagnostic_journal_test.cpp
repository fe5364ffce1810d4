/*
 * Drives the journal through its public calls, then reads back what it left on disk: segments of
 * JSON lines and the run state file. The fixture gives each test a temporary folder and a clock of
 * its own; by default the flush delay is too long to fire, so writes come from initialize, flush,
 * close or an event that flushes at once. Nothing reaches the disk before initialize. Tasks are
 * run to their end with runTask, and waitUntil polls where the journal writes by itself.
 */
#include "services/diagnostics/diagnostic_journal.h"

#include "services/diagnostics/diagnostic_redaction.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/async/timeout.h"
#include "utils/time.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

// gtest finds PrintTo through the namespace of its argument, so it has to sit where QString does.
// The macros open that namespace if Qt was built with one and expand to nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// The path helpers dereference journal, so a test has to create it, through make() or by itself,
// before calling them.
class JournalTest : public ::testing::Test {
protected:
    // Starts at the present because files the journal writes get their modification times from the
    // system, and the two have to agree when ages are compared.
    JournalTest() : clock(QDateTime::currentDateTimeUtc()) {}

    // The default delay is one hour, longer than a test runs, so an ordinary event stays queued
    // until something else causes a write. A second call replaces the journal and leaves earlier
    // references dangling.
    DiagnosticJournal& make(int flushDelayMs = 3600000)
    {
        DiagnosticJournal::Options options;
        options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
        options.nativeCrashFolder = QDir(root.path()).filePath(QStringLiteral("native"));
        options.clock = &clock;
        options.flushDelayMs = flushDelayMs;
        journal = std::make_unique<DiagnosticJournal>(options);
        return *journal;
    }

    QString path(const QString& name) const { return QDir(journal->folder()).filePath(name); }
    // Spells out the file name instead of asking the storage class, so a change of naming shows up
    // as a failing test. Index 7 gives a name ending in 000007.jsonl.
    QString segment(int index) const
    {
        return path(QStringLiteral("events_%1_%2.jsonl").arg(journal->runId()).arg(index, 6, 10, QLatin1Char('0')));
    }

    // A segment that cannot be opened gives an empty list, not a failure, so polling may begin
    // before the file exists.
    std::vector<Json> events(int index) const
    {
        std::vector<Json> out;
        QFile f(segment(index));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        // Each line ends in a newline, so the split leaves an empty last piece, which is no JSON
        // and is skipped.
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (!line.isEmpty())
                out.push_back(parseJson(line));
        }
        return out;
    }

    std::vector<std::string> names(int index) const
    {
        std::vector<std::string> out;
        for (const Json& e : events(index))
            out.push_back(e["event"].get<std::string>());
        return out;
    }

    // Returns null JSON while no run state has been written; tests use that to tell "not yet" from
    // any content.
    Json runState() const
    {
        QFile f(path(QStringLiteral("run_%1.json").arg(journal->runId())));
        return f.open(QIODevice::ReadOnly) ? parseJson(f.readAll()) : Json();
    }

    // Returns void because gtest's ASSERT macros need it. A failed ASSERT leaves only this helper;
    // the test itself goes on.
    static void touch(const QString& file, const QDateTime& modified, qint64 size = 10)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.resize(size);
        // The time is set last and while the file is still open: resizing afterwards would move
        // it, and Qt refuses to set it on a closed file.
        ASSERT_TRUE(f.setFileTime(modified, QFileDevice::FileModificationTime));
    }

    // The order matters: members are destroyed from last to first, so the journal goes before the
    // clock it points to and before the folder it writes in is removed.
    QTemporaryDir root;
    ManualClock clock;
    std::unique_ptr<DiagnosticJournal> journal;
};

// Has the shape of a run id, so files named with it pass for those of another run and not for
// unknown files.
const QString otherRun = QStringLiteral("0123abcd-0000-4000-8000-00000000abcd");

} // namespace

TEST_F(JournalTest, EventsBeforeInitializeWaitInABoundedQueue)
{
    auto& j = make();
    for (int i = 0; i < 513; ++i)
        j.record(QStringLiteral("early.event"), Json{{"i", i}});
    // Early events live in memory only; not even the folder is made before initialize.
    EXPECT_FALSE(QFileInfo::exists(j.folder()));
    EXPECT_EQ(j.health()["dropped_events"], 1);
    EXPECT_EQ(j.health()["pending_events"], 512);
    runTask(j.initialize());

    // run.start itself enters the full queue and pushes out one more.
    const auto lines = events(0);
    // The queue holds 512 events and drops from the front. The 513th record pushes out sequence 1,
    // then run.start takes sequence 514 and pushes out sequence 2, so the file begins at 3 and
    // ends at 514.
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_EQ(lines.front()["sequence"], 3);
    EXPECT_EQ(lines.back()["event"], "run.start");
    EXPECT_EQ(lines.back()["fields"]["count"], 512);
    EXPECT_EQ(j.health()["dropped_events"], 2);

    const Json state = runState();
    // The status assumes the worst from the first write on. Only a successful close replaces it,
    // so a run that dies leaves exactly this text behind.
    EXPECT_EQ(state["status"], "running_or_unexpected_exit");
    EXPECT_EQ(state["sequence"], 514);
    EXPECT_EQ(state["environment"]["platform"], "linux");
    EXPECT_EQ(state["health"]["storage_ready"], true);
}

TEST_F(JournalTest, EventLineShapeAndOperationIds)
{
    auto& j = make();
    runTask(j.initialize());
    const QString uuid = QStringLiteral("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    const QString fingerprint = j.redaction().fingerprint(QStringLiteral("x"));
    // "abc" is neither a UUID nor a fingerprint, so its fingerprint is written in its place. The
    // other two ids below already have such a form and go out unchanged, the UUID even keeping its
    // capitals.
    j.record(QStringLiteral("op.start"), Json{{"api_key", "k"}}, nullptr, {}, QStringLiteral("abc"));
    j.record(QStringLiteral("op.end"), Json::object(), nullptr, {}, uuid);
    j.record(QStringLiteral("op.end"), Json::object(), nullptr, {}, fingerprint);
    runTask(j.flush());

    const auto lines = events(0);
    // run.start takes index 0, which puts the three recorded events at 1 to 3.
    ASSERT_EQ(lines.size(), 4u);
    const Json& first = lines[1];
    // Keys are collected in iteration order and compared as a vector, so the check fixes their
    // order as well as their presence.
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it)
        keys.push_back(it.key());
    // "account" is null on a line of nobody's time, which tells it from a line of an earlier version.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "run_id", "sequence", "utc", "elapsed_ms", "event", "account",
                                              "operation_id", "fields"}));
    EXPECT_TRUE(first["account"].is_null());
    EXPECT_EQ(first["operation_id"], j.redaction().fingerprint(QStringLiteral("abc")).toStdString());
    // A value as plain as "k" shows that the field's name alone is enough to have it redacted.
    EXPECT_EQ(first["fields"]["api_key"], "[REDACTED]");
    EXPECT_EQ(first["utc"], isoUtc(clock.nowUtc()).toStdString());
    EXPECT_EQ(lines[2]["operation_id"], uuid.toStdString());
    EXPECT_EQ(lines[3]["operation_id"], fingerprint.toStdString());
}

TEST_F(JournalTest, WhatFlushesAtOnceAndWhatWaits)
{
    auto& j = make();
    runTask(j.initialize());
    // Both names contain "end" or "start", but not as their whole last part, so neither may cause
    // a write.
    j.record(QStringLiteral("calendar.endgame"), Json::object());
    j.record(QStringLiteral("task.started"), Json::object());
    // Gives a mistaken immediate flush time to show; checked straight after recording, a count of
    // 2 would prove little.
    runTask(sleepFor(50));
    EXPECT_EQ(j.health()["pending_events"], 2);

    j.record(QStringLiteral("task.end"), Json::object());
    // Both conditions are needed: events leave the queue when a batch is taken, which can be
    // before their lines are in the file. The two waiting events go out with task.end, in the
    // order recorded.
    ASSERT_TRUE(waitUntil([&] { return j.health()["pending_events"] == 0 && names(0).size() == 4; }));
    EXPECT_EQ(names(0), (std::vector<std::string>{"run.start", "calendar.endgame", "task.started", "task.end"}));

    // This event carries an exception and reaches the file with no flush call and no .start or
    // .end in its name.
    j.record(QStringLiteral("plain.failure"), Json::object(), std::make_exception_ptr(std::runtime_error("x")));
    ASSERT_TRUE(waitUntil([&] { return names(0).size() == 5; }));
    EXPECT_EQ(events(0).back()["error"]["category"], "exception");
}

TEST_F(JournalTest, FlushTimerAndHeartbeatWriteOrdinaryEvents)
{
    DiagnosticJournal::Options options;
    options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
    options.clock = &clock;
    // Both intervals are short here because nothing below calls flush; the timers alone have to
    // bring the event to disk.
    options.flushDelayMs = 10;
    options.heartbeatMs = 30;
    journal = std::make_unique<DiagnosticJournal>(options);
    runTask(journal->initialize());
    journal->record(QStringLiteral("ordinary.event"), Json::object());
    ASSERT_TRUE(waitUntil([&] {
        const auto n = names(0);
        // The ordinary event has to appear exactly once, however many writes follow it. Heartbeats
        // repeat, so their number depends on timing and one is enough.
        return std::count(n.begin(), n.end(), "ordinary.event") == 1 && std::count(n.begin(), n.end(), "run.heartbeat") >= 1;
    }));
}

TEST_F(JournalTest, SegmentsRollOverWithoutSplittingLines)
{
    auto& j = make();
    runTask(j.initialize());
    Json big = Json::object();
    // Six strings of 16000 characters make each event a little over 96000 bytes. Twelve come to
    // more than 1152000 bytes, enough to fill the first segment and run into the second.
    for (int i = 0; i < 6; ++i)
        big["t" + std::to_string(i)] = std::string(16000, char('a' + i));
    for (int i = 0; i < 12; ++i)
        j.record(QStringLiteral("big.event"), big);
    runTask(j.flush());

    const qint64 first = QFileInfo(segment(0)).size();
    EXPECT_LE(first, DiagnosticJournal::segmentLimitBytes);
    // The first segment has to be full to within one event; more room than that would mean it
    // rolled over too early.
    EXPECT_GT(first + 96000, DiagnosticJournal::segmentLimitBytes);
    const auto a = events(0);
    const auto b = events(1);
    ASSERT_FALSE(b.empty());
    // run.start and the twelve big events make 13. Together with the unbroken sequence across the
    // two files, this shows that nothing was lost or repeated at the rollover.
    EXPECT_EQ(a.size() + b.size(), 13u);
    EXPECT_EQ(b.front()["sequence"], a.back()["sequence"].get<int>() + 1);
}

TEST_F(JournalTest, FailedAppendMovesToTheNextSegment)
{
    auto& j = make();
    // A folder where the first segment should be makes its append fail.
    ASSERT_TRUE(QDir().mkpath(QDir(root.path()).filePath(QStringLiteral("diagnostics/events_%1_000000.jsonl").arg(j.runId()))));
    // Recorded before initialize, so it shares the first, failing batch with run.start: one
    // failure, two events back in the queue.
    j.record(QStringLiteral("before.init"), Json::object());
    runTask(j.initialize());
    Json health = j.health();
    EXPECT_EQ(health["write_failures"], 1);
    EXPECT_EQ(health["last_storage_error"], "FileSystemError");
    EXPECT_EQ(health["pending_events"], 2);
    // The run state is not written after a failed append, so the file is still absent here.
    EXPECT_TRUE(runState().is_null());

    // A .start event flushes at once and so brings on the retry. The returned entries stand in
    // front of it, which is why segment 1 holds all three in the order they were recorded.
    j.record(QStringLiteral("next.start"), Json::object());
    ASSERT_TRUE(waitUntil([&] { return names(1).size() == 3; }));
    EXPECT_EQ(names(1), (std::vector<std::string>{"before.init", "run.start", "next.start"}));
    // The run state follows the lines in a step of its own, so seeing the lines does not yet mean
    // that it is there.
    ASSERT_TRUE(waitUntil([&] { return !runState().is_null(); }));
    EXPECT_EQ(runState()["health"]["write_failures"], 1);
}

TEST_F(JournalTest, CloseWritesCleanExitAndStopsRecording)
{
    auto& j = make();
    runTask(j.initialize());
    // Stays running through the close below, so the run state lists it and run.end still reports a
    // count of 1.
    const DiagnosticOperation open = j.startOperation(QStringLiteral("long.work"), Json{{"step", 1}});
    runTask(j.flush());
    Json state = runState();
    ASSERT_EQ(state["active_operations"].size(), 1u);
    const Json entry = state["active_operations"][0];
    EXPECT_EQ(entry["operation_id"], open.id().toStdString());
    EXPECT_EQ(entry["last_event"], "long.work.start");
    EXPECT_EQ(entry["fields"], Json({{"step", 1}}));
    EXPECT_FALSE(entry["start_stack"].get<std::string>().empty());

    auto closing = j.close();
    // The second close is requested before the first has been awaited; both tasks have to finish.
    auto again = j.close();
    runTask(std::move(closing));
    runTask(std::move(again));
    state = runState();
    EXPECT_EQ(state["status"], "clean_exit");
    EXPECT_EQ(names(0).back(), "run.end");
    EXPECT_EQ(events(0).back()["fields"]["count"], 1);

    // Kept to show that nothing is recorded after the close: had late.end or the operation's
    // finish been accepted, the flush would have written a higher sequence.
    const Json sequence = state["sequence"];
    j.record(QStringLiteral("late.end"), Json::object());
    open.finish();
    runTask(j.flush());
    EXPECT_EQ(names(0).back(), "run.end");
    EXPECT_EQ(j.health()["pending_events"], 0);
    EXPECT_EQ(runState()["sequence"], sequence);
}

TEST_F(JournalTest, CloseOnAFailingDiskLeavesTheLastStatus)
{
    auto& j = make();
    runTask(j.initialize());
    ASSERT_EQ(runState()["status"], "running_or_unexpected_exit");
    // Initialize has already made segment 0 as a file, which has to go before a folder can take
    // its name.
    QFile::remove(segment(0));
    // Each failed append moves on to the next index, so blocking segment 0 alone would let a retry
    // succeed in segment 1. With two failures counted, close has met the folders at 0 and 1.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(QDir().mkpath(segment(i)));
    runTask(j.close());
    // Without run.end on disk the exit does not count as clean, so the earlier status stays and
    // the event remains pending.
    EXPECT_EQ(runState()["status"], "running_or_unexpected_exit");
    EXPECT_EQ(j.health()["write_failures"], 2);
    EXPECT_EQ(j.health()["pending_events"], 1);
}

TEST_F(JournalTest, OversizedEventKeepsItsEnvelope)
{
    auto& j = make();
    runTask(j.initialize());
    Json wide = Json::object();
    // This character takes three bytes in UTF-8, so the seven strings come to 336000 bytes of
    // fields, too large for an event to keep.
    for (int i = 0; i < 7; ++i)
        wide["t" + std::to_string(i)] = QString(16000, QChar(0x4E2D)).toStdString();
    j.record(QStringLiteral("wide.end"), wide);
    runTask(j.flush());
    const Json line = events(0).back();
    EXPECT_EQ(line["event"], "wide.end");
    EXPECT_EQ(line["fields"]["truncated"], true);
    // QString counts UTF-16 units, not bytes, so the expected length is 16409 although the preview
    // takes far more bytes in the file.
    EXPECT_EQ(QString::fromStdString(line["fields"]["preview"].get<std::string>()).size(), 16384 + 25);
    // The line was written, yet the event counts as dropped because its full fields are lost.
    EXPECT_EQ(j.health()["dropped_events"], 1);
}

// Work in flight when the journal goes stops there: nothing of it reaches the journal's clock
// afterwards (the owner may destroy it with the journal), a flush awaited across the end ends
// cancelled, and operations that outlive the journal record nothing.
TEST_F(JournalTest, WorkInFlightNeverTouchesADestroyedJournal)
{
    // Counts every reading of the time, so any use of the clock after the journal's end shows as a
    // changed number. The counter is mutable because the overridden methods are const.
    struct CountingClock : ManualClock {
        using ManualClock::ManualClock;
        QDateTime nowUtc() const override
        {
            ++calls;
            return ManualClock::nowUtc();
        }
        qint64 monotonicMs() const override
        {
            ++calls;
            return ManualClock::monotonicMs();
        }
        mutable int calls = 0;
    };
    CountingClock counting(QDateTime::currentDateTimeUtc());
    DiagnosticJournal::Options options;
    options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
    options.nativeCrashFolder = QString();
    options.clock = &counting;
    options.flushDelayMs = 3600000;
    journal = std::make_unique<DiagnosticJournal>(options);
    runTask(journal->initialize());
    const DiagnosticOperation outliving = journal->startOperation(QStringLiteral("outliving.work"));
    journal->record(QStringLiteral("last.event"), Json{{"i", 1}});
    // The batch is on a worker now; the run state and pruning would follow it.
    Task<void> flushing = journal->flush();
    journal.reset();
    // Taken after the reset, so readings made while the journal was being destroyed are not held
    // against it.
    const int calls = counting.calls;

    outliving.checkpoint(QStringLiteral("late"));
    outliving.finish();
    ASSERT_TRUE(waitUntil([&] { return flushing.isDone(); }));
    // The flush being done does not rule out a late timer or continuation; this leaves time for
    // one to reach the clock before the count is compared.
    runTask(sleepFor(50));
    EXPECT_THROW(flushing.result(), CancelledError);
    EXPECT_EQ(counting.calls, calls);
    // Finishing still marks the operation itself, even with no journal left to record it.
    EXPECT_TRUE(outliving.isFinished());
}

TEST_F(JournalTest, PruningByAgeCrashPairsAndCapacity)
{
    auto& j = make();
    const QDateTime now = clock.nowUtc();
    // Eight days is past the age limit, while the files dated within the last day below are not.
    const QDateTime old = now.addDays(-8);
    const QDir dir(QDir(root.path()).filePath(QStringLiteral("diagnostics")));
    const QDir native(QDir(root.path()).filePath(QStringLiteral("native")));
    const QString seg = QStringLiteral("events_%1_%2.jsonl");

    // Age: another run's old files go; the current run's and unknown files stay.
    touch(dir.filePath(seg.arg(otherRun).arg(3, 6, 10, QLatin1Char('0'))), old);
    touch(dir.filePath(QStringLiteral("run_%1.json.tmp").arg(otherRun)), old);
    touch(dir.filePath(seg.arg(j.runId()).arg(7, 6, 10, QLatin1Char('0'))), old);
    touch(dir.filePath(QStringLiteral("notes.txt")), old, 30 * 1024 * 1024);
    // Crash pairs: an old side file takes its young dump along.
    touch(native.filePath(QStringLiteral("native_crash_20240101T000000Z_1.json")), old);
    touch(native.filePath(QStringLiteral("native_crash_20240101T000000Z_1.dmp")), now.addDays(-1));
    // Seven recent dumps with side files: the two oldest pairs go by capacity.
    for (int i = 0; i < 7; ++i) {
        const QString base = QStringLiteral("native_crash_20240102T00000%1Z_9").arg(i);
        // Times rise by one second with i, so pairs 0 and 1 are the oldest and 2 to 6 remain.
        touch(native.filePath(base + QStringLiteral(".dmp")), now.addSecs(-3600 + i));
        touch(native.filePath(base + QStringLiteral(".json")), now.addSecs(-3600 + i));
    }

    runTask(j.initialize());
    runTask(j.flush());

    QStringList left = dir.entryList(QDir::Files, QDir::Name) + native.entryList(QDir::Files, QDir::Name);
    // The run's own fresh segment and state file are always there and are taken out, so that only
    // the planted files are compared.
    left.removeAll(QStringLiteral("events_%1_000000.jsonl").arg(j.runId()));
    left.removeAll(QStringLiteral("run_%1.json").arg(j.runId()));
    QStringList expected = {seg.arg(j.runId()).arg(7, 6, 10, QLatin1Char('0')), QStringLiteral("notes.txt")};
    for (int i = 2; i < 7; ++i) {
        expected << QStringLiteral("native_crash_20240102T00000%1Z_9.dmp").arg(i)
                 << QStringLiteral("native_crash_20240102T00000%1Z_9.json").arg(i);
    }
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    const Json health = j.health();
    // Two files of the other run, two of the old crash pair and four from the surplus pairs make
    // 8. Only the last four went for capacity; the others went by age.
    EXPECT_EQ(health["pruned_files"], 2 + 2 + 4);
    EXPECT_EQ(health["capacity_pruned_files"], 4);
}

TEST_F(JournalTest, PruningByTotalSizeSparesTheCurrentFiles)
{
    auto& j = make();
    const QDateTime now = clock.nowUtc();
    const QDir dir(QDir(root.path()).filePath(QStringLiteral("diagnostics")));
    const QString seg = QStringLiteral("events_%1_%2.jsonl");
    const qint64 mib = 1024 * 1024;
    // The current segment and state file are the oldest here and still stay.
    touch(dir.filePath(seg.arg(j.runId()).arg(0, 6, 10, QLatin1Char('0'))), now.addSecs(-900), 12 * mib);
    touch(dir.filePath(QStringLiteral("run_%1.json").arg(j.runId())), now.addSecs(-900), 1);
    // Older than the other run's segments, the dump would go first if size pruning simply took the
    // oldest file; that it stays shows that segments are chosen without it.
    touch(dir.filePath(QStringLiteral("native_crash_20240102T000000Z_9.dmp")), now.addSecs(-800), 30 * mib);
    // With the current segment these make 12 + 3 * 4 = 24 MiB. Indexes 0 and 1 are the oldest that
    // may go, which leaves index 2 and 16 MiB of segments.
    for (int i = 0; i < 3; ++i)
        touch(dir.filePath(seg.arg(otherRun).arg(i, 6, 10, QLatin1Char('0'))), now.addSecs(-600 + i), 4 * mib);

    runTask(j.initialize());
    runTask(j.flush());
    // The run id is random, so the two runs' segments come in either name order.
    QStringList left = dir.entryList(QDir::Files, QDir::Name);
    QStringList expected{seg.arg(otherRun).arg(2, 6, 10, QLatin1Char('0')), seg.arg(j.runId()).arg(0, 6, 10, QLatin1Char('0')),
                         QStringLiteral("native_crash_20240102T000000Z_9.dmp"), QStringLiteral("run_%1.json").arg(j.runId())};
    left.sort();
    expected.sort();
    EXPECT_EQ(left, expected);
    EXPECT_EQ(j.health()["capacity_pruned_files"], 2);
}

// Two accounts on one machine: an export carries what was recorded while its own account was
// signed in and what belongs to nobody (start-up, signed out), never the other account's, from
// the files or from what is still in memory. Lines of an earlier version, which carry no account,
// are the account's signed in last; a crash dump is nobody's to give when another account's lines
// share the window, and a run state when they share the run.
TEST_F(JournalTest, AnExportCarriesNoEventOfAnotherAccount)
{
    auto& j = make();
    const QString utc = clock.nowUtc().addSecs(-60).toString(Qt::ISODateWithMs);
    // Shaped like a current line but with no account key at all, where a current line would carry
    // a null.
    const QString earlier = QStringLiteral(R"({"schema":1,"run_id":"%1","sequence":1,"utc":"%2","elapsed_ms":1,"event":"old.earlier_version","fields":{}})")
                                .arg(otherRun, utc);
    const QString dump = QStringLiteral("native_crash_20240102T000000Z_9.dmp");
    touch(QDir(root.path()).filePath(QStringLiteral("native/") + dump), clock.nowUtc());
    runTask(j.initialize());
    // Written after initialize because the folder does not exist before it.
    QFile old(path(QStringLiteral("events_%1_000000.jsonl").arg(otherRun)));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(earlier.toUtf8() + '\n');
    old.close();
    j.record(QStringLiteral("app.device_line"));
    j.setAccount(QStringLiteral("account-a"));
    j.record(QStringLiteral("chat.a_on_disk"));
    // Puts account-a's line on disk. No flush is asked for after this, so the export has to sort
    // out queued events as well as those in files.
    runTask(j.flush());
    j.setAccount(std::nullopt);
    j.record(QStringLiteral("auth.signed_out_line"));
    j.setAccount(QStringLiteral("account-b"));
    j.record(QStringLiteral("chat.b_in_memory"));

    const QString runState = QStringLiteral("run_%1.json").arg(j.runId());
    // Each row names the exporting account, the events its logs must hold and those they must not;
    // nullopt stands for an export while signed out.
    const struct {
        std::optional<QString> account;
        std::vector<const char*> in;
        std::vector<const char*> out;
    } cases[] = {
        {QStringLiteral("account-a"), {"app.device_line", "chat.a_on_disk", "auth.signed_out_line", "old.earlier_version"}, {"chat.b_in_memory"}},
        {QStringLiteral("account-b"), {"app.device_line", "chat.b_in_memory"}, {"chat.a_on_disk", "old.earlier_version"}},
        {std::nullopt, {"app.device_line", "auth.signed_out_line"}, {"chat.a_on_disk", "chat.b_in_memory", "old.earlier_version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account.value_or(QStringLiteral("(none)")).toStdString());
        // The last argument is the account that lines without an account key fall to. It is
        // account-a in every row, so only the first row expects old.earlier_version.
        const DiagnosticArchiveMap archive = runTask(j.snapshot(true, c.account, QStringLiteral("account-a")));
        // Log entries are joined and searched as raw bytes, so a foreign event is found whichever
        // file it slipped into.
        QByteArray logs;
        for (const auto& [name, bytes] : archive.entries())
            if (name.startsWith(QLatin1String("logs/")))
                logs += bytes;
        const QString omissions = toJsonText(parseJson(archive.value(QStringLiteral("manifest.json")))["omissions"]);
        // In each row some other account has lines near the dump's time, so the dump is withheld
        // from all three and the manifest has to name it with the reason.
        EXPECT_TRUE(omissions.contains(dump + QStringLiteral(":another_account"))) << omissions.toStdString();
        // account-a's line belongs to the same run, so account-b gets no run state: it must be
        // missing from the archive and listed as omitted.
        if (c.account == QStringLiteral("account-b")) {
            EXPECT_FALSE(archive.contains(QStringLiteral("logs/") + runState));
            EXPECT_TRUE(omissions.contains(runState + QStringLiteral(":another_account"))) << omissions.toStdString();
        }
        for (const char* event : c.in)
            EXPECT_TRUE(logs.contains(event)) << event;
        for (const char* event : c.out)
            EXPECT_FALSE(logs.contains(event)) << event;
    }
}
