/*
 * Tests background shell tasks by running real bash commands in a temporary folder and collecting
 * the notifications they send. The fixture installs a sink that appends each text to a list, and
 * the tests wait on that list or on files written by the commands instead of on fixed delays where
 * they can. They cover normal and failing exits, a kill, a failed start and output beyond the cap.
 * The plain tests at the end check the registry, the task ids and the notification text without
 * starting a process.
 */
#include "tasks/local_shell/local_shell_task.h"

#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/shell/shell_provider.h"
#include "utils/failures.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

#include <sys/stat.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

class LocalShellTaskTest : public ::testing::Test {
protected:
    // Declared first, so it is set up before the other members and destroyed after them.
    test::TempAppRoot appRoot;
    QTemporaryDir work;
    TaskRegistry registry{QStringLiteral("conv-9")};
    std::shared_ptr<ShellProvider> bash = createBashShellProvider(QStringLiteral("/bin/bash"));
    // The notification texts in the order they arrived.
    QStringList texts;

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        ensureLocalShellKillerRegistered();
        setTaskNotificationSink([this](const std::optional<QString>&, const QString& text) { texts << text; });
    }
    void TearDown() override
    {
        // The sink captures this fixture, so it must be removed before the fixture is destroyed.
        setTaskNotificationSink({});
        FileToolsSandbox::resetForTests();
    }

    // Returns once the process has started, not when it has ended. A failed start comes out as an
    // exception.
    std::shared_ptr<LocalShellTaskState> spawn(const QString& command, qint64 outputCapBytes = kShellOutputFileCapBytes)
    {
        return runTask(spawnShellTask(command, work.path(), QStringLiteral("job"), bash, &registry, QStringLiteral("u1"), outputCapBytes),
                       20000);
    }
};

TEST_F(LocalShellTaskTest, ExitCodesEndTasksCompletedOrFailed)
{
    // Both wait for a file, so that neither has ended before its status is looked at.
    const auto ok = spawn(QStringLiteral("until [ -e go ]; do sleep 0.02; done; echo fine"));
    // Both commands run in the same folder, so the single go file created below releases them
    // together.
    const auto bad = spawn(QStringLiteral("until [ -e go ]; do sleep 0.02; done; exit 3"));
    EXPECT_EQ(ok->status, TaskStatus::running);
    EXPECT_EQ(bad->status, TaskStatus::running);
    EXPECT_EQ(ok->sessionId, QStringLiteral("conv-9"));
    QFile go(QDir(work.path()).filePath(QStringLiteral("go")));
    ASSERT_TRUE(go.open(QIODevice::WriteOnly));
    go.close();
    ASSERT_TRUE(waitUntil([&] { return texts.size() == 2; }, 10000));
    EXPECT_EQ(registry.get(ok->id)->status, TaskStatus::completed);
    EXPECT_EQ(registry.get(bad->id)->status, TaskStatus::failed);
    // The two endings may arrive in either order, so each text is picked by its task id.
    const QString badText = texts.filter(bad->id).value(0);
    // The quotes around the description appear as entities because the summary is escaped when it
    // is rendered.
    EXPECT_TRUE(badText.contains(QStringLiteral("<summary>Background command &quot;job&quot; failed with exit code 3</summary>")));
    EXPECT_TRUE(badText.endsWith(QStringLiteral("  <exit-code>3</exit-code>\n</task-notification>")));
    EXPECT_TRUE(texts.filter(ok->id).value(0).contains(QStringLiteral("completed (exit code 0)")));
    // The cwd file of a started task goes with its process.
    EXPECT_FALSE(QFile::exists(QDir(privateTemporaryFolder()).filePath(QStringLiteral("qv_cwd_bg_") + ok->id)));
    EXPECT_TRUE(registry.get(ok->id)->notified);
}

TEST_F(LocalShellTaskTest, KillingATaskEndsItsTreeAndStaysQuiet)
{
    // The shell writes the process id of its background sleep to a file, then waits in a second
    // sleep. This gives the test a child process to check besides the shell.
    const auto task = spawn(QStringLiteral("sleep 300 & echo $! > child; sleep 301"));
    const QString childFile = QDir(work.path()).filePath(QStringLiteral("child"));
    // The redirection creates the file before echo writes to it, so the test waits for content and
    // not just for the file.
    ASSERT_TRUE(waitUntil([&] { return QFile(childFile).size() > 0; }, 5000));
    QFile f(childFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const pid_t child = pid_t(f.readAll().trimmed().toLongLong());
    // Read before the stop, because killing the task clears its process pointer.
    const qint64 shell = task->process->processId();

    runTask(stopTask(task->id, &registry));
    EXPECT_EQ(registry.get(task->id)->status, TaskStatus::killed);
    // Signal 0 delivers nothing and only tests whether the process can be found, so a nonzero
    // result for both means that shell and child are gone.
    EXPECT_TRUE(waitUntil([&] { return ::kill(child, 0) != 0 && ::kill(pid_t(shell), 0) != 0; }, 3000));
    // The exit that the kill caused sends nothing.
    waitUntil([&] { return !texts.isEmpty(); }, 500);
    EXPECT_TRUE(texts.isEmpty());

    // A task that is already killed cannot be stopped again; the second call must throw with the
    // code notRunning.
    try {
        runTask(stopTask(task->id, &registry));
        FAIL();
    } catch (const StopTaskError& e) {
        EXPECT_EQ(e.code, StopTaskErrorCode::notRunning);
    }
}

TEST_F(LocalShellTaskTest, AStartFailureFailsTheTaskAndReportsIt)
{
    // The shell path does not exist, so the output file is created but the process cannot start.
    auto missing = createBashShellProvider(QStringLiteral("/nonexistent/bash"));
    EXPECT_ANY_THROW(runTask(spawnShellTask(QStringLiteral("echo"), work.path(), QStringLiteral("job"), missing, &registry,
                                            QStringLiteral("u1")),
                             20000));
    ASSERT_EQ(texts.size(), 1);
    // No result was recorded, so the summary falls back to -1 while the exit-code element is
    // missing altogether.
    EXPECT_TRUE(texts[0].contains(QStringLiteral("failed with exit code -1")));
    EXPECT_FALSE(texts[0].contains(QStringLiteral("exit-code")));
}

TEST_F(LocalShellTaskTest, OutputPastTheFileCapKeepsTheTailAndSaysItWasCut)
{
    const qint64 cap = 64 * 1024;
    // A little past the cap, then a last line that must survive.
    const auto task = spawn(QStringLiteral("head -c %1 /dev/zero | tr '\\0' a; echo; echo the-end").arg(cap + 5000), cap);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(task->outputFile).constData(), &st), 0);
    // Only the owner may read and write the file. The mask removes the file type bits from the
    // mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(waitUntil([&] { return texts.size() == 1; }, 10000));
    EXPECT_EQ(registry.get(task->id)->status, TaskStatus::completed);
    QFile f(task->outputFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray out = f.readAll();
    EXPECT_LE(out.size(), cap);
    // The cut may leave the file a few bytes short of the cap, but no more than 8.
    EXPECT_GE(out.size(), cap - 8);
    EXPECT_TRUE(out.startsWith("[output cut: the first ")) << out.left(80).toStdString();
    // The end of the output survives, and the note at the start counts towards the cap.
    EXPECT_TRUE(out.endsWith("aaaa\nthe-end\n"));
}

TEST(TaskRegistry, RegistersOnceAndEvictsFinishedTasks)
{
    // Time is moved by hand here, so the eviction delay passes without a real wait.
    ManualTimers timers;
    TaskRegistry registry(QStringLiteral("s"));
    auto task = std::make_shared<LocalShellTaskState>(QStringLiteral("ls"), QStringLiteral("d"), QStringLiteral("b1"),
                                                      QString(), std::nullopt);
    task->status = TaskStatus::running;
    registry.registerTask(task);
    // Registering an id that is already present is an error and does not replace the task.
    EXPECT_THROW(registry.registerTask(task), StateError);
    EXPECT_TRUE(registry.hasRunningTask());
    registry.updateTaskState<LocalShellTaskState>(QStringLiteral("b1"), [](LocalShellTaskState& t) { t.status = TaskStatus::completed; });
    EXPECT_FALSE(registry.hasRunningTask());
    // A finished task can still be looked up until the eviction delay has passed.
    EXPECT_TRUE(registry.get(QStringLiteral("b1")));
    timers.advanceMs(TaskRegistry::kEvictionDelayMs);
    EXPECT_FALSE(registry.get(QStringLiteral("b1")));
}

TEST(TaskIds, CarryTheTypePrefixAndEightCharacters)
{
    QSet<QString> ids;
    for (int i = 0; i < 200; ++i) {
        const QString id = generateTaskId(TaskType::localBash);
        // One prefix letter and eight characters, each a digit or a lowercase letter.
        ASSERT_EQ(id.size(), 9);
        EXPECT_EQ(id[0], QLatin1Char('b'));
        for (QChar c : id.mid(1))
            EXPECT_TRUE((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')));
        ids.insert(id);
    }
    // The set drops duplicates, so a size of 200 shows that no id came up twice.
    EXPECT_EQ(ids.size(), 200);
}

TEST(ShellNotification, EscapesContentAndNamesTheStall)
{
    // The summary holds the characters whose escaping order matters: the ampersand becomes "&amp;"
    // once, and the entities around it stay intact. With no exit code given, the summary is the
    // last element.
    EXPECT_EQ(renderShellNotificationXml(QStringLiteral("b1"), QStringLiteral("local_bash"), QStringLiteral("t'1"),
                                         QStringLiteral("/o"), QStringLiteral("running"), QStringLiteral("x \"<&>\""), std::nullopt),
              QStringLiteral("<task-notification>\n  <task-id>b1</task-id>\n  <task-type>local_bash</task-type>\n"
                             "  <tool-use-id>t&apos;1</tool-use-id>\n  <output-file>/o</output-file>\n"
                             "  <status>running</status>\n  <summary>x &quot;&lt;&amp;&gt;&quot;</summary>\n</task-notification>"));
    EXPECT_TRUE(looksLikeInteractivePrompt(QStringLiteral("Overwrite? (Y/N) ")));
    EXPECT_TRUE(looksLikeInteractivePrompt(QStringLiteral("Continue?")));
    EXPECT_TRUE(looksLikeInteractivePrompt(QStringLiteral("press any key")));
    // Ordinary progress output contains a slash and digits but no prompt, so it must not count as
    // a question.
    EXPECT_FALSE(looksLikeInteractivePrompt(QStringLiteral("Building 3/10")));
}

} // namespace
} // namespace tallisk
