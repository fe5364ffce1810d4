#include "tools/shell_tool_support.h"

#include "tasks/task_registry.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/outside_loop.h"

namespace tallisk {

TaskRegistry& fallbackShellTaskRegistry()
{
    static TaskRegistry* registry = new TaskRegistry();
    return *registry;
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
    m["return_code_interpretation"] = interpretation ? Json(*interpretation) : Json(nullptr);
    m["no_output_expected"] = noOutput;
    m["_is_error"] = isError;
    return m;
}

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
