#pragma once

#include "tools/command_semantics.h"

namespace tallisk {

// The PowerShell form: grep, rg and findstr as grep; robocopy below 8 never an error.
CommandInterpretation interpretPowerShellCommandResult(const QString& command, int exitCode);

} // namespace tallisk
