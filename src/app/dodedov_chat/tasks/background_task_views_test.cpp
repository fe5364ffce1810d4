/*
 * Tests the task texts, the two task widgets and the panel's auto-clear timer. The text tests work
 * on made-up states and a temporary file. The widget tests start real bash commands through a
 * shared fixture, so they wait for conditions and don't expect a result at once. Where a view or
 * the panel relies on a delay, ManualTimers moves time forward by hand, which lets a test check
 * the moment just before and just after a timer is due.
 */
#include "app/dodedov_chat/tasks/background_task_views.h"

#include "app/dodedov_chat/tasks/task_panel_auto_clear.h"
#include "services/todo_controller.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/delay_timer.h"
#include "utils/shell/shell_provider.h"
#include "utils/tool_results/tool_result_storage.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimeZone>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace tallisk;
using tallisk::test::runTask;
using tallisk::test::waitUntil;

namespace {

// Builds a state with no process behind it. Start times are offsets from one fixed instant, since
// the sort looks at nothing but their order.
std::shared_ptr<TaskStateBase> taskAt(const QString& id, TaskStatus status, qint64 startSecs)
{
    auto t = std::make_shared<TaskStateBase>(id, id, QString(), std::nullopt, TaskType::localBash);
    t->status = status;
    t->startTime = QDateTime::fromSecsSinceEpoch(1800000000 + startSecs, Qt::UTC);
    return t;
}

} // namespace

TEST(BackgroundTaskText, DurationsLinesAndOrder)
{
    // The rows sit on the edges of the rules: 89500 leaves 29.5 seconds and rounds to 30, 119500
    // rounds up into a second minute, and 90061000 loses its last second because days hide the
    // seconds.
    const std::pair<qint64, const char*> durations[] = {
        {0, "0s"},         {999, "0s"},           {1500, "1s"},           {59999, "59s"},          {60000, "1m 0s"},
        {89500, "1m 30s"}, {119500, "2m 0s"},     {3600000, "1h 0m 0s"}, {3599500, "1h 0m 0s"}, {86400000, "1d 0h 0m"},
        {90061000, "1d 1h 1m"},
    };
    for (const auto& [ms, text] : durations)
        EXPECT_EQ(formatTaskDuration(ms), QString::fromUtf8(text)) << ms;

    QStringList lines;
    for (int i = 1; i <= 25; ++i)
        lines << QStringLiteral("line %1").arg(i);
    // The two newlines at the end add blank lines, which are dropped before counting; of 25 lines
    // the last ten are numbers 16 to 25, hence mid(15).
    EXPECT_EQ(lastOutputLines(lines.join('\n') + "\n\n"), lines.mid(15));
    EXPECT_EQ(lastOutputLines(QStringLiteral("only\n\n")), QStringList{QStringLiteral("only")});
    EXPECT_TRUE(lastOutputLines(QStringLiteral("\n\n\n")).isEmpty());
    EXPECT_EQ(lastOutputLines(QStringLiteral("a\n\nb")), (QStringList{"a", "", "b"})) << "blank lines inside are kept";

    // Killed and completed tasks form one group, so the killed one that started later comes before
    // the completed one.
    const auto order = sortBackgroundTasks({taskAt("done-old", TaskStatus::completed, 1), taskAt("run-old", TaskStatus::running, 2),
                                            taskAt("done-new", TaskStatus::killed, 5), taskAt("run-new", TaskStatus::running, 4)});
    QStringList ids;
    for (const auto& t : order)
        ids << t->id;
    EXPECT_EQ(ids, (QStringList{"run-new", "run-old", "done-new", "done-old"}));
}

TEST(BackgroundTaskText, TheOutputTailIsTheFileEndDecodedAndTheFileIsLeftAlone)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("out.txt");
    QByteArray body;
    int n = 0;
    // The text mixes characters of one, two and three bytes, so a cut at a fixed byte can fall
    // inside one of them.
    while (body.size() < 20000)
        body += QStringLiteral("résultat %1 ✓\n").arg(++n).toUtf8();
    body.truncate(20000);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(body);
    }
    const OutputTail tail = readOutputTail(path);
    EXPECT_EQ(tail.size, 20000);
    const QStringList lines = lastOutputLines(tail.text);
    // A line here takes at most 19 bytes, so the 8192 byte tail holds over 400 of them and the
    // tenth from the end is complete, whatever the cut did to the first.
    ASSERT_EQ(lines.size(), 10);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("résultat "))) << lines[0].toStdString();
    // 20000 bytes divided by 1024 is 19.53, shown as 19.5 KB.
    EXPECT_EQ(outputTailNote(int(lines.size()), tail), QStringLiteral("Showing 10 lines of 19.5 KB"));
    EXPECT_TRUE(QFileInfo::exists(path));

    // Here the tail is the whole file, so the note leaves out the size.
    EXPECT_EQ(outputTailNote(1, OutputTail{QStringLiteral("x"), 1}), QStringLiteral("Showing 1 line"));
    EXPECT_EQ(readOutputTail(dir.filePath("missing")).size, 0);
    EXPECT_TRUE(readOutputTail(QString()).text.isEmpty());
}

// Gives each widget test its own registry, work folder and bash provider. Members are destroyed in
// reverse order, so the temporary folders are still there while the registry goes.
class BackgroundTaskViewTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir work;
    TaskRegistry registry{QStringLiteral("conv-views")};
    std::shared_ptr<ShellProvider> bash = createBashShellProvider(QStringLiteral("/bin/bash"));

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        ensureLocalShellKillerRegistered();
        // Finished commands report to this sink; an empty one keeps the tests free of
        // notifications.
        setTaskNotificationSink([](const std::optional<QString>&, const QString&) {});
    }
    void TearDown() override
    {
        // A test may leave a long sleep running, so whatever still runs is stopped, and waited
        // for, before the registry goes away.
        for (const auto& t : registry.snapshot())
            if (t->status == TaskStatus::running)
                runTask(stopBackgroundTask(t->id, &registry));
        setTaskNotificationSink({});
        FileToolsSandbox::resetForTests();
    }

    // Runs the spawning coroutine to its end, so the caller gets the state of a command that has
    // been started, though not necessarily finished.
    std::shared_ptr<LocalShellTaskState> spawn(const QString& command, const QString& description = QStringLiteral("job"))
    {
        return runTask(spawnShellTask(command, work.path(), description, bash, &registry, QStringLiteral("u1")), 20000);
    }
};

TEST_F(BackgroundTaskViewTest, TheShellDetailFollowsTheOutputAndStopsTheCommand)
{
    // The command prints its 30 lines and then sleeps, which keeps it running while the view is
    // checked and gives the stop button something to stop.
    const auto task = spawn(QStringLiteral("for i in $(seq 1 30); do echo \"ligne $i ✓\"; done; sleep 30"));
    ManualTimers timers;
    ShellTaskDetailBody view(task, &registry);
    view.resize(400, 500);
    view.show();
    // Output arrives in real time but the view re-reads on its timer, so the wait has to move that
    // timer along in steps of one refresh.
    ASSERT_TRUE(test::waitUntilAdvancing(timers, ShellTaskDetailBody::kRefreshMs,
                                         [&] { return view.outputText().endsWith(QStringLiteral("ligne 30 ✓")); }, 10000))
        << view.outputText().toStdString();
    // Ten lines ending with number 30 begin with number 21.
    EXPECT_TRUE(view.outputText().startsWith(QStringLiteral("ligne 21 ✓")));
    EXPECT_EQ(view.noteText(), QStringLiteral("Showing 10 lines of ") + formatFileSize(QFileInfo(task->outputFile).size()));
    EXPECT_EQ(view.statusText(), QStringLiteral("running"));
    EXPECT_TRUE(view.stopShown());
    EXPECT_TRUE(view.refreshPending());

    QWidget* stop = nullptr;
    // The button is found by its accessible name or its text, so the test needs no accessor for
    // it.
    for (QWidget* w : view.findChildren<QWidget*>())
        if (w->accessibleName() == QStringLiteral("Stop") || w->property("text").toString() == QStringLiteral("Stop"))
            stop = w;
    ASSERT_TRUE(stop);
    QTest::mouseClick(stop, Qt::LeftButton);
    // No timer is advanced here: the new status has to arrive through the registry's change
    // signal.
    ASSERT_TRUE(waitUntil([&] { return view.statusText() == QStringLiteral("killed"); }, 10000));
    // This fires the wait that was started while the command still ran; its refresh must not start
    // another.
    timers.advanceMs(ShellTaskDetailBody::kRefreshMs);
    EXPECT_FALSE(view.refreshPending()) << "a finished command is not re-read";
    EXPECT_FALSE(view.stopShown());
    EXPECT_TRUE(QFileInfo::exists(task->outputFile)) << "the view never removes the task's output";
}

TEST_F(BackgroundTaskViewTest, AFinishedCommandShowsItsExitCodeAndAnEmptyOutput)
{
    const auto task = spawn(QStringLiteral("exit 3"));
    // The command has ended before the view exists, so the constructor's first refresh must
    // already show the final state and start no timer.
    ASSERT_TRUE(waitUntil([&] { return task->status == TaskStatus::failed; }, 10000));
    ShellTaskDetailBody view(task, &registry);
    view.show();
    EXPECT_EQ(view.statusText(), QStringLiteral("failed (exit code: 3)"));
    EXPECT_EQ(view.outputText(), QStringLiteral("No output available"));
    EXPECT_TRUE(view.noteText().isEmpty());
    EXPECT_FALSE(view.refreshPending());
    EXPECT_FALSE(view.stopShown());
}

TEST_F(BackgroundTaskViewTest, ARowElidesItsDescriptionAndItsKillButtonStopsTheTask)
{
    const QString description = QStringLiteral("Reindexe toutes les archives photographiques du serveur de sauvegarde nocturne");
    const auto task = spawn(QStringLiteral("sleep 30"), description);
    int taps = 0;
    BackgroundTaskRow row(task, &registry, false, [&] { ++taps; });
    // At 220 px the description can't fit and must end in an ellipsis, the character 0x2026; at
    // 1200 px it must appear in full.
    row.resize(220, 32);
    row.show();
    QApplication::processEvents();
    EXPECT_EQ(row.statusText(), QStringLiteral("Running"));
    EXPECT_NE(row.descriptionShown(), description);
    EXPECT_TRUE(row.descriptionShown().endsWith(QChar(0x2026)));
    row.resize(1200, 32);
    QApplication::processEvents();
    EXPECT_EQ(row.descriptionShown(), description);

    // The point lies on the icon, which starts at the row's left margin of 8 and handles no mouse
    // events, so the click passes to the row.
    QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(10, 16));
    EXPECT_EQ(taps, 1);
    ASSERT_TRUE(row.killButton());
    QTest::mouseClick(row.killButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return task->status == TaskStatus::killed; }, 10000));
    EXPECT_EQ(taps, 1) << "the kill button does not also toggle the row";

    // A second stop of a finished task does nothing visible.
    runTask(stopBackgroundTask(task->id, &registry));
    // An id the registry doesn't know must come back without an exception, like the finished task
    // above.
    runTask(stopBackgroundTask(QStringLiteral("b-unknown"), &registry));
    // An empty tap callback is allowed; the row checks it before calling.
    BackgroundTaskRow finished(task, &registry, true, {});
    EXPECT_EQ(finished.statusText(), QStringLiteral("Stopped"));
    EXPECT_FALSE(finished.killButton());
}

TEST(TaskPanelAutoClearTest, ClosesAFinishedListsViewAndKeepsItsStoredTasks)
{
    test::TempAppRoot root;
    FileToolsSandbox::warmAppDataRoot();
    auto persistence = std::make_unique<FileTodoPersistence>(QStringLiteral("u1"), QStringLiteral("conv-todos"));
    // The folder has to be read before the persistence object is moved into the controller.
    const QString folder = persistence->dir();
    TodoController todos(std::move(persistence));
    const TodoEntry a = runTask(todos.create(QStringLiteral("Écrire le rapport"), QStringLiteral("d")));
    const TodoEntry b = runTask(todos.create(QStringLiteral("Relire"), QStringLiteral("d")));
    for (const QString& id : {a.id, b.id})
        runTask(todos.update(id, Json{{"status", "completed"}}));
    // Counted after both updates, so that later differences could come only from the timer.
    const int stored = int(QDir(folder).entryList(QDir::Files).size());
    ASSERT_GE(stored, 2);

    ManualTimers timers;
    Notifier<TaskPanelView> view(TaskPanelView::tasks);
    TaskPanelAutoClear clear(&view, [&] { return &todos; });
    clear.arm(todos.list());
    EXPECT_TRUE(clear.pending());
    // One millisecond short of the delay the panel must still be open; the next one closes it.
    timers.advanceMs(TaskPanelAutoClear::kDelayMs - 1);
    EXPECT_EQ(view.value(), TaskPanelView::tasks) << "closed early";
    timers.advanceMs(1);
    EXPECT_EQ(view.value(), TaskPanelView::none);
    EXPECT_EQ(todos.list().size(), 2);
    EXPECT_EQ(int(QDir(folder).entryList(QDir::Files).size()), stored) << "a view's timer never deletes stored tasks";

    // A task reopened before the timer fires keeps the view open.
    view.set(TaskPanelView::tasks);
    clear.arm(todos.list());
    // The timer was armed while both tasks were completed, so it has to look at the list again
    // when it fires.
    runTask(todos.update(a.id, Json{{"status", "in_progress"}}));
    timers.advanceMs(TaskPanelAutoClear::kDelayMs);
    EXPECT_EQ(view.value(), TaskPanelView::tasks);

    // A list with an open task arms nothing; neither does an empty one.
    clear.arm(todos.list());
    EXPECT_FALSE(clear.pending());
    clear.arm({});
    EXPECT_FALSE(clear.pending());
    FileToolsSandbox::resetForTests();
}
