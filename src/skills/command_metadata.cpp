/*
 * Builds the tags that announce a command or skill in a message, and a shell runner that refuses
 * everything. commandLoadingMetadata picks between the two tag forms from the command's fields.
 */
#include "skills/command_metadata.h"

#include "skills/prompt_command.h"

namespace tallisk {

QString slashLoadingMetadata(const QString& name, const QString& arguments)
{
    QString out = QStringLiteral("<command-message>") + name + QStringLiteral("</command-message>\n<command-name>/") + name
                  + QStringLiteral("</command-name>");
    if (!arguments.isEmpty())
        out += QStringLiteral("\n<command-args>") + arguments + QStringLiteral("</command-args>");
    return out;
}

QString skillLoadingMetadata(const QString& name)
{
    return QStringLiteral("<command-message>") + name + QStringLiteral("</command-message>\n<command-name>") + name
           + QStringLiteral("</command-name>\n<skill-format>true</skill-format>");
}

QString commandLoadingMetadata(const PromptCommand& command, const QString& arguments)
{
    // Tested first, so a user-invocable command gets the slash form wherever it was loaded from.
    if (command.userInvocable)
        return slashLoadingMetadata(command.name, arguments);
    if (command.loadedFrom) {
        switch (*command.loadedFrom) {
        case LoadedFrom::skills:
        case LoadedFrom::plugin:
        case LoadedFrom::mcp:
        // The skill form has no place for arguments, so they are dropped here.
        case LoadedFrom::bundled: return skillLoadingMetadata(command.name);
        case LoadedFrom::commandsDeprecated:
        case LoadedFrom::managed: break;
        }
    }
    return slashLoadingMetadata(command.name, arguments);
}

PromptShellRunner denyPromptShell()
{
    return [](const QString&, const AbortSignal&) -> Task<PromptShellResult> {
        throw PromptShellPermissionError(QStringLiteral("Shell execution is unavailable"));
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself instead of travelling through the Task.
        co_return PromptShellResult{};
    };
}

} // namespace tallisk
