#pragma once

#include "keybindings/context_keys.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

struct AppCommandInvocation {
    std::optional<Json> args;
    QString source;
};

// An action that the menu bar or a shortcut can trigger, named by a dotted id.
struct AppCommand {
    QString id;
    QString label;
    std::function<void(const AppCommandInvocation&)> execute;
    std::function<bool(const AppContextKeys&)> enabledWhen;
    std::function<bool(const AppContextKeys&)> checkedWhen;
    bool track = true;
    bool dispatchToFocusedView = false;

    bool isEnabled(const AppContextKeys& keys) const { return !enabledWhen || enabledWhen(keys); }
};

// Filled once at start-up; commands are found by id only.
class AppCommandRegistry {
public:
    static AppCommandRegistry& instance();
    void registerAll(const QList<AppCommand>& commands);
    const AppCommand* maybeFind(const QString& id) const;
    const QList<AppCommand>& all() const { return commands; }

private:
    QList<AppCommand> commands;
};

} // namespace tallisk
