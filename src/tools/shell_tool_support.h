#pragma once

// What the Bash and PowerShell tools share of their runs.

#include "tool.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class TaskRegistry;

// The project's root folder, when it has one.
std::optional<QString> shellProjectRoot(const std::function<std::optional<ResolvedProject>()>& projectProvider);
// The tool's registry when it was given one that answers, else the fallback registry.
TaskRegistry* shellTaskRegistry(const std::function<TaskRegistry*()>& tasksProvider);
// A command that is no text or only blanks is refused (100), then a time limit outside 1 to 600 s (101).
ToolValidation validateShellInput(const Json& input, const std::function<int(const Json&)>& timeoutSecondsOf);
// The command text the auto-mode classifier judges; none when the input has no text command.
std::optional<QString> shellClassifierInput(const Json& input);

// The registry of shell tasks whose tool was given none.
TaskRegistry& fallbackShellTaskRegistry();
// The input's "command" text; empty when absent or not a text.
QString shellCommandOf(const Json& input);
// The result map of a run in the foreground.
Json shellForegroundResult(const QString& cwd, const QString& command, int exitCode, const QString& out, const QString& err,
                           qint64 durationMs, const std::optional<QString>& interpretation, bool noOutput, bool isError);
// Starts the CwdChanged hooks outside the turn loop; the caller does not wait.
void dispatchShellCwdChanged(const QString& sessionId, const QString& oldCwd, const QString& newCwd);

} // namespace tallisk
