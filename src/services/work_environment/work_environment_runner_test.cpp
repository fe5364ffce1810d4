/*
 * Runs the manager against real shell scripts in a temporary folder and checks what comes back:
 * results, failure texts, log lines and whether helper processes are gone. Scripts report their
 * children's pids through files, which the tests read to follow processes they did not start
 * themselves. Tests that cancel, step or try sources open a deployment with
 * beginDeploymentForTests(), since cancel() does nothing outside one. The last tests cover steps,
 * the log, the tool search and the choice of download source.
 */
#include "services/work_environment/work_environment_manager.h"
#include "utils/shown_failure.h"
#include "tests/support/interface_language.h"

#include "services/work_environment/work_environment_test_files.h"
#include "tests/support/async_test.h"
#include "tests/support/loopback_http_server.h"
#include "utils/async/shared_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

#include <csignal>

using namespace tallisk;
using tallisk::test::processGone;
using tallisk::test::runTask;
using tallisk::test::waitUntil;
using tallisk::test::writeScript;

namespace {
// Each test gets an initialized manager on an empty folder of its own. Members are destroyed in
// reverse order, so the manager goes before its folder and the interface language is put back
// last.
struct RunnerFixture : ::testing::Test {
    // The statuses and log lines are checked in the interface's default language, Chinese.
    const std::shared_ptr<void> chinese_ = test::chineseUntilDone();
    QTemporaryDir dir;
    std::unique_ptr<WorkEnvironmentManager> manager;

    void SetUp() override
    {
        manager = std::make_unique<WorkEnvironmentManager>(root());
        runTask(awaitShared(manager->initialize()));
    }
    QString root() const { return dir.filePath(QStringLiteral("we")); }
    QString at(const QString& rel) const { return QDir(root()).filePath(rel); }

    // Gives the text of the exception the task ended with, or nullopt if it succeeded; the run's
    // result is dropped. Tests whose runs may take longer than 20 seconds pass their own limit.
    std::optional<QString> failure(Task<WorkEnvironmentRunResult> task, int timeoutMs = 20000)
    {
        try {
            runTask(std::move(task), timeoutMs);
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
        return std::nullopt;
    }
};
} // namespace

TEST_F(RunnerFixture, ExitCodesAreJudgedWithTheTailOfTheOutput)
{
    // 5000 characters, of which just the last 1200 are capitals: a message holding the start, or
    // one character too many, would not match.
    const QString longErr = QString(3800, QLatin1Char('e')) + QString(1200, QLatin1Char('E'));
    ASSERT_TRUE(writeScript(at("t/noisy"), "#!/bin/sh\nprintf '" + longErr.toLatin1() + "' >&2\nexit 3\n"));
    ASSERT_TRUE(writeScript(at("t/quiet"), "#!/bin/sh\necho out-tail\nexit 4\n"));
    struct Case {
        const char* name;
        QString program;
        bool allowFailure;
        std::optional<QString> failure;
    };
    // No failure text means the run must succeed. For the missing program just the beginning is
    // compared, because the rest is the system's own error text.
    const std::vector<Case> cases = {
        {"stderr tail", at("t/noisy"), false, QStringLiteral("noisy 退出码 3：") + QString(1200, QLatin1Char('E'))},
        {"stdout when stderr is empty", at("t/quiet"), false, QStringLiteral("quiet 退出码 4：out-tail\n")},
        {"allowed failure", at("t/quiet"), true, std::nullopt},
        {"missing program", at("t/none"), false, QStringLiteral("无法启动 none：")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> got = failure(manager->run(c.program, {}, {.allowFailure = c.allowFailure}));
        if (!c.failure)
            EXPECT_FALSE(got) << got->toStdString();
        else if (QString(c.name) == QLatin1String("missing program"))
            EXPECT_TRUE(got && got->startsWith(*c.failure)) << got.value_or(QString()).toStdString();
        else
            EXPECT_EQ(got.value_or(QString()), *c.failure);
    }
    // With allowFailure the exit code is handed to the caller instead of thrown, and the output
    // keeps its line end, which the log line checked below does not have.
    const WorkEnvironmentRunResult allowed = runTask(manager->run(at("t/quiet"), {}, {.allowFailure = true}));
    EXPECT_EQ(allowed.exitCode, 4);
    EXPECT_EQ(allowed.standardOutput, QStringLiteral("out-tail\n"));
    // Windows Installer's "restart required" is a success of its own only.
    EXPECT_TRUE(workEnvironmentExitAccepted(QStringLiteral("msiexec.exe"), 3010));
    EXPECT_TRUE(workEnvironmentExitAccepted(QStringLiteral("MSIEXEC.EXE"), 0));
    EXPECT_FALSE(workEnvironmentExitAccepted(QStringLiteral("uv.exe"), 3010));
    EXPECT_FALSE(workEnvironmentExitAccepted(QStringLiteral("msiexec.exe"), 1603));
    // Output is logged as it arrives, unless asked not to.
    EXPECT_TRUE(manager->logLines().contains(QStringLiteral("out-tail")));
}

TEST_F(RunnerFixture, PathsAndArgumentsReachTheProgramAsTheyAre)
{
    // A folder and an argument that a shell line would run as commands.
    const QString folder = at(QStringLiteral("a b;$(touch pwned)`touch pwned2`"));
    ASSERT_TRUE(writeScript(folder + QStringLiteral("/echo args"), "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n"));
    // The run's working folder is the root, so a touch carried out by a shell would leave its file
    // there, where the loop below looks. The brackets show where each argument begins and ends,
    // even for one that is a lone line break.
    const WorkEnvironmentRunResult r = runTask(manager->run(folder + QStringLiteral("/echo args"),
                                                            {QStringLiteral("$(touch pwned3)"), QStringLiteral("x; touch pwned4"), QStringLiteral("\n")}));
    EXPECT_EQ(r.standardOutput, QStringLiteral("[$(touch pwned3)][x; touch pwned4][\n]"));
    for (const char* name : {"pwned", "pwned2", "pwned3", "pwned4"})
        EXPECT_FALSE(QFile::exists(at(QString::fromLatin1(name)))) << name;
    // Bytes that are not UTF-8 arrive replaced, not lost with what follows them.
    ASSERT_TRUE(writeScript(at("t/bytes"), "#!/bin/sh\nprintf 'a\\377b'\n"));
    EXPECT_EQ(runTask(manager->run(at("t/bytes"), {})).standardOutput, QStringLiteral("a\uFFFDb"));
}

TEST_F(RunnerFixture, ARunPastItsLimitHasItsTreeKilled)
{
    // The shell waits on a background sleep and writes down its pid. Killing the shell alone would
    // leave that sleep running, so the pid shows whether the whole tree was killed.
    ASSERT_TRUE(writeScript(at("t/slow"), "#!/bin/sh\nsleep 1000 &\necho $! > \"$1\"\nwait\n"));
    const QString pidFile = at("slow.pid");
    // The limit must leave the script time to write its pid file, which is read afterwards.
    const std::optional<QString> got = failure(manager->run(at("t/slow"), {pidFile}, {.timeoutMs = 500}));
    EXPECT_EQ(got.value_or(QString()), QStringLiteral("命令超时：slow"));
    QFile f(pidFile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 child = f.readAll().trimmed().toLongLong();
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitUntil([&] { return processGone(child); }));
}

TEST_F(RunnerFixture, CancelKillsTheWholeTreeAndEndsTheRunAsCancelled)
{
    // A child and a grandchild in a shell of their own, as installers start helpers.
    ASSERT_TRUE(writeScript(at("t/installer"),
                            "#!/bin/sh\nsleep 1000 &\necho $! >> \"$1\"\nsh -c 'sleep 1000 & echo $! >> \"$0\"; wait' \"$1\" &\n"
                            "echo $! >> \"$1\"\nwait\n"));
    const QString pidFile = at("installer.pids");
    manager->beginDeploymentForTests();
    Task<WorkEnvironmentRunResult> running = manager->run(at("t/installer"), {pidFile});
    QList<qint64> pids;
    // Cancelling before all three exist would test a smaller tree. The list is cleared on each
    // poll so that no pid counts twice.
    ASSERT_TRUE(waitUntil([&] {
        QFile f(pidFile);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        pids.clear();
        for (const QByteArray& line : f.readAll().split('\n'))
            if (line.toLongLong() > 0)
                pids << line.toLongLong();
        return pids.size() == 3;
    }));
    manager->cancel();
    // cancel() sets the status before it returns, so this holds while the kill may still be under
    // way.
    EXPECT_EQ(manager->status(), QStringLiteral("正在取消"));
    EXPECT_TRUE(manager->cancelRequested());
    EXPECT_TRUE(failure(std::move(running)).has_value());
    for (qint64 pid : pids)
        EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << pid;
    // Nothing new starts once cancelled.
    EXPECT_TRUE(failure(manager->run(at("t/installer"), {pidFile})).has_value());
    manager->endDeploymentForTests();
}

// Helpers that leave the installer's process group, are orphaned or ignore a polite stop all
// end with the run; each writes its pid to the marker file before it settles in.
TEST_F(RunnerFixture, NoHelperOutlivesItsRun)
{
    const QString marker = at("helper.pid");
    // The helper: "$1" is the marker file.
    ASSERT_TRUE(writeScript(at("t/keep"), "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 1000\n"));
    // Holds the installer back until the marker has content; otherwise it could exit before its
    // helper had started, and the case would prove nothing.
    const QByteArray settled = "while [ ! -s \"$1\" ]; do sleep 0.01; done\n";
    // A new session takes the helper out of the installer's process group, and the redirections
    // make sure that it does not hold the output open.
    const QByteArray setsid = "setsid \"$2\" \"$1\" </dev/null >/dev/null 2>&1 &\n";
    // The inner shell starts the helper in the background and exits, which leaves the helper
    // orphaned. Here $0 is the helper script and $1 the marker.
    const QByteArray doubleFork = "sh -c '\"$0\" \"$1\" &' \"$2\" \"$1\" </dev/null >/dev/null 2>&1\n";
    struct Case {
        const char* name;
        QByteArray script;
        bool cancel;
        // No value means the run succeeds, a text is the exact message, and an empty text accepts
        // whatever failure comes.
        std::optional<QString> failure;
    };
    // In the first case the helper inherits the output, so the run lasts to its limit although the
    // installer exited with 0. In the fourth the ignored SIGTERM passes on to the helper, as
    // ignored signals stay ignored through exec.
    const std::vector<Case> cases = {
        {"holds the output after its parent exits 0", "\"$2\" \"$1\" &\n" + settled + "exit 0\n", false, QStringLiteral("命令超时：installer")},
        {"left the group, output closed, parent exits 0", setsid + settled + "exit 0\n", false, std::nullopt},
        {"double fork, output closed, parent exits 0", doubleFork + settled + "exit 0\n", false, std::nullopt},
        {"ignores SIGTERM past the limit", "trap '' TERM\n\"$2\" \"$1\" &\nwait\n", false, QStringLiteral("命令超时：installer")},
        {"left the group, cancelled", setsid + "sleep 1000\n", true, QString()},
        {"double fork, cancelled", doubleFork + "sleep 1000\n", true, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker left by the case before would end the script's waiting loop at once and give
        // the pid of an old helper.
        QFile::remove(marker);
        ASSERT_TRUE(writeScript(at("t/installer"), "#!/bin/sh\n" + c.script));
        manager->beginDeploymentForTests();
        // The cancelled cases get ten minutes, so that the limit cannot be what ends them; the
        // others must reach or beat three seconds.
        Task<WorkEnvironmentRunResult> running = manager->run(at("t/installer"), {marker, at("t/keep")}, {.timeoutMs = c.cancel ? 600000 : 3000});
        if (c.cancel) {
            ASSERT_TRUE(waitUntil([&] { return QFileInfo(marker).size() > 0; }, 20000));
            manager->cancel();
        }
        const std::optional<QString> got = failure(std::move(running), 60000);
        if (!c.failure)
            EXPECT_FALSE(got) << got->toStdString();
        else if (!c.failure->isEmpty())
            EXPECT_EQ(got.value_or(QString()), *c.failure);
        else
            EXPECT_TRUE(got.has_value());
        manager->endDeploymentForTests();
        QFile f(marker);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const qint64 helper = f.readAll().trimmed().toLongLong();
        ASSERT_GT(helper, 0);
        // Ended before the run returned, not some time later.
        EXPECT_TRUE(processGone(helper)) << helper;
        if (!c.cancel && !c.failure)
            EXPECT_TRUE(manager->logLines().contains(QStringLiteral("installer 留下 1 个仍在运行的进程，已将其结束"))) << manager->logLines().join('\n').toStdString();
        // Should the check above fail, the helper is killed here so that it does not sleep on
        // after the tests.
        if (!processGone(helper))
            ::kill(pid_t(helper), SIGKILL);
    }
}

// What a helper writes after the installer exited belongs to the run: it reaches the result and
// the log, and the helper is not cut off by a closed pipe before its last step.
TEST_F(RunnerFixture, OutputWrittenAfterTheInstallerExitedIsKept)
{
    // kill -0 sends no signal and just tells whether the installer still exists, so the helper
    // writes only once it is gone. The marker comes last: a helper ended by a closed pipe would
    // not get that far.
    ASSERT_TRUE(writeScript(at("t/installer"), "#!/bin/sh\nh=$$\n(while kill -0 $h 2>/dev/null; do sleep 0.01; done; echo late; echo late >&2; echo done > \"$1\") &\nexit 0\n"));
    const QString marker = at("late.done");
    manager->beginDeploymentForTests();
    // The run's limit is far above the test's own 60 seconds, so a time-out cannot pass for the
    // normal end.
    const WorkEnvironmentRunResult r = runTask(manager->run(at("t/installer"), {marker}, {.logOutput = true, .timeoutMs = 600000}), 60000);
    manager->endDeploymentForTests();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.standardOutput.trimmed(), QStringLiteral("late"));
    EXPECT_EQ(r.standardError.trimmed(), QStringLiteral("late"));
    EXPECT_TRUE(manager->logLines().contains(QStringLiteral("late"))) << manager->logLines().join('\n').toStdString();
    EXPECT_TRUE(QFile::exists(marker));
}

TEST_F(RunnerFixture, StepsMoveComponentsThroughActiveToReady)
{
    manager->beginDeploymentForTests();
    for (const auto& c : manager->components())
        EXPECT_EQ(c.state, WorkEnvironmentComponentState::pending) << c.spec.key.toStdString();
    manager->step(ShownText{QStringLiteral("Installing Python, Node and common commands"), {}}, 0.12, {QStringLiteral("git"), QStringLiteral("python"), QStringLiteral("7z")});
    // git and 7z are not named again and become ready, python goes through ready back to active,
    // and soffice, named in neither step, stays pending.
    manager->step(ShownText{QStringLiteral("Preparing Python document and data packages"), {}}, 0.45, {QStringLiteral("python"), QStringLiteral("pip"), QStringLiteral("uv")});
    std::map<QString, WorkEnvironmentComponentState> states;
    for (const auto& c : manager->components())
        states[c.spec.key] = c.state;
    using S = WorkEnvironmentComponentState;
    EXPECT_EQ(states[QStringLiteral("git")], S::ready);
    EXPECT_EQ(states[QStringLiteral("7z")], S::ready);
    EXPECT_EQ(states[QStringLiteral("python")], S::active);
    EXPECT_EQ(states[QStringLiteral("uv")], S::active);
    EXPECT_EQ(states[QStringLiteral("soffice")], S::pending);
    EXPECT_EQ(manager->status(), QStringLiteral("准备 Python 文档与数据依赖"));
    EXPECT_EQ(manager->progress(), 0.45);
    EXPECT_EQ(manager->logLines().last(), QStringLiteral("准备 Python 文档与数据依赖"));
    manager->endDeploymentForTests();
}

TEST_F(RunnerFixture, LogKeepsTheLastHundredFiftyTrimmedLinesAndNotifiesInBursts)
{
    int notified = 0;
    manager->addListener([&] { ++notified; });
    // Blank lines are dropped and trailing white space is cut, so four pieces leave two lines.
    manager->log(QStringLiteral("first  \n\n   \nsecond\t"));
    EXPECT_EQ(manager->logLines(), (QStringList{"first", "second"}));
    manager->log(QString(2500, QLatin1Char('x')));
    EXPECT_EQ(manager->logLines().last().size(), 2000);
    for (int i = 0; i < 160; ++i)
        manager->log(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(manager->logLines().size(), 150);
    EXPECT_EQ(manager->logLines().first(), QStringLiteral("line 10"));
    EXPECT_TRUE(waitUntil([&] { return notified > 0; }));
    // The 162 calls to log() ran without a pause for the event loop, so they share one
    // notification.
    EXPECT_EQ(notified, 1);
}

TEST_F(RunnerFixture, ToolsAreFoundInTheirFoldersInOrder)
{
    EXPECT_THROW(manager->tool(QStringLiteral("pwsh")), Error);
    try {
        manager->tool(QStringLiteral("uv"));
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("工作环境缺少命令：uv"));
    }
    // The files are added from the lowest priority to the highest. Each new one must win although
    // the earlier ones still exist, which proves the order and not just the finding.
    ASSERT_TRUE(writeScript(at("tools/powershell/pwsh"), "#!/bin/sh\n"));
    EXPECT_EQ(manager->tool(QStringLiteral("pwsh")), at("tools/powershell/pwsh"));
    ASSERT_TRUE(writeScript(at("bin/pwsh"), "#!/bin/sh\n"));
    EXPECT_EQ(manager->tool(QStringLiteral("pwsh")), at("bin/pwsh"));
    ASSERT_TRUE(writeScript(at("tools/bin/pwsh"), "#!/bin/sh\n"));
    EXPECT_EQ(manager->tool(QStringLiteral("pwsh")), at("tools/bin/pwsh"));
    EXPECT_FALSE(manager->findArchiveTool());
    ASSERT_TRUE(writeScript(at("tools/7zz"), "#!/bin/sh\n"));
    EXPECT_EQ(manager->findArchiveTool(), at("tools/7zz"));
}

TEST_F(RunnerFixture, InstallersTryTheNextSourceUnlessOneRanPastItsLimit)
{
    test::LoopbackHttpServer server;
    server.route(QStringLiteral("GET"), QStringLiteral("/a/pip/"), test::HttpReply::text(200, "a"));
    server.route(QStringLiteral("GET"), QStringLiteral("/b/pip/"), test::HttpReply::text(200, "b"));
    // The second address is the base with "/pip/" added, which matches the routes above. The
    // server has no route for "/dead", so that source counts as unavailable.
    const auto source = [&](const char* id, const char* base) {
        const QString url = server.url(QString::fromLatin1(base)).toString();
        return WorkEnvironmentSource{QString::fromLatin1(id), url, url + QStringLiteral("/pip/"), false};
    };
    WorkEnvironmentCatalogue catalogue;
    catalogue.sources[WorkEnvironmentSourceKind::pypi] = {source("pypi-a", "/a"), source("pypi-b", "/b"), source("pypi-dead", "/dead")};
    manager->setCatalogue(catalogue);
    manager->beginDeploymentForTests();

    QStringList tried;
    // Fails for whichever source comes first and succeeds for the second. The order of a and b
    // depends on their measured speed, so the checks below accept both.
    runTask(manager->withSources(WorkEnvironmentSourceKind::pypi, [&](WorkEnvironmentSource s) -> Task<void> {
        tried << s.id;
        if (tried.size() == 1)
            throw Error(ErrorKind::generic, QStringLiteral("uv 退出码 2：index down"));
        co_return;
    }));
    ASSERT_EQ(tried.size(), 2);
    EXPECT_TRUE(tried.contains(QStringLiteral("pypi-a")) && tried.contains(QStringLiteral("pypi-b"))) << "reachable ones first";
    EXPECT_TRUE(manager->logLines().contains(tried[0] + QStringLiteral(" 失败，尝试下一个源")));
    const QString ranking = manager->logLines().filter(QStringLiteral("pypi 源测速：")).value(0);
    EXPECT_TRUE(ranking.contains(QStringLiteral("pypi-dead 不可用 → 优先 ")) || ranking.contains(QStringLiteral("pypi-dead 不可用")))
        << ranking.toStdString();

    // The ranking is kept for the deployment; a time-out ends the step at once.
    tried.clear();
    // The co_return after the throw makes this a coroutine, so the exception comes out when the
    // task is awaited and not from the call itself.
    const std::function<Task<void>(WorkEnvironmentSource)> pastItsLimit = [&](WorkEnvironmentSource s) -> Task<void> {
        tried << s.id;
        throw WorkEnvironmentTimeoutError(QStringLiteral("uv"), 10);
        co_return;
    };
    try {
        runTask(manager->withSources(WorkEnvironmentSourceKind::pypi, pastItsLimit));
        ADD_FAILURE() << "the time-out was swallowed";
    } catch (const WorkEnvironmentTimeoutError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("命令超时：uv"));
    }
    // One attempt shows that a time-out is not taken as a reason to try the next source, unlike
    // the plain failure above.
    EXPECT_EQ(tried.size(), 1);
    // Still one line after two calls, so the second used the ranking of the first.
    EXPECT_EQ(manager->logLines().filter(QStringLiteral("pypi 源测速：")).size(), 1);

    try {
        // The catalogue set above lists sources for pypi alone, so npm has none and the step must
        // fail instead of passing without having done anything.
        runTask(manager->withSources(WorkEnvironmentSourceKind::npm, [](WorkEnvironmentSource) -> Task<void> { co_return; }));
        ADD_FAILURE() << "no source and no failure";
    } catch (const ShownError& e) {
        EXPECT_EQ(e.text().translated(), QStringLiteral("没有可用的下载源：npm"));
    }
    manager->endDeploymentForTests();
}
