/*
 * Runs PowerShell commands in three ways: in the foreground with a time limit, as a background
 * task, and for the user's shell mode. Each way enters scope_, settles the project root and then
 * asks powershellProvider for the shell. A missing root is thrown as an error, while a missing
 * PowerShell comes back as a failed result with its own exit code. Finished foreground and shell
 * mode runs get their meaning from interpretPowerShellCommandResult. Agent commands start in the
 * project root; only shell mode reads and updates the folder kept in ShellCwdStore.
 */
#include "tools/powershell_tool.h"

#include "tasks/local_shell/local_shell_task.h"
#include "tasks/task_registry.h"
#include "tools/shell_tool_support.h"
#include "tools/powershell_command_semantics.h"
#include "utils/async/timeout.h"
#include "utils/failures.h"
#include "utils/permissions/capability_context.h"
#include "utils/shell/process_environment.h"
#include "utils/shell/session_environment.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_exec.h"
#include "utils/shell/shell_provider.h"

#include <QtCore/QElapsedTimer>

#include <climits>
#include <cmath>

namespace tallisk {

namespace {
const char kNoRoot[] = "project has no working directory (rootPath)";

// Cut toward zero; absent counts as the default.
int timeoutSecondsOf(const Json& input)
{
    const auto it = input.find("timeout_seconds");
    if (it == input.end() || it->is_null())
        return PowerShellTool::kDefaultTimeoutSeconds;
    // INT_MIN lies below every usable limit, so text such as "ten" is refused by the range check
    // in validation instead of quietly becoming the default.
    if (!it->is_number())
        return INT_MIN;
    const double v = it->get<double>();
    // Converting a double that does not fit into int is undefined, so large values are caught
    // before the cast. NaN compares false with zero and ends as INT_MIN.
    if (!std::isfinite(v) || v > 1e9 || v < -1e9)
        return v > 0 ? INT_MAX : INT_MIN;
    // 600.9 becomes 600 and passes as the maximum; 0.5 becomes 0.
    return int(std::trunc(v));
}

// A missing PowerShell is a failed run: the model and the card must not read it as success.
Json unavailableMap(const QString& cwd, const QString& command)
{
    // The duration is 0 because nothing ran. The last two arguments say that output is present,
    // namely the text in stderr, and that the run is an error.
    return shellForegroundResult(cwd, command, PowerShellTool::kUnavailableExitCode, QString(), PowerShellTool::unavailableText(), 0,
                         std::nullopt, false, true);
}

} // namespace

PowerShellTool::PowerShellTool(ProjectProvider projectProvider, UserIdProvider userIdProvider, Options options)
    : projectProvider_(std::move(projectProvider)), userIdProvider_(std::move(userIdProvider)), options_(std::move(options))
{
    // A caller's own finder wins; the search of the system is only the default.
    if (!options_.findExecutable)
        options_.findExecutable = []() { return findPowerShell(); };
    ensureLocalShellKillerRegistered();
}

PowerShellTool::~PowerShellTool() = default;

QString PowerShellTool::unavailableText()
{
    return QStringLiteral("PowerShell is not available on this system.");
}

QString PowerShellTool::description() const
{
    return QStringLiteral(
        "Executes a PowerShell command in the active project's root directory and returns stdout, stderr, and the exit code. "
        "Runs with `-NoProfile -NonInteractive`. Registered only on Windows with the PowerShell tool enabled.\n\n"
        "Use this for terminal operations (git, npm, docker, PS cmdlets), not file operations. PowerShell-native cmdlets "
        "signal failure via $? rather than exit codes; external executables set $LASTEXITCODE.");
}

Json PowerShellTool::parametersSchema() const
{
    Json props = Json::object();
    props["command"] = {{"type", "string"}, {"description", "The PowerShell command to execute."}};
    // The numbers in this text repeat kDefaultTimeoutSeconds and kMaxTimeoutSeconds by hand and
    // must change with them.
    props["timeout_seconds"] = {{"type", "integer"}, {"description", "Optional execution timeout. Default 60 s; max 600 s."}};
    props["run_in_background"] = {
        {"type", "boolean"},
        {"description", "When true, spawn the command as a background task and return immediately with a `taskId` + `outputFile`."}};
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = props;
    schema["required"] = Json::array({"command"});
    schema["additionalProperties"] = false;
    return schema;
}

bool PowerShellTool::isEnabled(const CapabilityContext& capabilityContext) const
{
    // The platform is checked before the switch, so a platform outside these three stays off
    // whatever the switch says.
    const HostPlatform p = capabilityContext.platform;
    if (p != HostPlatform::macOS && p != HostPlatform::linux && p != HostPlatform::windows)
        return false;
    return isPowerShellToolEnabled();
}

std::optional<QString> PowerShellTool::renderToolUseMessage(const Json& input, bool verbose) const
{
    const QString command = shellCommandOf(input);
    // An absent command gives an empty string, not nullopt.
    if (command.isEmpty())
        return QString();
    return verbose ? command : BashTool::truncateCommand(command);
}

std::optional<QString> PowerShellTool::toAutoClassifierInput(const Json& input) const
{
    return shellClassifierInput(input);
}

Task<ToolValidation> PowerShellTool::validateInput(const Json& input)
{
    // The same parser serves validation and execution, so the limit that was checked is the limit
    // that is used.
    co_return validateShellInput(input, timeoutSecondsOf);
}

std::optional<QString> PowerShellTool::rootPath() const
{
    return shellProjectRoot(projectProvider_);
}

TaskRegistry* PowerShellTool::registry() const
{
    return shellTaskRegistry(options_.tasksProvider);
}

// The executable is looked up on every call, so a PowerShell installed, moved or removed meanwhile
// is noticed. The provider is kept while the path stays the same. Callers hold a shared pointer,
// so a running command keeps its provider even when provider_ is replaced.
Task<std::shared_ptr<ShellProvider>> PowerShellTool::powershellProvider()
{
    const std::optional<QString> path = co_await options_.findExecutable();
    if (!path) {
        provider_.reset();
        co_return nullptr;
    }
    if (!provider_ || provider_->shellPath() != *path)
        provider_ = createPowerShellProvider(*path);
    co_return provider_;
}

Task<Json> PowerShellTool::executeData(Json input)
{
    co_await scope_.enter();
    const std::optional<QString> root = rootPath();
    if (!root)
        throw ToolArgumentError(QString::fromLatin1(kNoRoot));
    const QString command = shellCommandOf(input);
    // The background path does not read timeout_seconds: the task is started without a limit from
    // this tool, and the answer names its output file instead of carrying output.
    if (jsonBool(input, "run_in_background")) {
        std::shared_ptr<ShellProvider> provider = co_await powershellProvider();
        if (!provider)
            co_return unavailableMap(*root, command);
        // Calling an empty std::function would throw, so without a provider the user id is empty.
        const QString userId = userIdProvider_ ? userIdProvider_() : QString();
        const auto task = co_await spawnShellTask(command, *root, BashTool::shortCommandLabel(command), provider, registry(), userId);
        Json m = Json::object();
        m["status"] = "async_launched";
        m["taskId"] = task->id;
        m["command"] = command;
        m["cwd"] = *root;
        m["outputFile"] = task->outputFile;
        co_return m;
    }
    const int timeoutSeconds = timeoutSecondsOf(input);
    try {
        // Awaited inside the try so that failures raised during the run reach the handlers below.
        // They are tried from the top: argument errors and cancellation pass through unchanged
        // before the broader handlers can add "command failed" to them.
        co_return co_await runForeground(*root, command, timeoutSeconds);
    } catch (const ToolArgumentError&) {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const TimeoutError&) {
        // A time-out can arrive as this exception or as run.timedOut in runForeground; both give
        // the same message.
        throw ToolArgumentError(QStringLiteral("command timed out after %1s: %2").arg(timeoutSeconds).arg(command));
    } catch (const Error& e) {
        throw ToolArgumentError(QStringLiteral("command failed: ") + e.message());
    } catch (const std::exception& e) {
        throw ToolArgumentError(QStringLiteral("command failed: ") + QString::fromUtf8(e.what()));
    }
}

// Root and command are taken by value, so the coroutine owns them across its suspensions.
Task<Json> PowerShellTool::runForeground(QString root, QString command, int timeoutSeconds)
{
    std::shared_ptr<ShellProvider> provider = co_await powershellProvider();
    if (!provider)
        co_return unavailableMap(root, command);
    // Outside a tool call that can be aborted the pointer may be null; the run then gets no abort
    // signal.
    std::shared_ptr<AbortSignal> signal = currentToolAbortSignal();
    std::optional<AbortSignal> abort;
    if (signal)
        abort = *signal;
    // Started after the lookup, so the duration leaves out the time spent finding the executable.
    QElapsedTimer clock;
    clock.start();
    const ShellExecResult run = co_await execShell(provider, command, root, abort, std::chrono::seconds(timeoutSeconds));
    // Checked before a result is built: a timed-out foreground run ends as an error, without its
    // partial output.
    if (run.timedOut)
        throw ToolArgumentError(QStringLiteral("command timed out after %1s: %2").arg(timeoutSeconds).arg(command));
    const qint64 duration = clock.elapsed();
    const QString out = BashTool::clipOutput(run.stdoutText, run.stdoutOmittedBytes);
    const QString err = BashTool::clipOutput(run.stderrText);
    // For example, `rg` ending with 1 is reported as no matches and not as an error.
    const CommandInterpretation meaning = interpretPowerShellCommandResult(command, run.exitCode);
    // The run counts as silent only when both streams are empty. An interrupted run is an error
    // even if its exit code would pass.
    co_return shellForegroundResult(root, command, run.exitCode, out, err, duration, meaning.returnCodeInterpretation,
                            out.isEmpty() && err.isEmpty(), meaning.isError || run.interrupted);
}

Task<ShellModeRunResult> PowerShellTool::runShellMode(QString command, std::function<void(const ShellProgress&)> onProgress,
                                                      std::optional<AbortSignal> signal)
{
    co_await scope_.enter();
    const std::optional<QString> root = rootPath();
    // Shell mode raises StateError here, where the agent path raises ToolArgumentError for the
    // same lack of a root.
    if (!root)
        throw StateError(QString::fromLatin1(kNoRoot));
    // The start folder comes from the store that is updated for the same root after the run, so it
    // need not be the root itself.
    const QString cwd = ShellCwdStore::instance().resolve(*root);
    ShellModeRunResult result;
    result.cwd = cwd;
    std::shared_ptr<ShellProvider> provider = co_await powershellProvider();
    if (!provider) {
        result.stderrText = unavailableText();
        result.exitCode = kUnavailableExitCode;
        result.isError = true;
        co_return result;
    }
    QElapsedTimer clock;
    clock.start();
    ExecShellOptions options;
    options.onProgress = std::move(onProgress);
    options.runId = QStringLiteral("bash-mode");
    const ShellExecResult run =
        co_await execShell(provider, command, cwd, signal, std::chrono::seconds(kShellModeTimeoutSeconds), options);
    result.durationMs = clock.elapsed();
    // The command is still running, so its process is handed to a task and the folder store is
    // left alone. There is no exit code yet; -1 fills the field, and isError is not set from it.
    if (run.backgrounded && run.process) {
        const auto task = co_await adoptShellTask(command, run.cwdFile, BashTool::shortCommandLabel(command), run.outputFile,
                                                  run.process, registry());
        result.exitCode = -1;
        result.backgroundTaskId = task->id;
        result.outputFile = task->outputFile;
        co_return result;
    }
    const std::optional<QString> notice = ShellCwdStore::instance().update(*root, run.finalCwd);
    // The change is announced only if the command ended in a folder other than its start folder
    // and there is a session to name.
    if (run.finalCwd && *run.finalCwd != cwd && !options_.sessionId.isEmpty()) {
        clearCwdEnvFiles();
        dispatchShellCwdChanged(options_.sessionId, cwd, *run.finalCwd);
    }
    QString err = run.stderrText;
    // Trimming first avoids a blank line: "warn\n" and the notice become two adjacent lines. With
    // an empty stderr the notice stands alone.
    if (notice)
        err = err.isEmpty() ? *notice : err.trimmed() + QLatin1Char('\n') + *notice;
    const CommandInterpretation meaning = interpretPowerShellCommandResult(command, run.exitCode);
    result.stdoutText = run.stdoutText;
    result.stderrText = err;
    result.exitCode = run.exitCode;
    result.timedOut = run.timedOut;
    result.interrupted = run.interrupted;
    // Unlike the foreground run, a time-out is not thrown here: the output so far is returned and
    // marked as an error.
    result.isError = meaning.isError || run.timedOut || run.interrupted;
    co_return result;
}

} // namespace tallisk
