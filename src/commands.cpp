#include "commands.h"

#include <stdexcept>

namespace tallisk {

namespace {

Command command(Command::Kind kind, const char* name)
{
    Command c;
    c.kind = kind;
    c.name = QString::fromLatin1(name);
    return c;
}

} // namespace

QList<Command> builtInCommands()
{
    using K = Command::Kind;
    return {
        command(K::local, "files"),
        command(K::local, "compact"),
        command(K::prompt, "security-review"),
        command(K::prompt, "review"),
        command(K::prompt, "init"),
        command(K::prompt, "commit"),
        command(K::local, "context"),
        command(K::local, "cost"),
        command(K::local, "release-notes"),
        command(K::prompt, "pr-comments"),
        command(K::prompt, "insights"),
        command(K::local, "reload-plugins"),
    };
}

std::optional<Command> findCommand(const QString& name, const QList<Command>& commands)
{
    for (const Command& c : commands) {
        if (c.name == name || getCommandName(c) == name)
            return c;
    }
    return std::nullopt;
}

bool hasCommand(const QString& name, const QList<Command>& commands)
{
    return findCommand(name, commands).has_value();
}

Command getCommand(const QString& name, const QList<Command>& commands)
{
    if (std::optional<Command> found = findCommand(name, commands))
        return *found;
    QStringList names;
    for (const Command& c : commands)
        names << getCommandName(c);
    names.sort();
    throw std::invalid_argument(
        QStringLiteral("Command %1 not found. Available commands: %2").arg(name, names.join(QStringLiteral(", "))).toStdString());
}

} // namespace tallisk
