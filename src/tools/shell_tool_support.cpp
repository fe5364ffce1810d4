/*
 * Helpers shared by shell tools: they find the project root and task registry through optional
 * providers, check the input, build the result map and announce a changed working directory. They
 * are free functions, and the one state they share is the fallback registry.
 */
#include "tools/shell_tool_support.h"

#include "tasks/task_registry.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"

namespace tallisk {

// Created on first use and never deleted, so the reference stays valid until the process ends,
// even during static destruction.
TaskRegistry& fallbackShellTaskRegistry()
{
    static TaskRegistry* registry = new TaskRegistry();
    return *registry;
}

// A missing provider, no project and an unset or empty root all give nullopt, so a returned path
// is never empty.
std::optional<QString> shellProjectRoot(const std::function<std::optional<ResolvedProject>()>& projectProvider)
{
    if (!projectProvider)
        return std::nullopt;
    const std::optional<ResolvedProject> project = projectProvider();
    if (!project || !project->local.rootPath || project->local.rootPath->isEmpty())
        return std::nullopt;
    return project->local.rootPath;
}

// Never returns null: a missing provider, or one that yields null, leads to the fallback.
TaskRegistry* shellTaskRegistry(const std::function<TaskRegistry*()>& tasksProvider)
{
    if (tasksProvider)
        if (TaskRegistry* r = tasksProvider())
            return r;
    return &fallbackShellTaskRegistry();
}

ToolValidation validateShellInput(const Json& input, const std::function<int(const Json&)>& timeoutSecondsOf)
{
    // Checked first, so input with both faults reports code 100. A command of blanks counts as
    // empty.
    if (shellCommandOf(input).trimmed().isEmpty())
        return ToolValidation::invalid(QStringLiteral("command must be a non-empty string"), 100);
    const int timeoutSeconds = timeoutSecondsOf(input);
    // Both ends are allowed: 1 and 600 pass, 0 and 601 do not.
    if (timeoutSeconds < 1 || timeoutSeconds > 600)
        return ToolValidation::invalid(QStringLiteral("timeout_seconds must be between 1 and 600"), 101);
    return ToolValidation::valid();
}

// Unlike shellCommandOf(), tells a missing command (nullopt) from an empty one.
std::optional<QString> shellClassifierInput(const Json& input)
{
    const auto it = input.find("command");
    if (it == input.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QString shellCommandOf(const Json& input)
{
    const auto it = input.find("command");
    if (it == input.end() || !it->is_string())
        return {};
    return QString::fromStdString(it->get<std::string>());
}

Json shellForegroundResult(const QString& cwd, const QString& command, int exitCode, const QString& out, const QString& err,
                           qint64 durationMs, const std::optional<QString>& interpretation, bool noOutput, bool isError)
{
    Json m = Json::object();
    m["cwd"] = cwd;
    m["command"] = command;
    m["exit_code"] = exitCode;
    m["stdout"] = out;
    m["stderr"] = err;
    m["duration_ms"] = durationMs;
    // Written as null when there is none, so the map has the same keys for every command.
    m["return_code_interpretation"] = interpretation ? Json(*interpretation) : Json(nullptr);
    m["no_output_expected"] = noOutput;
    m["_is_error"] = isError;
    return m;
}

// Does not compare the two directories, so the caller decides whether there was a change. The
// hooks run detached, and this returns without waiting for them.
void dispatchShellCwdChanged(const QString& sessionId, const QString& oldCwd, const QString& newCwd)
{
    auto input = std::make_shared<CwdChangedInput>();
    input->sessionId = sessionId;
    input->transcriptPath = transcriptPathFor(sessionId);
    input->oldCwd = oldCwd;
    input->newCwd = newCwd;
    spawnDetached(dispatchOutsideLoop(std::move(input)), "CwdChanged hooks");
}

} // namespace tallisk
