/*
 * Builds the Windows hand-off: a ProcessUpdateLauncher that runs PowerShell with fixed leading
 * arguments.
 */
#include "platform/update_launcher.h"

#include "utils/shell/system_programs.h"

namespace tallisk {

std::shared_ptr<UpdateLauncher> systemUpdateLauncher()
{
    // The -File switch must stay last: PowerShell reads the next argument as the script, and
    // runLauncher() appends the script there.
    return std::make_shared<ProcessUpdateLauncher>(windowsSystemProgram(QStringLiteral("WindowsPowerShell\\v1.0\\powershell.exe")),
                                                   QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                                               QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                                               QStringLiteral("-File")});
}

} // namespace tallisk
