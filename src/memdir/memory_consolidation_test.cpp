/*
 * Checks the consolidator against a fake lock and real transcript files in temporary folders, then
 * the prompt text, then the real gateway against the local backend. The fixture's options() wires
 * each callback to record into fixture members, and the tests replace single callbacks to fail,
 * stop or overrun. Consolidators are often built anew within a test: the throttles belong to the
 * process and the memory folder, so they carry over from one to the next.
 */
#include "memdir/memory_consolidation.h"

#include "utils/async/completer.h"
#include "utils/async/timeout.h"
#include "utils/error.h"

#include "tests/support/async_test.h"
#include "tests/support/sync_devices.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;

namespace {

// The backend lock as the consolidator sees it, with what was asked of it.
struct FakeGateway final : ConsolidationGateway {
    // Serves both as the answer to the read and as the prior time of the lock. Finishing does not
    // change it, so a gate found closed after a run was closed by the consolidator's own memory.
    std::optional<QDateTime> last;
    bool grant = true;
    bool failRead = false;
    int reads = 0;
    int acquires = 0;
    int finishes = 0;
    // Keeps the prior time of each call, none included, so a test can check both how often the
    // lock was handed back and with what.
    QList<std::optional<QDateTime>> rollbacks;

    Task<std::optional<QDateTime>> readLastConsolidatedAt() override
    {
        ++reads;
        // Thrown inside a coroutine, so the error comes out where the consolidator awaits the
        // read.
        if (failRead)
            throw Error(ErrorKind::network, QStringLiteral("offline"));
        co_return last;
    }
    Task<ConsolidationLock> tryAcquireLock(QString, int, int) override
    {
        ++acquires;
        co_return ConsolidationLock{grant, last};
    }
    Task<void> completeSuccess(QString) override
    {
        ++finishes;
        co_return;
    }
    Task<void> rollbackLock(QString, std::optional<QDateTime> prior) override
    {
        rollbacks << prior;
        co_return;
    }
};

class ConsolidationTest : public ::testing::Test {
protected:
    // Cleared before and after each test, because the throttle maps outlive the fixture and a gate
    // left closed would make a later attempt skip.
    ConsolidationTest() { MemoryConsolidator::resetThrottlesForTests(); }
    ~ConsolidationTest() override { MemoryConsolidator::resetThrottlesForTests(); }

    // Writes one transcript and returns its id. The default content is not empty because the
    // listing ignores files of size 0.
    QString touch(const QString& id, const QByteArray& bytes = "{}\n", std::optional<QDateTime> mtime = std::nullopt)
    {
        QFile f(QDir(transcripts.path()).filePath(id + ".jsonl"));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // Flushed before the time is set: buffered bytes written out on closing would move the
        // modification time to the present again.
        f.flush();
        if (mtime)
            f.setFileTime(*mtime, QFileDevice::FileModificationTime);
        return id;
    }
    static QString uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

    // A working set of options with the default gates of 24 hours and 5 sessions. The callbacks
    // capture the fixture, which therefore has to outlive the consolidator built from them.
    MemoryConsolidator::Options options()
    {
        MemoryConsolidator::Options o;
        o.gateway = gateway;
        o.deviceKey = "app-device";
        o.memoryDir = memory.path();
        o.transcriptsDir = transcripts.path();
        o.currentConversationId = current;
        // Counts the call, then runs the real listing, so the tests cover its file filters too.
        o.conversationLister = [this](QDateTime since) -> Task<QStringList> {
            ++listings;
            co_return co_await listSessionsTouchedSince(transcripts.path(), since);
        };
        o.digestBuilder = [](QStringList ids, QDateTime) -> Task<QString> { co_return "<conversation_history>" + ids.join(",") + "</conversation_history>"; };
        // The empty middle part is there to show that it leaves no gap in the system prompt.
        o.prefixBuilder = []() -> Task<QStringList> { co_return QStringList{"persona", "", "memory rules"}; };
        // Stands in for an agent that does one turn and succeeds; the progress call shows whether
        // the turn hook was connected.
        o.runner = [this](MemoryAgentRun run) -> Task<void> {
            runs << run;
            if (run.onProgress)
                run.onProgress("merged two notes", 2, {memory.filePath("tone.md")});
            co_return;
        };
        // Keeps the token and the rollback as a task panel would, so a test can stop the run from
        // outside.
        o.taskHooks.start = [this](int n, std::optional<qint64>, TurnCancelToken token, std::function<Task<void>()> rollback) {
            started << n;
            taskToken = token;
            taskRollback = rollback;
            return QStringLiteral("dream-1");
        };
        o.taskHooks.complete = [this](const QString& id) { completed << id; };
        o.taskHooks.fail = [this](const QString& id, const QString&) { failed << id; };
        o.taskHooks.addTurn = [this](const QString&, const QString& text, int, const QStringList&) { turns << text; };
        o.logEvent = [this](const QString& name, const Json& fields) { events << std::pair{name, fields}; };
        return o;
    }
    QStringList eventNames() const
    {
        QStringList out;
        for (const auto& e : events)
            out << e.first;
        return out;
    }
    // Exactly the default minimum, plus the current conversation as a sixth file that must not be
    // counted.
    void fiveSessions()
    {
        for (int i = 0; i < 5; ++i)
            touch(uuid());
        touch(current);
    }

    QTemporaryDir memory;
    QTemporaryDir transcripts;
    // A valid session id like the others, so nothing but the explicit removal keeps it out of the
    // count.
    const QString current = QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    QList<MemoryAgentRun> runs;
    QList<int> started;
    QStringList completed, failed, turns;
    QList<std::pair<QString, Json>> events;
    int listings = 0;
    std::optional<TurnCancelToken> taskToken;
    std::function<Task<void>()> taskRollback;
};

TEST_F(ConsolidationTest, TheFirstConsolidationRunsTheAgentWithItsDigestAndFinishesTheLock)
{
    fiveSessions();
    MemoryConsolidator c(options());
    // The empty prompt makes the consolidator build its own from the prefix parts.
    EXPECT_EQ(runTask(c.maybeConsolidate(QString())), ConsolidationResult::completed);
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].systemPrompt, "persona\n\nmemory rules");
    EXPECT_TRUE(runs[0].userPrompt.startsWith("# Dream: Memory Consolidation"));
    EXPECT_TRUE(runs[0].userPrompt.contains("Sessions since last consolidation (5):"));
    EXPECT_FALSE(runs[0].userPrompt.contains(current)) << "the current conversation is never counted";
    EXPECT_TRUE(runs[0].userPrompt.contains("## Conversation digest\n\n<conversation_history>"));
    EXPECT_EQ(runs[0].maxTurns, MemoryConsolidator::kDefaultMaxTurns) << "a run always has a turn limit";
    EXPECT_EQ(started, QList<int>{5});
    EXPECT_EQ(turns, QStringList{"merged two notes"});
    EXPECT_EQ(completed, QStringList{"dream-1"});
    EXPECT_EQ(gateway->finishes, 1);
    EXPECT_TRUE(gateway->rollbacks.isEmpty());
    EXPECT_EQ(eventNames(), (QStringList{"d_consolidate_fired", "d_consolidate_completed"}));
    // The fake has no last time, which the event reports as -1.
    EXPECT_EQ(events[0].second["hours_since"], -1);
    EXPECT_EQ(events[0].second["sessions_since"], 5);
    // The time gate is now closed without asking the backend again.
    EXPECT_EQ(runTask(c.maybeConsolidate(QString())), ConsolidationResult::skippedTimeGate);
    // The second attempt stopped at the gate that was closed when the first one fired, so the
    // count stays at one.
    EXPECT_EQ(gateway->reads, 1);
}

TEST_F(ConsolidationTest, GatesSkipBeforeTheLockIsTaken)
{
    fiveSessions();
    {
        MemoryConsolidator::Options o = options();
        o.enabled = false;
        EXPECT_EQ(runTask(MemoryConsolidator(o).maybeConsolidate(QString())), ConsolidationResult::skippedFlagOff);
    }
    // 23 hours with the default 24: closed, and the next hour needs no backend read.
    gateway->last = QDateTime::currentDateTimeUtc().addSecs(-23 * 3600);
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedTimeGate);
    // A new consolidator with the same memory folder finds the gate closed by the previous one.
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedTimeGate);
    EXPECT_EQ(gateway->reads, 1);
    EXPECT_EQ(gateway->acquires, 0);

    // A read failure counts as locked.
    MemoryConsolidator::resetThrottlesForTests();
    // Needs the reset above: the gate closed for the remaining hour would otherwise return before
    // the read could fail.
    gateway->failRead = true;
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedLocked);
    EXPECT_EQ(events.last().second["reason"], "gate_read_error");
    gateway->failRead = false;

    // The lock refused.
    gateway->last = QDateTime::currentDateTimeUtc().addSecs(-25 * 3600);
    gateway->grant = false;
    // At 25 hours the time gate is open, and the failed read before it noted no scan, so this
    // attempt really gets as far as the lock.
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedLocked);
    EXPECT_TRUE(runs.isEmpty());
}

// Eight files lie in the folder, but only four count: the current conversation, the empty file,
// the wrong name and the old file each drop out for a reason of their own.
TEST_F(ConsolidationTest, TooFewConversationsSkipAndThrottleTheNextScan)
{
    const QDateTime last = QDateTime::currentDateTimeUtc().addSecs(-48 * 3600);
    gateway->last = last;
    for (int i = 0; i < 4; ++i)
        touch(uuid());
    touch(current);
    touch(uuid(), "");                                  // empty
    touch("notes-not-a-conversation");                  // not a conversation id
    touch(uuid(), "{}\n", last.addSecs(-3600));         // before the last consolidation
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedVolumeGate);
    ASSERT_EQ(eventNames(), QStringList{"d_consolidate_skipped"});
    EXPECT_EQ(events[0].second, (Json{{"reason", "session_gate"}, {"sessions_since", 4}, {"min_sessions", 5}}));
    // A fifth conversation would now satisfy the volume gate, so the skip that follows can come
    // only from the scan throttle.
    touch(uuid());
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedThrottle);
    EXPECT_EQ(listings, 1) << "the throttled attempt lists nothing";
}

TEST_F(ConsolidationTest, AFailedRunRollsBackAndWaitsAnHour)
{
    fiveSessions();
    gateway->last = QDateTime::currentDateTimeUtc().addSecs(-30 * 3600);
    MemoryConsolidator::Options o = options();
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // error arrives through the awaited task.
    o.runner = [](MemoryAgentRun) -> Task<void> {
        throw Error(ErrorKind::network, QStringLiteral("model gone"), QStringLiteral("model_gone"));
        co_return;
    };
    EXPECT_EQ(runTask(MemoryConsolidator(o).maybeConsolidate(QString())), ConsolidationResult::failed);
    ASSERT_EQ(gateway->rollbacks.size(), 1);
    // The lock goes back with the time it had before the run, 30 hours ago, and not with the
    // present.
    EXPECT_EQ(gateway->rollbacks[0], gateway->last);
    EXPECT_EQ(failed, QStringList{"dream-1"});
    EXPECT_EQ(events.last().first, "d_consolidate_failed");
    // The error's own code is logged, not its type name or its message.
    EXPECT_EQ(events.last().second, (Json{{"error_type", "model_gone"}}));
    EXPECT_EQ(gateway->finishes, 0);
    // The working options do not help: the rollback reopened the time gate, but the retry delay is
    // checked before it.
    EXPECT_EQ(runTask(MemoryConsolidator(options()).maybeConsolidate(QString())), ConsolidationResult::skippedThrottle);
}

TEST_F(ConsolidationTest, StoppingTheTaskAbortsAndRollsBackOnce)
{
    fiveSessions();
    MemoryConsolidator::Options o = options();
    // A configured limit replaces the default of 30.
    o.maxTurns = 7;
    // The start hook runs before the agent, so taskRollback is already set here. Cancelling the
    // run's copy of the token also shows in the consolidator's, and the normal return then counts
    // as aborted.
    o.runner = [this](MemoryAgentRun run) -> Task<void> {
        runs << run;
        // The task panel's stop: cancel, then the rollback it was given.
        run.cancelToken->cancel();
        co_await taskRollback();
        // The second call finds the shared flag set and does not reach the gateway, hence one
        // rollback below.
        co_await taskRollback();
    };
    EXPECT_EQ(runTask(MemoryConsolidator(o).maybeConsolidate(QString())), ConsolidationResult::aborted);
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(runs[0].maxTurns, 7);
    EXPECT_EQ(gateway->rollbacks.size(), 1);
    EXPECT_EQ(gateway->finishes, 0);
    EXPECT_FALSE(eventNames().contains("d_consolidate_completed"));
    EXPECT_TRUE(completed.isEmpty());
}

TEST_F(ConsolidationTest, ARunIsStoppedBeforeItsLockExpires)
{
    fiveSessions();
    MemoryConsolidator::Options o = options();
    // The margin is a twelfth, 100 ms, so the deadline cancels the token after 1100 ms.
    o.lockLifetimeMs = 1200;
    o.runner = [](MemoryAgentRun run) -> Task<void> {
        // An agent that would go on for ever, checking its token between turns.
        while (!run.cancelToken->isCancelled())
            co_await sleepFor(20);
    };
    // The agent returns without an error once it sees the cancel. The expired flag alone makes
    // this a failure and not an abort, and so brings about the rollback.
    EXPECT_EQ(runTask(MemoryConsolidator(o).maybeConsolidate(QString()), 10000), ConsolidationResult::failed);
    EXPECT_EQ(gateway->rollbacks.size(), 1) << "the lock is handed back, not left to lapse";
    EXPECT_EQ(gateway->finishes, 0);
    EXPECT_EQ(events.last().first, "d_consolidate_failed");
}

TEST(ConsolidationPrompt, CarriesItsSectionsInOrder)
{
    const QString with = buildConsolidationPrompt("EXTRA", true, "/mem", "/tr");
    QStringList order{"# Dream: Memory Consolidation", "Memory directory: `/mem`", "Session transcripts: `/tr`", "## Machines",
                      "## Phase 1 — Orient", "## Phase 2 — Gather recent signal", "conversation digest", "## Phase 3 — Consolidate",
                      "## Phase 4 — Prune", "\nEXTRA"};
    // Each search starts where the previous part was found. A part that is missing or comes too
    // early gives -1 and fails the check, while the maximum keeps the old position for the
    // remaining parts.
    qsizetype at = 0;
    for (const QString& part : order) {
        const qsizetype next = with.indexOf(part, at);
        EXPECT_GE(next, at) << part.toStdString();
        at = std::max(at, next);
    }
    EXPECT_TRUE(with.contains("grep -rn \"<narrow term>\" /tr/ --include=\"*.jsonl\" | tail -50"));
    // Without a digest the prompt must not send the agent to a section that is not there.
    EXPECT_FALSE(buildConsolidationPrompt("", false, "/mem", "/tr").contains("conversation digest"));
}

// The lock's procedures on the local backend: one device of a user at a time.
TEST(ConsolidationBackendLock, OneDeviceHoldsItUntilItFinishesOrRollsBack)
{
    // Two devices of one user and one of another: the lock must be shared between the first two
    // and separate for the third.
    test::SyncDevices devices;
    test::SyncDevice& a = devices.device("dreamer@example.test");
    test::SyncDevice& b = devices.device("dreamer@example.test");
    test::SyncDevice& other = devices.device("someone-else@example.test");
    BackendConsolidationGateway ga(a.client.get()), gb(b.client.get()), go(other.client.get());

    EXPECT_EQ(runTask(ga.readLastConsolidatedAt()), std::nullopt);
    const ConsolidationLock first = runTask(ga.tryAcquireLock("app-a", 24, 60));
    EXPECT_TRUE(first.acquired);
    EXPECT_EQ(first.prior, std::nullopt);
    EXPECT_FALSE(runTask(gb.tryAcquireLock("app-b", 24, 60)).acquired) << "held by the other device";
    EXPECT_TRUE(runTask(go.tryAcquireLock("app-x", 24, 60)).acquired) << "another user's lock is their own";

    // A rollback hands the lock back with the old time; the finish records a new one.
    runTask(ga.rollbackLock("app-a", std::nullopt));
    EXPECT_TRUE(runTask(gb.tryAcquireLock("app-b", 24, 60)).acquired);
    // The first device no longer holds the lock, so its finish must not record a time; the read
    // after it still finds none.
    runTask(ga.completeSuccess("app-a"));
    EXPECT_EQ(runTask(gb.readLastConsolidatedAt()), std::nullopt) << "only the holder finishes";
    runTask(gb.completeSuccess("app-b"));
    const std::optional<QDateTime> done = runTask(ga.readLastConsolidatedAt());
    ASSERT_TRUE(done);
    EXPECT_LT(std::abs(done->secsTo(QDateTime::currentDateTimeUtc())), 60);
    // The lock itself is free again after the finish, but the time just recorded is far less than
    // 24 hours old.
    const ConsolidationLock soon = runTask(ga.tryAcquireLock("app-a", 24, 60));
    EXPECT_FALSE(soon.acquired) << "the time gate holds on the backend too";
}

} // namespace
