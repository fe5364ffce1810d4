#include "platform/update_launcher.h"

namespace tallisk {

std::shared_ptr<UpdateLauncher> systemUpdateLauncher()
{
    return std::make_shared<ProcessUpdateLauncher>(
        QStringLiteral("powershell.exe"), QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                                      QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"), QStringLiteral("-File")});
}

} // namespace tallisk
