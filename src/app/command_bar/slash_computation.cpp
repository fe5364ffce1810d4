/*
 * Works out from the composer's text and caret whether to offer command suggestions, an argument
 * hint or nothing. computeSlash tries its cases in a fixed order and the first that applies
 * decides: a chip before the caret, a dismissed text, a command at the start of the input, then a
 * slash word further in. Hints are built by argumentHintFor and progressiveHint, and a missing
 * hint makes a hidden result.
 */
#include "app/command_bar/slash_computation.h"

#include "app/command_bar/chip_text.h"
#include "commands.h"
#include "commands/local_command.h"
#include "skills/prompt_command.h"
#include "utils/argument_substitution.h"

namespace tallisk {

namespace {

SlashComputation hintResult(std::optional<QString> hint)
{
    SlashComputation r;
    r.visible = hint.has_value();
    r.argumentHint = std::move(hint);
    return r;
}

std::optional<QString> progressiveHint(const CommandPtr& command, const QString& typed)
{
    const auto* prompt = command ? dynamic_cast<const PromptCommand*>(command.get()) : nullptr;
    if (!prompt || prompt->argumentNames.isEmpty())
        return std::nullopt;
    // Passes on what is typed so far as parsed arguments, next to the declared names. Other kinds
    // of command have no names and get no hint.
    return generateProgressiveArgumentHint(prompt->argumentNames, parseArguments(typed));
}

} // namespace

std::optional<QString> argumentHintFor(const CommandPtr& command, const QString& text, qsizetype firstSpace, bool onlyFirstSpaceFollows)
{
    if (!command)
        return std::nullopt;
    const auto* prompt = dynamic_cast<const PromptCommand*>(command.get());
    std::optional<QString> own;
    if (prompt)
        own = prompt->argumentHint;
    else if (const auto* local = dynamic_cast<const LocalCommand*>(command.get()))
        own = local->argumentHint;
    // A command's own hint shows just after the first space, as in "/foo ". Later, as in "/foo a
    // ", a trailing space is needed and "a " goes to the progressive hint.
    if (own && onlyFirstSpaceFollows)
        return own;
    if (text.endsWith(QLatin1Char(' ')))
        return progressiveHint(command, text.mid(firstSpace + 1));
    return std::nullopt;
}

SlashComputation computeSlash(const QString& text, qsizetype caret, const QList<CommandPtr>& commands,
                              const QList<CommandPtr>& pendingSlashCommands, const std::optional<QString>& dismissedText, bool isChinese,
                              const SkillUsageStore* usage)
{
    caret = std::clamp<qsizetype>(caret, 0, text.size());
    if (!pendingSlashCommands.isEmpty()) {
        const qsizetype chip = text.left(caret).lastIndexOf(QChar(kSlashSentinel));
        if (chip >= 0) {
            // The sentinel at index k stands for pending command k: with one sentinel before the
            // chip, k is 1.
            const int k = int(text.left(chip).count(QChar(kSlashSentinel)));
            if (k < pendingSlashCommands.size())
                return hintResult(progressiveHint(pendingSlashCommands[k], text.mid(chip + 1, caret - chip - 1)));
        }
    }
    if (dismissedText && text == *dismissedText)
        return {};
    if (isCommandInput(text) && !hasCommandArgs(text)) {
        const qsizetype space = text.indexOf(QLatin1Char(' '));
        if (space >= 0) {
            // For "/foo bar" the space is at 4, so mid(1, 3) gives "foo".
            const CommandPtr command = findCommand(text.mid(1, space - 1), commands);
            // An unknown name followed by nothing but blanks falls through to the suggestions.
            if (command || !text.mid(space + 1).trimmed().isEmpty())
                return hintResult(argumentHintFor(command, text, space, text.size() == space + 1));
        }
        SlashComputation r;
        r.suggestions = generateCommandSuggestions(text, commands, isChinese, usage);
        r.visible = !r.suggestions.isEmpty();
        return r;
    }
    if (isCommandInput(text))
        return {};
    if (const std::optional<MidInputSlashCommand> mid = findMidInputSlashCommand(text, caret)) {
        SlashComputation r;
        r.suggestions = generateCommandSuggestions(mid->token, commands, isChinese, usage);
        // Without matches the result stays hidden and midInput unset.
        if (!r.suggestions.isEmpty()) {
            r.midInput = mid;
            r.visible = true;
            return r;
        }
    }
    return {};
}

} // namespace tallisk
