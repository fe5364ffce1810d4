#pragma once

#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"
#include "skills/local_command_result.h"
#include "skills/prompt_command.h"
#include "types/command.h"
#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionCostAccumulator;

// What a conversation's controller lends a local slash command for one send. Callbacks the
// controller cannot serve stay empty; a command that needs one then fails with a clear error.
struct CommandCallContext {
    // The send's history, the user's new line included (shared, not deep-copied).
    QList<MessagePtr> messages;
    std::function<QStringList()> readFilePaths;
    std::function<Task<CompactionResult>(QString instructions)> compact;
    std::function<Task<QString>(PromptCommandPtr command, QString arguments)> forkSkill;
    std::function<Task<QString>()> generateInsights;
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    std::function<Task<std::optional<ContextUsageData>>()> analyzeContextUsage;
    std::function<Task<QString>()> reloadPlugins;
};

struct LocalCommandModule {
    std::function<Task<LocalCommandResult>(QString arguments, CommandCallContext context)> call;
};

// A slash command that answers inside the application without a model turn.
struct LocalCommand : Command {
    LocalCommand() { kind = Kind::local; }

    QString description;
    std::optional<QString> descriptionZh;
    std::optional<QString> argumentHint;
    bool userInvocable = true;
    bool isHidden = false;
    bool isMcp = false;
    QStringList platforms{QStringLiteral("desktop")};
    CommandSource source = CommandSource::builtin;
    std::function<Task<LocalCommandModule>()> load;
};

using LocalCommandPtr = std::shared_ptr<const LocalCommand>;

// The fields every kind of command has, read from whichever kind it is.
struct CommandInfo {
    QString description;
    QString descriptionZh;
    std::optional<QString> argumentHint;
    bool userInvocable = true;
    bool isHidden = false;
    bool isMcp = false;
    QStringList platforms;
    CommandSource source = CommandSource::builtin;
    std::optional<LoadedFrom> loadedFrom;
};
CommandInfo commandInfo(const Command& command);
const PromptCommand* asPromptCommand(const Command& command);
const LocalCommand* asLocalCommand(const Command& command);

} // namespace tallisk
