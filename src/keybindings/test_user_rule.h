#pragma once

#include "keybindings/keybinding_resolver.h"

namespace tallisk::test {

// One entry of the user keybindings file, as the parser would give it.
inline AppUserKeybinding userRule(int index, const char* command, const char* key)
{
    AppUserKeybinding r;
    r.command = QLatin1String(command);
    r.index = index;
    r.key = QLatin1String(key);
    r.shortcut = parseAppKeybinding(QLatin1String(key)).shortcut;
    return r;
}

// A plain, always enabled command for every default binding.
inline void registerBoundCommands(AppCommandRegistry& commands)
{
    QList<AppCommand> list;
    for (const auto& b : builtinAppKeybindings())
        list << AppCommand{b.command, b.command, {}, {}, {}, true, false};
    commands.registerAll(list);
}

} // namespace tallisk::test
