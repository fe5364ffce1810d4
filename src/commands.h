#pragma once

#include "types/command.h"

#include <QtCore/QList>

#include <optional>

namespace tallisk {

// The built-in slash commands, in the order the command bar lists them; a new list each call.
QList<Command> builtInCommands();

// The first command whose name or user-facing name is name; aliases do not count.
std::optional<Command> findCommand(const QString& name, const QList<Command>& commands);
bool hasCommand(const QString& name, const QList<Command>& commands);
// As findCommand; throws std::invalid_argument "Command <name> not found. Available commands:
// <every user-facing name, sorted, joined with ", ">" when there is none.
Command getCommand(const QString& name, const QList<Command>& commands);

} // namespace tallisk
