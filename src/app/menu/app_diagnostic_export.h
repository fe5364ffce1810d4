#pragma once

#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

namespace tallisk {

class StateContainer;
struct AppCommandInvocation;

// The handler of "app.exportDiagnostics": confirms (with the opt-in for native crash dumps
// and, while nobody is signed in, the choice of the local account), captures what the app
// knows, asks where to save and writes the archive, reporting in toasts. One run at a time;
// never fails for an export error.
Task<void> exportDiagnosticLogs(AppCommandInvocation invocation, StateContainer* container);

// "diagnostics_2025-03-01T14-05-09.zip" for that local time.
QString diagnosticExportFileName(const QDateTime& localTime);

// Whether an export runs now.
bool diagnosticExportRunning();

} // namespace tallisk
