#include "utils/shell/shell_exec.h"

#include "platform/private_temp_folder.h"
#include "platform/standard_folders.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "utils/async/task_scope.h"
#include "utils/async/timeout.h"
#include "utils/shell/bounded_output_file.h"
#include "utils/shell/owned_process.h"
#include "utils/shell/process_tree.h"
#include "utils/shell/shell_provider.h"

#include <QtCore/QDir>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QPointer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

bool processAlive(qint64 pid)
{
    if (::kill(pid_t(pid), 0) != 0)
        return false;
    // A zombie waits for its parent to reap it; it runs no more, unless it is a thread group
    // whose first thread ended while others run.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return true;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    return fields[0] != "Z" || (fields.size() > 17 && fields[17].toInt() > 1);
}

QString shellQuotedPath(const QString& path)
{
    return QLatin1Char('\'') + path + QLatin1Char('\'');
}

// The numbers 1 to n, one a line, as seq prints them.
QByteArray seqText(int n)
{
    QByteArray text;
    for (int i = 1; i <= n; ++i)
        text += QByteArray::number(i) + '\n';
    return text;
}

QList<qint64> pidsIn(const QString& file)
{
    QList<qint64> pids;
    QFile f(file);
    if (f.open(QIODevice::ReadOnly))
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                pids << line.trimmed().toLongLong();
    return pids;
}

class ShellExecTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir work;
    std::shared_ptr<ShellProvider> bash = createBashShellProvider(QStringLiteral("/bin/bash"));

    ShellExecResult run(const QString& command, std::optional<AbortSignal> signal = std::nullopt, int timeoutMs = 20000,
                        ExecShellOptions options = {})
    {
        return runTask(execShell(bash, command, work.path(), signal, std::chrono::milliseconds(timeoutMs), options), 30000);
    }

    QStringList tempLeftovers() const
    {
        return QDir(privateTemporaryFolder()).entryList({QStringLiteral("qv_out_*"), QStringLiteral("qv_cwd_*")}, QDir::Files);
    }
};

TEST_F(ShellExecTest, RunsInTheFolderAndReportsOutputExitCodeAndFinalFolder)
{
    QDir(work.path()).mkdir(QStringLiteral("sub"));
    const ShellExecResult r = run(QStringLiteral("echo hi; echo oops >&2; cd sub"));
    EXPECT_FALSE(r.backgrounded);
    EXPECT_EQ(r.exitCode, 0);
    // The wrapper sends both streams of the command to the output file.
    EXPECT_EQ(r.stdoutText, QStringLiteral("hi\noops\n"));
    ASSERT_TRUE(r.finalCwd);
    EXPECT_EQ(*r.finalCwd, QDir(work.path()).canonicalPath() + QStringLiteral("/sub"));
    EXPECT_TRUE(tempLeftovers().isEmpty()) << tempLeftovers().join(',').toStdString();
}

TEST_F(ShellExecTest, AFailingCommandKeepsItsCodeAndWritesNoFinalFolder)
{
    const ShellExecResult r = run(QStringLiteral("cd /; exit 7"));
    EXPECT_EQ(r.exitCode, 7);
    EXPECT_FALSE(r.finalCwd);
    EXPECT_FALSE(r.timedOut);
    EXPECT_TRUE(tempLeftovers().isEmpty());
}

TEST_F(ShellExecTest, TimeOutKillsTheWholeProcessTree)
{
    const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
    // Two children that would outlive a kill of the shell alone, one of them in a subshell.
    const QString command = QStringLiteral("sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids; wait) & sleep 302; wait");
    const ShellExecResult r = run(command, std::nullopt, 1500);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    const QList<qint64> pids = pidsIn(pidFile);
    ASSERT_EQ(pids.size(), 2);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(pids[0]) && !processAlive(pids[1]) && !processAlive(r.pid); }, 3000));
    EXPECT_TRUE(tempLeftovers().isEmpty());
}

// A program run to its end (a plugin's git clone, the shell snapshot) leaves no child behind,
// whether it ran out of time or finished first, and whatever its children did to leave its
// session and environment before it exited. A program that reaps every child it has ends.
TEST_F(ShellExecTest, AProgramRunToItsEndTakesItsChildrenWithIt)
{
    const QByteArray settled = "\nwhile [ ! -s pids ]; do sleep 0.01; done";
    const struct {
        const char* name;
        QByteArray script;
        int timeoutMs;
        ProcessWait wait;
        int started;
    } cases[] = {
        {"waits on background children", "sleep 300 & echo $! >> pids; (sleep 301 & echo $! >> pids; wait) & wait", 1500, ProcessWait::timedOut, 2},
        {"background and setsid child", "sleep 302 & echo $! >> pids; setsid sleep 303 & echo $! >> pids; sleep 0.1", 20000, ProcessWait::finished, 2},
        {"setsid and an empty environment, then exits",
         R"(setsid sh -c 'exec env -i /bin/sh -c "echo \$\$ >> pids; exec /bin/sleep 311"' &)" + settled, 20000, ProcessWait::finished, 1},
        {"double fork into an empty environment, then exits", R"((setsid env -i /bin/sh -c 'echo $$ >> pids; exec /bin/sleep 312' &))" + settled, 20000,
         ProcessWait::finished, 1},
        {"reaps every child until none is left", "exec perl -e 'while (wait() != -1) {}'", 60000, ProcessWait::finished, 0},
        {"kills its own group outright after a helper left it", R"((setsid env -i /bin/sh -c 'echo $$ >> pids; exec /bin/sleep 313' &))" + settled + "\nkill -KILL 0",
         20000, ProcessWait::finished, 1},
        // /proc shows such a helper as a zombie while its other thread runs.
        {"a helper whose main thread ended while another thread runs",
         "python3 -c 'import ctypes, os, threading, time\n"
         "def work():\n    open(\"pids\", \"a\").write(\"%d\\n\" % os.getpid()); time.sleep(314)\n"
         "threading.Thread(target=work).start(); ctypes.CDLL(None).pthread_exit(None)' </dev/null >/dev/null 2>&1 &" + settled,
         20000, ProcessWait::finished, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
        QFile::remove(pidFile);
        QProcess process;
        process.setProgram(QStringLiteral("/bin/bash"));
        process.setArguments({QStringLiteral("-c"), QString::fromLatin1(c.script)});
        process.setWorkingDirectory(work.path());
        process.setStandardInputFile(QProcess::nullDevice());
        EXPECT_EQ(runTask(runProcessToEnd(process, c.timeoutMs), 90000), c.wait);
        const QList<qint64> pids = pidsIn(pidFile);
        ASSERT_EQ(pids.size(), c.started);
        for (qint64 pid : pids) {
            EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 5000)) << pid;
            if (processAlive(pid))
                ::kill(pid_t(pid), SIGKILL);
        }
    }
}

// A process of a session of its own at the id given, placed through the kernel's last-id counter;
// 0 when it cannot be placed (the counter cannot be written, or another process took the id).
pid_t placeProcessAt(qint64 id)
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        QFile last(QStringLiteral("/proc/sys/kernel/ns_last_pid"));
        if (!last.open(QIODevice::WriteOnly) || last.write(QByteArray::number(id - 1)) < 0)
            return 0;
        last.close();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/usr/bin/setsid", "setsid", "/bin/sleep", "340", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (child == id)
            return child;
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
    return 0;
}

// Once a tree's head has been reaped its id may be any process's: ending the tree, settling it,
// letting it go or sending its head a polite stop (as an MCP server is closed) never reaches a
// process that got the id since, nor that process's group.
TEST_F(ShellExecTest, EndingATreeWhoseHeadWasReapedSparesTheProcessNowHoldingItsId)
{
    using End = std::function<void(OwnedProcess&, qint64)>;
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"ended", [](OwnedProcess&, qint64 pid) { runTask(endProcessTree(pid, std::chrono::milliseconds(0)), 20000); }},
        {"settled", [](OwnedProcess&, qint64 pid) { runTask(settleProcessTree(pid, QDeadlineTimer(0)), 20000); }},
        {"asked to stop", [](OwnedProcess&, qint64 pid) { signalProcessTreeHead(pid, SIGINT); }},
        {"let go",
         [](OwnedProcess& process, qint64 pid) {
             QPointer<QProcess> object(process.get());
             letProcessTreeGo(process.release(), pid);
             EXPECT_TRUE(waitUntil([&] { return object.isNull(); }, 10000));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedProcess process = OwnedProcess::create();
        process->setProgram(QStringLiteral("/bin/true"));
        startInOwnProcessGroup(*process);
        ASSERT_TRUE(runTask(startProcess(*process)));
        const qint64 pid = process->processId();
        ASSERT_TRUE(waitUntil([&] { return process->state() == QProcess::NotRunning; }, 10000));
        const pid_t victim = placeProcessAt(pid);
        if (victim == 0)
            GTEST_SKIP() << "no process could be placed at a freed id (/proc/sys/kernel/ns_last_pid is not writable here)";
        c.end(process, pid);
        EXPECT_TRUE(processAlive(victim));
        ::kill(victim, SIGKILL);
        ::waitpid(victim, nullptr, 0);
    }
}

// Without its keeper nothing would end what a program leaves behind: the program is not run at
// all, and its error output says why.
TEST_F(ShellExecTest, ATreeWithoutItsKeeperIsRefusedWithAClearError)
{
    setProcessKeeperProgram(QDir(work.path()).filePath(QStringLiteral("no-such-keeper")));
    struct Restore {
        ~Restore() { setProcessKeeperProgram(QString()); }
    } restore;
    OwnedProcess process = OwnedProcess::create();
    process->setProgram(QStringLiteral("/bin/sh"));
    process->setArguments({QStringLiteral("-c"), QStringLiteral("touch ran")});
    process->setWorkingDirectory(work.path());
    EXPECT_EQ(runTask(runProcessToEnd(*process, 20000), 30000), ProcessWait::finished);
    EXPECT_EQ(process->exitCode(), 127);
    EXPECT_TRUE(process->readAllStandardError().contains("tallisk-process-keeper"));
    EXPECT_FALSE(QFile::exists(QDir(work.path()).filePath(QStringLiteral("ran"))));
}

// Every way a tree is ended (its process dropped by its owner, ended from a callback, ended with
// or without the grace) reaches a helper that left the tree's session and wiped its environment,
// under a head that ignores the polite stop: nothing but the keeper knows it is the tree's.
TEST_F(ShellExecTest, EveryWayOfEndingATreeEndsAnUnmarkedHelperThatLeftIt)
{
    using End = std::function<void(std::shared_ptr<QProcess>&)>;
    const struct {
        const char* name;
        End end;
    } cases[] = {
        {"dropped by its owner", [](std::shared_ptr<QProcess>& p) { p.reset(); }},
        {"ended from a callback", [](std::shared_ptr<QProcess>& p) { endProcessTreeNow(*p); }},
        {"ended without the grace", [](std::shared_ptr<QProcess>& p) { runTask(endProcessTree(p->processId(), std::chrono::milliseconds(0)), 20000); }},
        {"ended with the grace", [](std::shared_ptr<QProcess>& p) { runTask(endProcessTree(p->processId()), 20000); }},
    };
    const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(pidFile);
        std::shared_ptr<QProcess> process = makeShellProcess(
            QStringLiteral("/bin/bash"),
            {QStringLiteral("-c"), QStringLiteral("trap '' TERM; (setsid env -i /bin/sh -c 'echo $$ >> pids; exec /bin/sleep 330' &); while :; do sleep 1; done")},
            work.path());
        ASSERT_TRUE(runTask(startProcess(*process)));
        ASSERT_TRUE(waitUntil([&] { return pidsIn(pidFile).size() == 1; }, 10000));
        const qint64 helper = pidsIn(pidFile).front();
        c.end(process);
        EXPECT_TRUE(waitUntil([&] { return !processAlive(helper); }, 10000)) << helper;
        if (processAlive(helper))
            ::kill(pid_t(helper), SIGKILL);
        if (process)
            EXPECT_TRUE(waitUntil([&] { return process->state() == QProcess::NotRunning; }, 5000));
    }
}

// A process owned by a coroutine's frame ends its whole tree when the frame unwinds (its owner's
// scope went), not only the keeper Qt's destructor would kill: a helper that left the tree's
// session and wiped its environment ends too.
TEST_F(ShellExecTest, AProcessOwnedByAnUnwoundFrameEndsItsTree)
{
    const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
    auto scope = std::make_unique<TaskScope>();
    bool unwound = false;
    scope->spawn(
        [&]() -> Task<void> {
            co_await scope->enter();
            struct Mark {
                bool& set;
                ~Mark() { set = true; }
            } mark{unwound};
            OwnedProcess process = OwnedProcess::create();
            process->setProgram(QStringLiteral("/bin/bash"));
            process->setArguments({QStringLiteral("-c"),
                                   QStringLiteral("(setsid env -i /bin/sh -c 'echo $$ >> pids; exec /bin/sleep 331' &); exec /bin/sleep 332")});
            process->setWorkingDirectory(work.path());
            startInOwnProcessGroup(*process);
            if (!co_await startProcess(*process))
                co_return;
            while (process->state() != QProcess::NotRunning)
                co_await sleepFor(20);
        },
        "owned process test");
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pidFile).size() == 1; }, 10000));
    const qint64 helper = pidsIn(pidFile).front();
    scope.reset();
    ASSERT_TRUE(waitUntil([&] { return unwound; }, 5000));
    EXPECT_TRUE(waitUntil([&] { return !processAlive(helper); }, 10000)) << helper;
    if (processAlive(helper))
        ::kill(pid_t(helper), SIGKILL);
}

// Helpers that left the shell's process group, or were orphaned on purpose, end with the run
// when it is interrupted; one of them ignores the polite stop.
TEST_F(ShellExecTest, AnInterruptedRunEndsTheHelpersThatLeftItsGroup)
{
    const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
    // The helper ignores SIGTERM and writes its pid before it settles in.
    QFile keep(QDir(work.path()).filePath(QStringLiteral("keep.sh")));
    ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
    keep.write("#!/bin/sh\ntrap '' TERM\necho $$ >> \"$1\"\nexec sleep 300\n");
    keep.close();
    keep.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString command = QStringLiteral("setsid ./keep.sh pids </dev/null >/dev/null 2>&1 &\n"
                                           "sh -c './keep.sh pids &' </dev/null >/dev/null 2>&1\n"
                                           "sleep 302");
    AbortSignal signal;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (pidsIn(pidFile).size() == 2)
            signal.abort();
    });
    watch.start(20);
    const ShellExecResult r = run(command, signal, 600000);
    EXPECT_TRUE(r.interrupted);
    const QList<qint64> pids = pidsIn(pidFile);
    ASSERT_EQ(pids.size(), 2);
    // Ended before the result came back.
    for (qint64 pid : pids)
        EXPECT_FALSE(processAlive(pid)) << pid;
    for (qint64 pid : pids)
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
}

TEST_F(ShellExecTest, ASignalFiredBeforeTheStartEndsTheRunAtOnce)
{
    AbortSignal signal;
    signal.abort();
    const ShellExecResult r = run(QStringLiteral("sleep 300"), signal);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_TRUE(waitUntil([&] { return !processAlive(r.pid); }, 3000));
}

// Finds the tree's keeper above the shell: what a hostile command in the tree can do too.
const char kFindKeeper[] =
    "k=$PPID; while [ \"$(cat /proc/$k/comm)\" != tallisk-process ]; do k=$(cut -d' ' -f4 /proc/$k/stat); [ \"$k\" -gt 1 ] || exit 9; done\n";

// Whatever a process in a tree writes into its keeper's descriptors never tells a keeper that the application is gone: the run reports its own exit, and every
// later start still runs, through the shell runner and through runProcessToEnd alike.
TEST_F(ShellExecTest, NoProcessInATreeCanTellKeepersTheApplicationIsGone)
{
    const QString attack = QDir(work.path()).filePath(QStringLiteral("attack.sh"));
    {
        QFile f(attack);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(kFindKeeper) +
                "for f in /proc/$k/fd/*; do [ -p \"$f\" ] && printf x 2>/dev/null >\"$f\"; done\n"
                "exit 1\n");
    }
    const auto viaShell = [&](const QString& command) {
        const ShellExecResult r = run(command);
        return std::pair{r.exitCode, r.stdoutText};
    };
    const auto viaRunToEnd = [&](const QString& command) {
        QProcess process;
        process.setProgram(QStringLiteral("/bin/bash"));
        process.setArguments({QStringLiteral("-c"), command});
        process.setWorkingDirectory(work.path());
        process.setStandardInputFile(QProcess::nullDevice());
        const ProcessWait wait = runTask(runProcessToEnd(process, 20000), 30000);
        return std::pair{wait == ProcessWait::finished ? process.exitCode() : -1, QString::fromUtf8(process.readAllStandardOutput())};
    };
    const struct {
        const char* name;
        std::function<std::pair<int, QString>(const QString&)> start;
    } paths[] = {{"shell runner", viaShell}, {"runProcessToEnd", viaRunToEnd}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        EXPECT_EQ(path.start(QStringLiteral("/bin/sh ") + shellQuotedPath(attack)).first, 1);
        const auto [code, out] = path.start(QStringLiteral("echo after; exit 3"));
        EXPECT_EQ(code, 3);
        EXPECT_EQ(out, QStringLiteral("after\n"));
    }
}

// An application killed outright ends its trees, even one whose processes hold every pipe of
// their keeper and of the application open; a keeper a helper keeps stopped past that end is
// ended, with the helper, by the next start's sweep.
TEST_F(ShellExecTest, TreesEndWithAKilledApplicationWhateverTheyHoldOrStop)
{
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TALLISK_KILLED_APP_DIR"), work.path());
    app.setProcessEnvironment(env);
    app.setStandardOutputFile(QDir(work.path()).filePath(QStringLiteral("app.log")));
    app.setStandardErrorFile(QDir(work.path()).filePath(QStringLiteral("app.err")));
    app.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ShellExecTest.KilledApplicationChild")});
    ASSERT_TRUE(app.waitForStarted());
    const QString pidFile = QDir(work.path()).filePath(QStringLiteral("pids"));
    const QString stoppedFile = QDir(work.path()).filePath(QStringLiteral("stopped"));
    ASSERT_TRUE(waitUntil([&] { return pidsIn(pidFile).size() == 2 && pidsIn(stoppedFile).size() == 2; }, 30000));
    const QList<qint64> held = pidsIn(pidFile);
    const QList<qint64> stopped = pidsIn(stoppedFile);
    ASSERT_EQ(::kill(pid_t(app.processId()), SIGKILL), 0);
    ASSERT_TRUE(app.waitForFinished());
    for (qint64 pid : held)
        EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 10000)) << "held: " << pid;
    EXPECT_GE(runTask(endTreesOfEndedApplications(), 20000), 2);
    for (qint64 pid : stopped)
        EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 10000)) << "stopped: " << pid;
    for (qint64 pid : held + stopped)
        if (processAlive(pid))
            ::kill(pid_t(pid), SIGKILL);
}

// The application of the test above, in a process of its own: three trees, then killed.
TEST_F(ShellExecTest, KilledApplicationChild)
{
    const QString dir = qEnvironmentVariable("TALLISK_KILLED_APP_DIR");
    if (dir.isEmpty())
        GTEST_SKIP() << "runs inside TreesEndWithAKilledApplicationWhateverTheyHoldOrStop";
    const QByteArray holder = QByteArray(kFindKeeper) +
                              "app=${TALLISK_PROCESS_TREE%%-*}; app=${app%%.*}; n=20\n"
                              "for f in /proc/$k/fd/* /proc/$app/fd/*; do [ -p \"$f\" ] && eval \"exec $n<>\\\"\\$f\\\"\" && n=$((n+1)); done 2>/dev/null\n"
                              "echo $$ >> pids; exec sleep 1412\n";
    const QByteArray stopper = QByteArray(kFindKeeper) +
                               "(setsid sh -c 'echo $$ >> stopped; while :; do kill -STOP '$k'; sleep 0.002; done' &)\n"
                               "echo $k >> stopped; exec sleep 1414\n";
    std::vector<std::shared_ptr<QProcess>> trees;
    for (const QByteArray& script : {holder, QByteArray("echo $$ >> pids; exec sleep 1413"), stopper}) {
        trees.push_back(makeShellProcess(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QString::fromUtf8(script)}, dir));
        ASSERT_TRUE(runTask(startProcess(*trees.back())));
    }
    // Killed here.
    waitUntil([] { return false; }, 120000);
}

// The application adopts every orphan below it; those of a detached start (a desktop open)
// are no tree's, and are reaped all the same instead of staying zombies.
TEST_F(ShellExecTest, DetachedStartsLeaveNoZombie)
{
    adoptOrphanedDescendants();
    // Still an unreaped child of this process.
    const auto ours = [](qint64 pid) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray line = stat.readAll();
        return line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toLongLong() == ::getpid();
    };
    const QString done = QDir(work.path()).filePath(QStringLiteral("done"));
    QList<qint64> started;
    for (int i = 0; i < 20; ++i) {
        qint64 pid = 0;
        ASSERT_TRUE(QProcess::startDetached(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo >> \"$0\""), done}, QString(), &pid));
        started << pid;
    }
    ASSERT_TRUE(waitUntil([&] { return QFileInfo(done).size() >= 20; }, 20000));
    for (qint64 pid : started)
        EXPECT_TRUE(waitUntil([&] { return !ours(pid); }, 10000)) << pid;
}

TEST_F(ShellExecTest, StderrOfTheShellItselfStopsGrowingAtItsCap)
{
    // Written by the shell, outside the wrapper's redirection: a bad option of the shell.
    // Three writes apart, so the cap falls inside a chunk whatever sizes the reads come in.
    const QByteArray piece(30000, 'e');
    QFile script(QDir(work.path()).filePath(QStringLiteral("noise.sh")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    for (int i = 0; i < 3; ++i)
        script.write("printf '" + piece + "' >&2\nsleep 0.05\n");
    script.close();

    class NoisyProvider : public ShellProvider {
    public:
        explicit NoisyProvider(QString script) : script_(std::move(script)) {}
        QString shellPath() const override { return QStringLiteral("/bin/bash"); }
        QStringList getSpawnArgs(const QString&) const override { return {script_}; }
        Task<QString> buildExecCommand(QString command, QString, QString) override { co_return command; }

    private:
        QString script_;
    };
    auto noisy = std::make_shared<NoisyProvider>(script.fileName());
    const ShellExecResult r = runTask(execShell(noisy, QString(), work.path(), std::nullopt, std::chrono::seconds(20)));
    EXPECT_EQ(r.stderrText.size(), kShellStderrCapUnits);
}

TEST_F(ShellExecTest, MalformedUtf8IsReplacedAndTheOutputFileDeleted)
{
    const ShellExecResult r = run(QStringLiteral("printf 'caf\\351 \\303\\251\\n'"));
    EXPECT_EQ(r.stdoutText, QStringLiteral("caf\uFFFD \u00E9\n"));
    EXPECT_TRUE(tempLeftovers().isEmpty());
}

TEST_F(ShellExecTest, OutputPastTheReadCapIsCountedNotRead)
{
    // 3 MiB of output: more than is ever held in memory; a two-byte character straddles the cap.
    const ShellExecResult r = run(QStringLiteral("printf 'abc'; yes '\u00E9' | head -c 3145728"));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_LE(r.stdoutText.toUtf8().size(), kShellOutputReadCapBytes);
    EXPECT_GT(r.stdoutOmittedBytes, 0);
    EXPECT_EQ(r.stdoutText.toUtf8().size() + r.stdoutOmittedBytes, 3145728 + 3);
    EXPECT_TRUE(r.stdoutText.endsWith(QStringLiteral("\n")));
    EXPECT_FALSE(r.stdoutText.contains(QChar(0xFFFD)));
    EXPECT_TRUE(tempLeftovers().isEmpty());
}

TEST_F(ShellExecTest, ProgressShowsTheLastFiftyLinesOfTheTail)
{
    QList<ShellProgress> snapshots;
    ExecShellOptions options;
    options.onProgress = [&](const ShellProgress& p) { snapshots.append(p); };
    const ShellExecResult r = run(QStringLiteral("for i in $(seq 1 60); do echo line$i; done; sleep 0.5"), std::nullopt, 20000, options);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_FALSE(snapshots.isEmpty());
    const ShellProgress last = snapshots.back();
    const QStringList lines = last.tailText.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 50);
    EXPECT_EQ(lines.front(), QStringLiteral("line12"));
    EXPECT_EQ(lines[48], QStringLiteral("line60"));
    EXPECT_EQ(last.tailLineCount, 61); // 60 lines and the empty piece after the last line feed
    EXPECT_EQ(last.totalBytes, r.stdoutText.toUtf8().size());
}

TEST_F(ShellExecTest, ARegisteredRunMovesToTheBackgroundOnRequest)
{
    EXPECT_FALSE(requestShellBackground(QStringLiteral("nobody")));
    ExecShellOptions options;
    options.runId = QStringLiteral("call-1");
    // Asks until the run is registered (its wrapper waits for the rc snapshot first).
    QStringList asked;
    QTimer ask;
    QObject::connect(&ask, &QTimer::timeout, [&] {
        if (asked.isEmpty())
            asked = requestAllShellBackgrounds();
    });
    ask.start(50);
    const ShellExecResult r = run(QStringLiteral("echo started; sleep 300"), std::nullopt, 20000, options);
    ASSERT_TRUE(r.backgrounded);
    EXPECT_EQ(asked, QStringList{QStringLiteral("call-1")});
    EXPECT_EQ(r.exitCode, -1);
    ASSERT_TRUE(r.process);
    EXPECT_EQ(r.process->state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(r.outputFile));
    EXPECT_FALSE(requestShellBackground(QStringLiteral("call-1")));
    runTask(killProcessTree(r.pid));
    EXPECT_TRUE(waitUntil([&] { return r.process->state() == QProcess::NotRunning; }, 3000));
}

TEST_F(ShellExecTest, AShellThatCannotStartFailsAndLeavesNoRunBehind)
{
    auto missing = createBashShellProvider(QStringLiteral("/nonexistent/bash"));
    ExecShellOptions options;
    options.runId = QStringLiteral("call-9");
    EXPECT_THROW(runTask(execShell(missing, QStringLiteral("echo"), work.path(), std::nullopt, std::chrono::seconds(5), options)),
                 std::runtime_error);
    EXPECT_FALSE(requestShellBackground(QStringLiteral("call-9")));
}

TEST_F(ShellExecTest, TemporaryFilesAreUniquePerRunEvenAtTheSameMoment)
{
    QSet<QString> names;
    for (int i = 0; i < 1000; ++i)
        names.insert(uniqueTempFilePath(QStringLiteral("qv_out_")));
    EXPECT_EQ(names.size(), 1000);

    auto a = execShell(bash, QStringLiteral("echo a"), work.path(), std::nullopt, std::chrono::seconds(20));
    auto b = execShell(bash, QStringLiteral("echo b"), work.path(), std::nullopt, std::chrono::seconds(20));
    EXPECT_EQ(runTask(std::move(a)).stdoutText, QStringLiteral("a\n"));
    EXPECT_EQ(runTask(std::move(b)).stdoutText, QStringLiteral("b\n"));
}

TEST_F(ShellExecTest, ATemporaryFolderWithAQuoteInItsNameStillWorks)
{
    test::TempAppRoot nested;
    const QString quoted = QDir(nested.path()).filePath(QStringLiteral("o'brien"));
    QDir().mkpath(quoted);
    StandardFolders::redirectForTests(quoted);
    QDir().mkpath(StandardFolders::temporary());
    const ShellExecResult r = run(QStringLiteral("echo fine"));
    StandardFolders::redirectForTests(nested.path());
    EXPECT_EQ(r.stdoutText, QStringLiteral("fine\n"));
    EXPECT_TRUE(r.finalCwd);
}

TEST_F(ShellExecTest, OutputFilesAreOwnerOnlyInAnOwnerOnlyFolder)
{
    const QString folder = privateTemporaryFolder();
    // The command looks at its own output file while it is being written.
    const ShellExecResult r = run(QStringLiteral("stat -c %a ") + shellQuotedPath(folder) + QStringLiteral("/qv_out_* ") + shellQuotedPath(folder));
    EXPECT_EQ(r.stdoutText, QStringLiteral("600\n700\n"));
}

TEST_F(ShellExecTest, LinksPlantedInTheSharedTemporaryFolderAreNeverWrittenThrough)
{
    // A root of its own: the fixture's shell already made its folders.
    test::TempAppRoot nested;
    const QString temp = StandardFolders::temporary();
    const QString victim = QDir(nested.path()).filePath(QStringLiteral("victim"));
    ASSERT_TRUE(QDir().mkpath(victim));
    ASSERT_TRUE(QDir().mkpath(temp));
    const QString ours = QDir(temp).filePath(QStringLiteral("tallisk-") + QString::number(::geteuid()));
    for (const QString& name : {ours, QDir(temp).filePath(QStringLiteral("qv_shell_snapshots")),
                                QDir(temp).filePath(QStringLiteral("qv_session_env"))})
        ASSERT_TRUE(QFile::link(victim, name));
    auto shell = createBashShellProvider(QStringLiteral("/bin/bash"));
    const ShellExecResult r =
        runTask(execShell(shell, QStringLiteral("echo through"), work.path(), std::nullopt, std::chrono::seconds(20)), 30000);
    EXPECT_EQ(r.stdoutText, QStringLiteral("through\n"));
    EXPECT_TRUE(r.finalCwd);
    EXPECT_TRUE(QDir(victim).isEmpty()) << QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).join(',').toStdString();
    EXPECT_EQ(QFileInfo(ours).symLinkTarget(), victim) << "the planted link is left alone";
}

TEST_F(ShellExecTest, OutputPastTheFileCapKeepsTheTailAndSaysItWasCut)
{
    ExecShellOptions options;
    options.outputCapBytes = 64 * 1024;
    // About 108 KiB, past the cap by less than the cap.
    const int count = 20000;
    const QByteArray all = seqText(count);
    const ShellExecResult r = run(QStringLiteral("seq 1 %1").arg(count), std::nullopt, 20000, options);
    EXPECT_EQ(r.exitCode, 0);
    const QByteArray out = r.stdoutText.toUtf8();
    EXPECT_LE(out.size(), options.outputCapBytes);
    EXPECT_GE(out.size(), options.outputCapBytes - 8);
    ASSERT_TRUE(out.startsWith("[output cut: the first ")) << out.left(100).toStdString();
    const qsizetype noticeEnd = out.indexOf('\n') + 1;
    const QByteArray kept = out.mid(noticeEnd);
    EXPECT_TRUE(all.endsWith(kept)) << "the newest output, whole";
    EXPECT_EQ(out.left(noticeEnd), BoundedOutputFile::cutNotice(all.size() - kept.size()));
    EXPECT_TRUE(tempLeftovers().isEmpty());
}

TEST(BoundedOutputFile, KeepsTheNewestBytesOnWholeCharactersWhateverTheWrites)
{
    // A stream of two-byte characters and line numbers, fed in writes of several sizes.
    QByteArray stream;
    for (int i = 0; stream.size() < 9000; ++i)
        stream += QByteArray::number(i) + "\xC3\xA9\n";
    const qint64 cap = 1000;
    struct Case {
        const char* name;
        qsizetype stride;
        qsizetype total;
    };
    const Case cases[] = {
        {"under the cap", 7, 900}, {"small writes", 7, 9000}, {"one write", 9000, 9000}, {"writes larger than the cap", 1500, 9000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out"));
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        const QByteArray input = stream.left(c.total);
        {
            BoundedOutputFile file(fd, cap);
            for (qsizetype at = 0; at < input.size(); at += c.stride) {
                file.append(input.mid(at, c.stride));
                EXPECT_LE(QFileInfo(path).size(), cap);
            }
            file.flush();
        }
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray out = f.readAll();
        if (input.size() <= cap) {
            EXPECT_EQ(out, input);
            continue;
        }
        EXPECT_LE(out.size(), cap);
        EXPECT_GE(out.size(), cap - 8);
        const qsizetype noticeEnd = out.indexOf('\n') + 1;
        const QByteArray kept = out.mid(noticeEnd);
        EXPECT_TRUE(input.endsWith(kept));
        EXPECT_FALSE(kept.startsWith('\xA9')) << "a character is never split";
        EXPECT_EQ(out.left(noticeEnd), BoundedOutputFile::cutNotice(input.size() - kept.size()));
    }
}

} // namespace
} // namespace tallisk
