/*
 * Exercises task ids, the registry's life cycle, stopping by type and the preparation of output
 * paths. Tasks are plain TaskStateBase objects driven straight through the registry, with manual
 * timers where the eviction wait matters. Killers and the diagnostic journal belong to the process
 * and not to one test. Within one process, the test that expects no killer for localWorkflow
 * therefore has to run before the one that registers it.
 */
#include "tasks/task_registry.h"

#include "platform/standard_folders.h"
#include "services/diagnostics/diagnostic_journal.h"
#include "services/diagnostics/diagnostics.h"
#include "utils/json.h"

#include "tasks/stop_task.h"
#include "tasks/task_output.h"
#include "tests/support/async_test.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

// The status is set after construction because a new state starts as pending. Running is the
// default, since stopTask refuses anything else. The task has no output file.
std::shared_ptr<TaskStateBase> makeTask(TaskType type, TaskStatus status = TaskStatus::running)
{
    auto t = std::make_shared<TaskStateBase>(QStringLiteral("job"), generateTaskId(type), QString(), std::nullopt, type);
    t->status = status;
    return t;
}

TEST(TaskIds, CarryTheKindsPrefixAndEightCharactersOfTheAlphabet)
{
    const QRegularExpression dream(QStringLiteral("^d[0-9a-z]{8}$"));
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString id = generateTaskId(TaskType::dream);
        EXPECT_TRUE(dream.match(id).hasMatch()) << qPrintable(id);
        seen.insert(id);
    }
    // Eight characters give 36^8, about 2.8 million million ids, so a repeat among 200 points to a
    // broken generator and not to chance.
    EXPECT_EQ(seen.size(), 200);
    EXPECT_TRUE(generateTaskId(TaskType::localWorkflow).startsWith(u'w'));
}

TEST(TaskRegistry, RegistersOnceAndTagsTheConversation)
{
    TaskRegistry registry(QStringLiteral("conv-1"));
    auto first = makeTask(TaskType::localBash, TaskStatus::pending);
    registry.registerTask(first);
    EXPECT_EQ(first->sessionId, QStringLiteral("conv-1"));
    EXPECT_TRUE(registry.hasRunningTask()) << "a pending task counts as running";

    // A different object under the same id, so the pointer comparison at the end shows that the
    // first one was kept.
    auto twin = makeTask(TaskType::localBash);
    twin->id = first->id;
    try {
        registry.registerTask(twin);
        ADD_FAILURE() << "a second registration must throw";
    } catch (const StateError& e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), QStringLiteral("Task already registered: ") + first->id);
    }
    EXPECT_EQ(registry.get(first->id), first);
}

TEST(TaskRegistry, AFinishedTaskLeavesFiveSecondsAfterItsLastTerminalUpdate)
{
    // Declared before the registry, so it is still there when the registry's destructor deletes
    // its timers.
    ManualTimers timers;
    TaskRegistry registry;
    auto task = makeTask(TaskType::localAgent);
    registry.registerTask(task);
    registry.updateTaskState<TaskStateBase>(task->id, [](TaskStateBase& t) { t.status = TaskStatus::completed; });
    EXPECT_FALSE(registry.hasRunningTask());

    // Setting `notified` 2 s later restarts the wait.
    timers.advanceMs(2000);
    ASSERT_TRUE(registry.get(task->id));
    registry.updateTaskState<TaskStateBase>(task->id, [](TaskStateBase& t) { t.notified = true; });
    // Now 2000 + 4999 = 6999 ms after completion. The first wait would have ended at 5000 ms, so
    // the task is still here only because the second update restarted it.
    timers.advanceMs(TaskRegistry::kEvictionDelayMs - 1);
    ASSERT_TRUE(registry.get(task->id)) << "still addressable within 5 s of the update";
    timers.advanceMs(1);
    EXPECT_FALSE(registry.get(task->id));
}

TEST(TaskRegistry, IgnoresUpdatesOfOtherClassesAndEverythingAfterDisposal)
{
    // The stored object is a plain TaskStateBase, so the cast to this derived class gives null and
    // the update is skipped.
    struct Other : TaskStateBase {
        using TaskStateBase::TaskStateBase;
    };
    TaskRegistry registry;
    auto task = makeTask(TaskType::localBash);
    registry.registerTask(task);
    bool called = false;
    registry.updateTaskState<Other>(task->id, [&](Other&) { called = true; });
    registry.updateTaskState<TaskStateBase>(QStringLiteral("b-missing"), [&](TaskStateBase&) { called = true; });
    EXPECT_FALSE(called);

    // The registry lets go of the task, but the test's own pointer keeps it alive for the calls
    // below.
    registry.dispose();
    EXPECT_TRUE(registry.snapshot().isEmpty());
    EXPECT_EQ(registry.get(task->id), nullptr);
    // Dropped without an exception, unlike a repeated id in a live registry.
    registry.registerTask(makeTask(TaskType::localBash));
    registry.updateTaskState<TaskStateBase>(task->id, [&](TaskStateBase&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(registry.snapshot().isEmpty());
}

// Every task's run is one "task.runtime" operation: its end names the terminal status, or
// "disposed" for a task still open when its conversation goes.
TEST(TaskRegistry, EachRunIsRecordedUntilItsEnd)
{
    QTemporaryDir root;
    // Redirected before initialize(), so the standard folders already point into root when it
    // runs.
    StandardFolders::redirectForTests(root.path());
    runTask(Diagnostics::initialize());
    ensureRemoteAgentKillerRegistered();
    TaskRegistry registry(QStringLiteral("conv-diag"));
    // One task ends through its killer; the other stays open until dispose closes its operation.
    auto killed = makeTask(TaskType::remoteAgent);
    auto pending = makeTask(TaskType::localAgent, TaskStatus::pending);
    registry.registerTask(killed);
    registry.registerTask(pending);
    // Changes no status, so it must not end the operation: the outcome expected for this task is
    // still a single "disposed".
    registry.updateTaskState<TaskStateBase>(pending->id, [](TaskStateBase&) {});
    runTask(stopTask(killed->id, &registry));
    registry.dispose();
    EXPECT_EQ(pending->status, TaskStatus::pending);
    // Events have to be written out before the file is read.
    runTask(Diagnostics::journal().flush());

    QFile f(QDir(Diagnostics::journal().folder())
                .filePath(QStringLiteral("events_%1_000000.jsonl").arg(Diagnostics::journal().runId())));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QHash<QString, QStringList> outcomes;
    // Lines that do not parse, such as the empty piece after the last newline, are skipped along
    // with other events.
    for (const QByteArray& line : f.readAll().split('\n')) {
        const auto e = tryParseJson(line);
        if (!e || !e->is_object() || (*e)["event"] != "task.runtime.end")
            continue;
        // The process journal also holds the runs of other tests.
        const Json& fields = (*e)["fields"];
        const QString taskId = QString::fromStdString(fields.value("task_id", ""));
        if (taskId != killed->id && taskId != pending->id)
            continue;
        outcomes[taskId] << QString::fromStdString(fields.value("outcome", ""));
        EXPECT_EQ(fields.value("session_id", ""), "conv-diag");
    }
    // The lists gather each end event of a task, so a second one would fail the comparison as
    // well.
    EXPECT_EQ(outcomes.value(killed->id), QStringList{QStringLiteral("killed")});
    EXPECT_EQ(outcomes.value(pending->id), QStringList{QStringLiteral("disposed")});
    StandardFolders::redirectForTests(QString());
}

TEST(StopTask, ReportsWhyATaskCannotBeStopped)
{
    TaskRegistry registry;
    // The status is checked before the killer is looked up, so this gives notRunning whether or
    // not localBash has a killer in this process.
    auto pending = makeTask(TaskType::localBash, TaskStatus::pending);
    // Running, so it passes the status check and fails at the killer lookup.
    auto workflow = makeTask(TaskType::localWorkflow);
    registry.registerTask(pending);
    registry.registerTask(workflow);
    struct Case {
        QString id;
        StopTaskErrorCode code;
        QString message;
    } cases[] = {
        {QStringLiteral("b-none"), StopTaskErrorCode::notFound, QStringLiteral("Task not found: b-none")},
        {pending->id, StopTaskErrorCode::notRunning, QStringLiteral("Task %1 is not running (status=pending)").arg(pending->id)},
        {workflow->id, StopTaskErrorCode::unsupportedType, QStringLiteral("No killer registered for task type local_workflow")},
    };
    for (const Case& c : cases) {
        const auto error = test::failureOf<StopTaskError>(stopTask(c.id, &registry));
        ASSERT_TRUE(error) << qPrintable(c.id);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(error->message, c.message);
        // what() puts the code's name before the text, while message holds the text alone.
        EXPECT_EQ(QString::fromUtf8(error->what()),
                  QStringLiteral("StopTaskError(") + StopTaskError::codeName(c.code) + QStringLiteral("): ") + c.message);
    }
}

TEST(StopTask, ReservedKindsAreMarkedKilledOrLeftAlone)
{
    // The diagnostics test may have registered this one already; a repeated call changes nothing.
    ensureRemoteAgentKillerRegistered();
    ensureInProcessTeammateKillerRegistered();
    ensureMonitorMcpKillerRegistered();
    ensureLocalWorkflowKillerRegistered();
    TaskRegistry registry;
    for (TaskType type : {TaskType::remoteAgent, TaskType::inProcessTeammate, TaskType::monitorMcp}) {
        auto task = makeTask(type);
        registry.registerTask(task);
        runTask(stopTask(task->id, &registry));
        EXPECT_EQ(task->status, TaskStatus::killed) << qPrintable(taskTypeWireName(type));
        EXPECT_TRUE(task->endTime.has_value());
    }
    auto workflow = makeTask(TaskType::localWorkflow);
    registry.registerTask(workflow);
    // Returns without throwing although the task is not stopped; the status below shows it.
    runTask(stopTask(workflow->id, &registry));
    EXPECT_EQ(workflow->status, TaskStatus::running);
}

TEST(TaskOutput, TheOutputPathBecomesALinkOrAnEmptyFile)
{
    QTemporaryDir dir;
    const QString target = QDir(dir.path()).filePath(QStringLiteral("transcript.jsonl"));
    const QString link = QDir(dir.path()).filePath(QStringLiteral("a123.out"));
    {
        // The inner scope closes the file before it is replaced.
        QFile stale(link);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("old output");
    }
    // The stale file makes the first attempt fail, so this takes the path of removing and linking
    // again. The target is never created, which a symbolic link allows.
    initTaskOutputAsSymlink(link, target);
    EXPECT_EQ(QFileInfo(link).symLinkTarget(), target);

    // A link the system refuses (an empty target): an empty regular file stands in.
    const QString refused = QDir(dir.path()).filePath(QStringLiteral("b1.out"));
    initTaskOutputAsSymlink(refused, QString());
    EXPECT_TRUE(QFileInfo(refused).isFile());
    EXPECT_FALSE(QFileInfo(refused).isSymLink());
    EXPECT_EQ(QFileInfo(refused).size(), 0);
}

} // namespace
} // namespace tallisk
