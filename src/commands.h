#pragma once

#include "types/command.h"

#include <QtCore/QList>

#include <optional>

namespace tallisk {

// The built-in slash commands, in the order the command bar lists them; a new list each call.
QList<CommandPtr> builtInCommands();
// The built-ins whose platforms include "desktop".
QList<CommandPtr> desktopBuiltInCommands();

// The first command whose name or user-facing name is name; aliases do not count.
CommandPtr findCommand(const QString& name, const QList<CommandPtr>& commands);
bool hasCommand(const QString& name, const QList<CommandPtr>& commands);
// As findCommand; throws std::invalid_argument "Command <name> not found. Available commands:
// <every user-facing name, sorted, joined with ", ">" when there is none.
CommandPtr getCommand(const QString& name, const QList<CommandPtr>& commands);

} // namespace tallisk
