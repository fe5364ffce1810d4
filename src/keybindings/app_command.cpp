#include "keybindings/app_command.h"

namespace tallisk {

AppCommandRegistry& AppCommandRegistry::instance()
{
    static AppCommandRegistry registry;
    return registry;
}

void AppCommandRegistry::registerAll(const QList<AppCommand>& list)
{
    commands += list;
}

const AppCommand* AppCommandRegistry::maybeFind(const QString& id) const
{
    for (const auto& c : commands)
        if (c.id == id)
            return &c;
    return nullptr;
}

} // namespace tallisk
