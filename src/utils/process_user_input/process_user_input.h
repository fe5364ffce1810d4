#pragma once

#include "commands/local_command.h"
#include "skills/frontmatter.h"
#include "types/command.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/prompt_shell_execution.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <optional>

namespace tallisk {

class SessionSkillState;

enum class PromptInputMode { bash, prompt };
// "PromptInputMode.bash" or "PromptInputMode.prompt".
QString promptInputModeText(PromptInputMode mode);

// bash for a line that starts with "!" (not trimmed first).
PromptInputMode getModeFromInput(const QString& text);
// The line without its first character (the "!" of a bash line).
QString getValueFromInput(const QString& text);

struct ParsedSlashCommand {
    QString commandName;
    QString args;
    bool operator==(const ParsedSlashCommand&) const = default;
};

// None for a line that is no slash command ("/" alone, "/ x", no slash).
std::optional<ParsedSlashCommand> parseSlashCommand(const QString& text);
// Only ASCII letters, digits, ":", "-" and "_".
bool looksLikeCommand(const QString& name);

struct SlashCommandResult {
    QList<MessagePtr> messages;
    bool shouldQuery = true;
    QStringList allowedTools;
};
// No messages, ask the model, no tools: the line goes to the model as typed.
const SlashCommandResult& noCommandResult();

// The runner for a prompt command's embedded shell commands, from its shell and allowed tools.
using ShellRunnerFactory = std::function<PromptShellRunner(FrontmatterShell shell, QStringList allowedTools)>;

// Runs a slash line: a local command answers with its output messages, a prompt command with
// its meta messages and a model turn, other lines with no messages (or a usage or unknown-name
// notice). Errors a command does not handle itself propagate; the caller then sends the line
// as typed. skillState may be null.
Task<SlashCommandResult> processSlashCommand(QList<CommandPtr> commands, CommandCallContext context, QString text, QString projectId,
                                             QString sessionId, QString sessionMemory, SessionSkillState* skillState,
                                             ShellRunnerFactory makeShellRunner, std::optional<QString> userId);

} // namespace tallisk
