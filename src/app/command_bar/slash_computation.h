/*
 * Declares the slash result and the functions that compute it; a default-constructed result means
 * a hidden panel.
 */
#pragma once

#include "types/command.h"
#include "utils/suggestions/command_suggestions.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class SkillUsageStore;

// What the slash panel shows for the composer's text and caret.
struct SlashComputation {
    std::optional<QString> argumentHint;
    // Set together with non-empty suggestions, when they come from a slash word inside the text.
    std::optional<MidInputSlashCommand> midInput;
    bool visible = false;
    QList<SlashCommandSuggestion> suggestions;
};

SlashComputation computeSlash(const QString& text, qsizetype caret, const QList<CommandPtr>& commands,
                              const QList<CommandPtr>& pendingSlashCommands, const std::optional<QString>& dismissedText, bool isChinese,
                              const SkillUsageStore* usage = nullptr);

// firstSpace is the index of the space after the command name; the arguments begin one past it.
std::optional<QString> argumentHintFor(const CommandPtr& command, const QString& text, qsizetype firstSpace, bool onlyFirstSpaceFollows);

} // namespace tallisk
