/*
 * Picks a command's display name: the callback's answer if it gives one, else name.
 */
#include "types/command.h"

namespace tallisk {

QString getCommandName(const Command& command)
{
    if (command.userFacingName) {
        if (std::optional<QString> shown = command.userFacingName())
            return *shown;
    }
    return command.name;
}

} // namespace tallisk
