/*
 * Tests the shell mode helpers: the remembered working folder, the command history, the prompt
 * text and the permission-checked runner. The history tests work on real files under a temporary
 * app root, which is set up before any path is asked for and reset at the end. The runner test
 * uses a scripted executor, so no shell is started. The prompt test changes environment variables
 * of the whole process and puts them back afterwards.
 */
#include "utils/shell/shell_mode.h"

#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_history.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QSysInfo>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

// The steps build on each other, since one store carries its folder from call to call.
TEST(ShellCwdStore, KeepsAFolderInsideTheRootAndResetsOtherwise)
{
    ShellCwdStore store;
    EXPECT_EQ(store.resolve(QStringLiteral("/p")), QStringLiteral("/p"));
    EXPECT_EQ(store.update(QStringLiteral("/p"), QStringLiteral("/p/src")), std::nullopt);
    EXPECT_EQ(store.resolve(QStringLiteral("/p")), QStringLiteral("/p/src"));
    // Another project: its root, and the store forgets.
    EXPECT_EQ(store.resolve(QStringLiteral("/q")), QStringLiteral("/q"));
    // Asking for /q was enough to drop /p/src; a later return to /p would not find it again.
    EXPECT_EQ(store.cwd(), std::nullopt);
    // The path starts with /p as text but leads to /etc once ".." is resolved.
    EXPECT_EQ(store.update(QStringLiteral("/p"), QStringLiteral("/p/../etc")), QStringLiteral("Shell cwd was reset to /p"));
    // /pp shares the letters of /p without lying inside it, so a bare prefix comparison would fail
    // here.
    EXPECT_EQ(store.update(QStringLiteral("/p"), QStringLiteral("/pp")), QStringLiteral("Shell cwd was reset to /p"));
    // With no folder reported there is no reset message either.
    EXPECT_EQ(store.update(QStringLiteral("/p"), std::nullopt), std::nullopt);
    EXPECT_EQ(store.cwd(), std::nullopt);

    // A single letter as the first part is read as a drive; /usr/bin has a longer first part and
    // comes back unchanged.
    EXPECT_EQ(gitBashPathToWindowsPath(QStringLiteral("/c/p/src")), QStringLiteral("C:\\p\\src"));
    EXPECT_EQ(gitBashPathToWindowsPath(QStringLiteral("/d")), QStringLiteral("D:\\"));
    EXPECT_EQ(gitBashPathToWindowsPath(QStringLiteral("/usr/bin")), QStringLiteral("/usr/bin"));
}

TEST(ShellHistory, GivesTheNewestDistinctCommandsAndCompletes)
{
    test::TempAppRoot appRoot;
    FileToolsSandbox::warmAppDataRoot();
    const QString user = QStringLiteral("u1");
    // The blank entry must leave no line, and the second ls must move ahead of git status. The
    // last command checks that text outside ASCII survives the trip through UTF-8.
    for (const char* c : {"ls", "git status", "  ", "ls", "echo caf\xC3\xA9"})
        runTask(ShellHistory::appendBashCommand(user, QString::fromUtf8(c)));
    QFile f(ShellHistory::historyFilePath(user));
    ASSERT_TRUE(f.open(QIODevice::Append));
    // Has no leading '!', so it must not show up although it is the newest line.
    f.write("not a command\n");
    f.close();
    const QStringList history = runTask(ShellHistory::commands(user));
    EXPECT_EQ(history, (QStringList{QStringLiteral("echo caf\u00E9"), QStringLiteral("ls"), QStringLiteral("git status")}));
    EXPECT_EQ(ShellHistory::completion(QStringLiteral("gi"), history), QStringLiteral("t status"));
    // One character is too short to complete, even though git status would match.
    EXPECT_EQ(ShellHistory::completion(QStringLiteral("g"), history), std::nullopt);
    // The only entry starting with ls is ls itself, which leaves nothing to add.
    EXPECT_EQ(ShellHistory::completion(QStringLiteral("ls"), history), std::nullopt);
    // This user has no file yet, which gives an empty list rather than an error.
    EXPECT_TRUE(runTask(ShellHistory::commands(QStringLiteral("u2"))).isEmpty());
    FileToolsSandbox::resetForTests();
}

TEST(ShellHistory, AHugeHistoryIsReadFromItsEnd)
{
    test::TempAppRoot appRoot;
    FileToolsSandbox::warmAppDataRoot();
    const QString path = ShellHistory::historyFilePath(QStringLiteral("u1"));
    // The file is written directly here, so its folder has to be made first; appendBashCommand()
    // otherwise does that.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Comes to 1088890 bytes, well past the 262144 that are read, so reading starts in the middle
    // of the file.
    for (int i = 0; i < 100000; ++i)
        f.write(QStringLiteral("!cmd %1\n").arg(i).toUtf8());
    // Closing writes out what is still buffered before commands() opens the file on its own.
    f.close();
    const QStringList history = runTask(ShellHistory::commands(QStringLiteral("u1")));
    ASSERT_EQ(history.size(), 50);
    EXPECT_EQ(history.front(), QStringLiteral("cmd 99999"));
    // Fifty entries counted down from 99999 end at 99950.
    EXPECT_EQ(history.back(), QStringLiteral("cmd 99950"));
    FileToolsSandbox::resetForTests();
}

TEST(ShellPromptPrefix, ShowsHostFolderAndUser)
{
    // Shortened the same way as in the code under test, so the expected text holds on any machine.
    QString host = QSysInfo::machineHostName();
    if (host.indexOf(QLatin1Char('.')) > 0)
        host = host.left(host.indexOf(QLatin1Char('.')));
    const QByteArray oldUser = qgetenv("USER");
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", "/home/ann");
    qputenv("USER", "root");
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/srv/app")), host + QStringLiteral(":app root# "));
    qputenv("USER", "Administrator");
    // The trailing slash must not keep the folder from being recognised as home.
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/home/ann/")), host + QStringLiteral(":~ Administrator$ "));
    EXPECT_EQ(shellPromptPrefix(QString()), host + QStringLiteral(":~ Administrator$ "));
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/")), host + QStringLiteral(":/ Administrator$ "));
    qputenv("USER", oldUser);
    qputenv("HOME", oldHome);
}

// Records each command and answers with whatever the test has put in next.
class ScriptedExecutor : public ShellModeExecutor {
public:
    ShellModeRunResult next;
    QStringList ran;
    Task<ShellModeRunResult> runShellMode(QString command, std::function<void(const ShellProgress&)>,
                                          std::optional<AbortSignal>) override
    {
        ran << command;
        co_return next;
    }
};

// Gives the plain lambdas below a Task<bool> to return, as the check type demands.
Task<bool> answer(bool value)
{
    co_return value;
}

TEST(PromptShellRunner, ChecksFirstAndTurnsFailuresIntoErrors)
{
    auto executor = std::make_shared<ScriptedExecutor>();
    AbortSignal stop;
    auto denied = buildPromptShellRunner(executor, [](QString) { return answer(false); });
    EXPECT_THROW(runTask(denied(QStringLiteral("rm -rf x"), stop)), PromptShellPermissionError);
    // The refusal must come before the executor is reached, not after the command has run.
    EXPECT_TRUE(executor->ran.isEmpty());

    auto runner = buildPromptShellRunner(executor, [](QString) { return answer(true); });
    executor->next.stdoutText = QStringLiteral("out");
    const PromptShellResult ok = runTask(runner(QStringLiteral("echo out"), stop));
    EXPECT_EQ(ok.stdoutText, QStringLiteral("out"));

    // The same runner is used again; only the scripted result changes, so the exception comes from
    // isError.
    executor->next.isError = true;
    executor->next.stderrText = QStringLiteral("bad");
    try {
        runTask(runner(QStringLiteral("false"), stop));
        // Reached only if the runner returns normally, which would mean the failure was swallowed.
        FAIL();
    } catch (const PromptShellError& e) {
        EXPECT_EQ(e.stderrText, QStringLiteral("bad"));
        EXPECT_FALSE(e.interrupted);
    }
}

} // namespace
} // namespace tallisk
