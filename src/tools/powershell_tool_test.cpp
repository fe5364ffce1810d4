/*
 * Drives PowerShellTool through its public calls, with an executable from the test support in
 * place of an installed PowerShell. makeTool builds a tool around a temporary project folder, and
 * call or runTask waits for its coroutines to finish. The sandbox root, the notification sink and
 * the folder store are shared by the whole process, so the fixture prepares them before each test
 * and resets the first two afterwards. The tests cover validation, a missing shell, the three
 * kinds of run, and when the tool is on offer.
 */
#include "tools/powershell_tool.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tests/support/async_test.h"
#include "tests/support/powershell_stand_in.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/permissions/capability_context.h"
#include "utils/shell/shell_cwd_store.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class PowerShellToolTest : public ::testing::Test {
protected:
    test::TempAppRoot appRoot;
    QTemporaryDir project;
    test::PowerShellStandIn standIn;
    // Tools get only a pointer to this registry. They are locals of the test bodies, so the
    // registry outlives them.
    TaskRegistry registry{QStringLiteral("conv-1")};

    void SetUp() override
    {
        FileToolsSandbox::warmAppDataRoot();
        // Notifications from background tasks are dropped while a test runs; TearDown takes this
        // sink away again.
        setTaskNotificationSink([](const std::optional<QString>&, const QString&) {});
        // The store is a single instance, so a folder left by an earlier test would otherwise
        // become the start folder of the next.
        ShellCwdStore::instance().clear();
    }
    void TearDown() override
    {
        setTaskNotificationSink({});
        FileToolsSandbox::resetForTests();
    }

    // Symbolic links are resolved because a temporary folder may lie behind one, and the tests
    // compare this path with the output of `pwd`.
    QString root() const { return QDir(project.path()).canonicalPath(); }

    std::unique_ptr<PowerShellTool> makeTool(bool installed = true)
    {
        PowerShellToolOptions options;
        options.sessionId = QStringLiteral("conv-1");
        options.tasksProvider = [this] { return &registry; };
        const std::optional<QString> exe = installed ? std::optional<QString>(standIn.executable()) : std::nullopt;
        // The coroutine reads exe from the lambda object, not from a copy in its own frame. The
        // tool's options hold that object, so it must live until the lookup ends.
        options.findExecutable = [exe]() -> Task<std::optional<QString>> { co_return exe; };
        const QString path = root();
        return std::make_unique<PowerShellTool>([path] {
            ResolvedProject p;
            p.meta.id = QStringLiteral("p1");
            p.local.rootPath = path;
            return p;
        },
                                                [] { return QStringLiteral("u1"); }, options);
    }

    Json call(PowerShellTool& tool, Json input) { return runTask(tool.execute(std::move(input)), 30000).data; }
};

TEST_F(PowerShellToolTest, ValidatesCommandAndTimeout)
{
    auto tool = makeTool();
    // Code 100 stands for a bad command and 101 for a bad time limit; no code means valid input.
    // The limits are tested on both sides: 0 and 601 fail, 1 and 600 pass, and 600.9 passes
    // because it is cut to 600.
    const struct {
        Json input;
        std::optional<int> code;
    } cases[] = {
        {{{"command", "  \t "}}, 100},
        {{{"command", 5}}, 100},
        {Json::object(), 100},
        {{{"command", "dir"}, {"timeout_seconds", 0}}, 101},
        {{{"command", "dir"}, {"timeout_seconds", 601}}, 101},
        {{{"command", "dir"}, {"timeout_seconds", "ten"}}, 101},
        {{{"command", "dir"}, {"timeout_seconds", 1}}, std::nullopt},
        {{{"command", "dir"}, {"timeout_seconds", 600}}, std::nullopt},
        {{{"command", "dir"}, {"timeout_seconds", 600.9}}, std::nullopt},
        {{{"command", "dir"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const ToolValidation v = runTask(tool->validateInput(c.input));
        EXPECT_EQ(v.isValid, !c.code) << c.input.dump();
        EXPECT_EQ(v.errorCode, c.code) << c.input.dump();
    }
}

TEST_F(PowerShellToolTest, WithoutPowerShellEveryRunFailsClearly)
{
    auto tool = makeTool(false);
    // Foreground and background meet the missing shell at different places but must answer with
    // the same failed result, not with a launched task.
    for (const bool background : {false, true}) {
        const Json r = call(*tool, {{"command", "Get-Date"}, {"run_in_background", background}});
        EXPECT_EQ(r["stderr"], "PowerShell is not available on this system.");
        EXPECT_EQ(r["exit_code"], PowerShellTool::kUnavailableExitCode);
        EXPECT_EQ(r["_is_error"], true);
        EXPECT_EQ(r["cwd"], root().toStdString());
    }
    // Shell mode returns a struct instead of Json, so its failure is checked separately.
    const ShellModeRunResult shell = runTask(tool->runShellMode(QStringLiteral("Get-Date")));
    EXPECT_EQ(shell.stderrText, QStringLiteral("PowerShell is not available on this system."));
    EXPECT_TRUE(shell.isError);
    EXPECT_NE(shell.exitCode, 0);
}

TEST_F(PowerShellToolTest, ForegroundRunsReportOutputExitCodeAndTimeOut)
{
    auto tool = makeTool();
    const Json ok = call(*tool, {{"command", "echo a; echo b"}});
    EXPECT_EQ(ok["stdout"], "a\nb\n");
    EXPECT_EQ(ok["exit_code"], 0);
    EXPECT_EQ(ok["_is_error"], false);
    EXPECT_EQ(ok["no_output_expected"], false);
    EXPECT_EQ(ok["command"], "echo a; echo b");

    // A command that succeeds without printing anything is the case where no output is expected.
    const Json quiet = call(*tool, {{"command", "true"}});
    EXPECT_EQ(quiet["no_output_expected"], true);

    // The last segment is `exit 3`. Its base name `exit` has no special rule, so 3 is an error,
    // and the text printed before it is kept.
    const Json failed = call(*tool, {{"command", "echo oops; exit 3"}});
    EXPECT_EQ(failed["exit_code"], 3);
    EXPECT_EQ(failed["_is_error"], true);
    EXPECT_EQ(failed["stdout"], "oops\n");

    // The message is part of the check, so the exception is caught by hand; FAIL covers the case
    // where nothing is thrown.
    try {
        call(*tool, {{"command", "sleep 5"}, {"timeout_seconds", 1}});
        FAIL() << "no time-out";
    } catch (const ToolArgumentError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("command timed out after 1s: sleep 5"));
    }

    // Only the launch is checked, since the call returns without waiting for the command's output.
    const Json started = call(*tool, {{"command", "echo later"}, {"run_in_background", true}});
    EXPECT_EQ(started["status"], "async_launched");
    EXPECT_FALSE(jsonString(started, "taskId").isEmpty());
    EXPECT_FALSE(jsonString(started, "outputFile").isEmpty());
}

TEST_F(PowerShellToolTest, ShellModeResetsAFolderOutsideTheProject)
{
    auto tool = makeTool();
    // `/` lies outside the project, so the run ends with a notice in stderr. The next run has to
    // start in the root again, both by its reported cwd and by what the shell itself prints.
    const ShellModeRunResult away = runTask(tool->runShellMode(QStringLiteral("cd /")), 30000);
    EXPECT_TRUE(away.stderrText.contains(QStringLiteral("Shell cwd was reset to ") + root())) << away.stderrText.toStdString();
    const ShellModeRunResult next = runTask(tool->runShellMode(QStringLiteral("pwd")), 30000);
    EXPECT_EQ(next.cwd, root());
    EXPECT_EQ(next.stdoutText.trimmed(), root());
    EXPECT_FALSE(next.isError);
}

TEST_F(PowerShellToolTest, DescriptionsAndAvailability)
{
    auto tool = makeTool();
    // Three lines, because the short form keeps two and marks the cut with an ellipsis.
    const QString longCommand = QStringLiteral("Get-ChildItem\n| Sort-Object\n| Select-Object -First 5");
    EXPECT_EQ(tool->renderToolUseMessage({{"command", longCommand}}, false), QStringLiteral("Get-ChildItem\n| Sort-Object\u2026"));
    EXPECT_EQ(tool->renderToolUseMessage({{"command", longCommand}}, true), longCommand);
    // This holds only for an optional that contains an empty string; nullopt would not compare
    // equal.
    EXPECT_EQ(tool->renderToolUseMessage(Json::object(), false), QString());
    EXPECT_EQ(tool->toAutoClassifierInput({{"command", "dir"}}), QStringLiteral("dir"));

    CapabilityContext linux;
    linux.platform = HostPlatform::linux;
    CapabilityContext phone;
    phone.platform = HostPlatform::android;
    // The variable belongs to the whole process, so its value is put back once the loops are done.
    const QByteArray old = qgetenv("QV_USE_POWERSHELL_TOOL");
    for (const char* value : {"1", "true"}) {
        qputenv("QV_USE_POWERSHELL_TOOL", value);
        EXPECT_TRUE(tool->isEnabled(linux)) << value;
        EXPECT_FALSE(tool->isEnabled(phone)) << value;
    }
    // The switch is compared exactly: capitals, a leading blank, zero and an empty value all leave
    // the tool off.
    for (const char* value : {"TRUE", " 1", "0", ""}) {
        qputenv("QV_USE_POWERSHELL_TOOL", value);
        EXPECT_FALSE(tool->isEnabled(linux)) << value;
    }
    qputenv("QV_USE_POWERSHELL_TOOL", old);

    // Built without options, so it has the default finder. The root check comes before the lookup,
    // so the result does not depend on whether PowerShell is installed.
    PowerShellTool rootless([] { return ResolvedProject{}; }, [] { return QStringLiteral("u1"); });
    EXPECT_THROW(runTask(rootless.execute({{"command", "dir"}})), ToolArgumentError);
}

} // namespace
} // namespace tallisk
