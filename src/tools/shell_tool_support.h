#pragma once

// What the Bash and PowerShell tools share of their runs.

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class TaskRegistry;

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
