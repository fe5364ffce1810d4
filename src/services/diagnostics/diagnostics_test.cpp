/*
 * Exercises operations, context and the process-wide journal by recording events and reading back
 * the files they leave on disk. The fixture gives each test a private journal in a temporary
 * folder, and its events() flushes before it parses the segment. Context is shared state of
 * Diagnostics, not of a journal, so withContext also shapes what the private journal records. The
 * last test goes through the static entry points instead and therefore redirects the app-data root
 * first.
 */
#include "services/diagnostics/diagnostics.h"

#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "utils/async/timeout.h"

#include "tests/support/async_test.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

class FacadeTest : public ::testing::Test {
protected:
    FacadeTest()
    {
        DiagnosticJournal::Options options;
        options.folder = QDir(root.path()).filePath(QStringLiteral("diagnostics"));
        options.nativeCrashFolder = QString();
        // One hour, which keeps timed flushes out of the tests; events() decides when the lines
        // are written.
        options.flushDelayMs = 3600000;
        journal = std::make_unique<DiagnosticJournal>(options);
        runTask(journal->initialize());
    }

    // The events written so far, after a flush, without the journal's own.
    std::vector<Json> events()
    {
        runTask(journal->flush());
        std::vector<Json> out;
        // Reads segment 000000 alone, so a test that records enough to start another segment would
        // not see all its events here.
        QFile f(QDir(journal->folder()).filePath(QStringLiteral("events_%1_000000.jsonl").arg(journal->runId())));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            Json e = parseJson(line);
            // The journal adds run.* events of its own; dropping them lets the tests compare exact
            // counts and positions.
            if (!e["event"].get<std::string>().starts_with("run."))
                out.push_back(std::move(e));
        }
        return out;
    }

    // Declared before the journal so that it is destroyed after it: the folder outlives the object
    // that writes there.
    QTemporaryDir root;
    std::unique_ptr<DiagnosticJournal> journal;
};

// Returns the keys in stored order, which lets a test check the order of fields as well as their
// presence.
std::vector<std::string> journalKeysOf(const Json& map)
{
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// Records at four points that differ in context: before a suspension, in a nested scope, from a
// timer and after the suspension. The nested scope changes session_id to s2 only for the inner
// event.
Task<void> contextBody(DiagnosticJournal* journal)
{
    journal->record(QStringLiteral("outer.before"));
    Diagnostics::withContext(Json{{"session_id", "s2"}, {"turn_id", "t"}}, [journal] {
        // The event's own turn_id wins over the t from the context.
        journal->record(QStringLiteral("inner.event"), Json{{"turn_id", "own"}});
    });
    // Bound after the nested scope has closed, so the callback carries the outer session s1, not
    // s2.
    QTimer::singleShot(5, bindAsyncContext([journal] { journal->record(QStringLiteral("timer.event")); }));
    co_await sleepFor(1);
    journal->record(QStringLiteral("outer.after"));
}

} // namespace

TEST_F(FacadeTest, OperationRecordsStartProgressAndOneEnd)
{
    const DiagnosticOperation op = journal->startOperation(QStringLiteral("tool.execute"), Json{{"tool", "bash"}});
    const DiagnosticOperation copy = op;
    op.checkpoint(QStringLiteral("spawned"), Json{{"pid", 7}});
    // The outcome given among the fields loses to the argument: the end event says failure, not
    // caller.
    op.finish(QStringLiteral("failure"), Json{{"outcome", "caller"}, {"exit", 1}});
    // The copy shares the finished state, so this finish and the checkpoint below add no lines and
    // the total stays at three.
    copy.finish();
    op.checkpoint(QStringLiteral("late"));

    const auto lines = events();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "tool.execute.start");
    EXPECT_EQ(lines[0]["fields"], Json({{"tool", "bash"}}));
    EXPECT_EQ(lines[1]["event"], "tool.execute.progress");
    EXPECT_EQ(journalKeysOf(lines[1]["fields"]), (std::vector<std::string>{"tool", "pid", "stage", "duration_ms"}));
    EXPECT_EQ(lines[2]["event"], "tool.execute.end");
    // The end event starts again from the start fields: pid and stage belong to the checkpoint and
    // do not carry over.
    EXPECT_EQ(journalKeysOf(lines[2]["fields"]), (std::vector<std::string>{"tool", "outcome", "exit", "duration_ms"}));
    EXPECT_EQ(lines[2]["fields"]["outcome"], "failure");
    for (const auto& e : lines)
        EXPECT_EQ(e["operation_id"], op.id().toStdString());
    EXPECT_TRUE(op.isFinished() && copy.isFinished());
}

TEST_F(FacadeTest, ContextFollowsScopesTasksAndTimers)
{
    EXPECT_EQ(Diagnostics::context(), Json::object());
    DiagnosticJournal* j = journal.get();
    auto task = Diagnostics::withContext(Json{{"session_id", "s1"}, {"token", "t-secret"}}, [j] { return contextBody(j); });
    // Recorded while the task exists but outside withContext, so its fields must be empty; the
    // context travels with the task, not with the thread.
    journal->record(QStringLiteral("outside.event"));
    runTask(std::move(task));
    // Leaves the 5 ms timer started in contextBody time to fire before the events are read.
    runTask(sleepFor(30));

    std::map<std::string, Json> byName;
    for (const auto& e : events())
        byName[e["event"].get<std::string>()] = e["fields"];
    const Json outer = {{"session_id", "s1"}, {"token", "[REDACTED]"}};
    EXPECT_EQ(byName["outer.before"], outer);
    EXPECT_EQ(byName["outer.after"], outer);
    EXPECT_EQ(byName["timer.event"], outer);
    EXPECT_EQ(byName["inner.event"], Json({{"session_id", "s2"}, {"token", "[REDACTED]"}, {"turn_id", "own"}}));
    EXPECT_EQ(byName["outside.event"], Json::object());
    EXPECT_EQ(Diagnostics::context(), Json::object());
}

TEST_F(FacadeTest, TheOldestOfTooManyOpenOperationsLeavesTheTable)
{
    std::vector<DiagnosticOperation> ops;
    // The table holds 128 open operations, so the 129th start pushes out ops[0] and ops[1] becomes
    // the oldest one listed.
    for (int i = 0; i < 129; ++i)
        ops.push_back(journal->startOperation(QStringLiteral("work.item"), Json{{"i", i}}));
    EXPECT_EQ(journal->health()["omitted_operations"], 1);
    // Leaving the table does not end the operation: its finish still writes an end event with the
    // same id.
    ops.front().finish();
    const auto lines = events();
    EXPECT_EQ(lines.back()["event"], "work.item.end");
    EXPECT_EQ(lines.back()["operation_id"], ops.front().id().toStdString());

    QFile f(QDir(journal->folder()).filePath(QStringLiteral("run_%1.json").arg(journal->runId())));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const Json active = parseJson(f.readAll())["active_operations"];
    ASSERT_EQ(active.size(), 128u);
    EXPECT_EQ(active.front()["operation_id"], ops[1].id().toStdString());
}

TEST_F(FacadeTest, OperationsStartedWhileClosingRecordNothing)
{
    // close() has been called but is awaited only further down, so the operation starts in
    // between.
    auto closing = journal->close();
    const DiagnosticOperation op = journal->startOperation(QStringLiteral("late.work"));
    op.checkpoint(QStringLiteral("x"));
    op.finish();
    runTask(std::move(closing));
    EXPECT_TRUE(events().empty());
    // The handle is still usable and has an id of 36 characters, the length of a UUID with hyphens
    // and no braces.
    EXPECT_EQ(op.id().size(), 36);
}

// The process-wide journal: start-up opens it under the app-data root and detached errors
// reach it as events.
TEST(Diagnostics, ProcessJournalRecordsDetachedErrors)
{
    QTemporaryDir root;
    // Must come before initialize(), because the journal's folder is derived from the app-data
    // root.
    StandardFolders::redirectForTests(root.path());
    runTask(Diagnostics::initialize());
    EXPECT_EQ(Diagnostics::journal().folder(), QDir(StandardFolders::appDataRoot()).filePath(QStringLiteral("diagnostics")));

    auto failing = []() -> Task<void> {
        // The wait puts the throw after spawnDetached has returned, so no caller is left to catch
        // it.
        co_await sleepFor(1);
        throw std::runtime_error("lost");
    };
    // The label given here comes back as the context field of async.unhandled_error.
    spawnDetached(failing(), "sync.loop");
    Diagnostics::tryRecord(QStringLiteral("session.controller_persist_failed"));
    runTask(sleepFor(20));
    runTask(Diagnostics::journal().flush());

    QFile f(QDir(Diagnostics::journal().folder())
                .filePath(QStringLiteral("events_%1_000000.jsonl").arg(Diagnostics::journal().runId())));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // Matches raw text rather than parsed JSON, so the order of the envelope keys is part of the
    // check.
    EXPECT_TRUE(text.contains("\"event\":\"async.unhandled_error\",\"account\":null,\"fields\":{\"context\":\"sync.loop\"},\"error\":{\"category\":\"exception\""))
        << text.toStdString();
    EXPECT_TRUE(text.contains("session.controller_persist_failed"));
    EXPECT_EQ(Diagnostics::describeEndpoint(QStringLiteral("https://a:b@h.example/p"))["host"], "h.example");
    StandardFolders::redirectForTests(QString());
}
