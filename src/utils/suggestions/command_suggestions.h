#pragma once

#include "types/command.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class SkillUsageStore;

// One row of the slash panel.
struct SlashCommandSuggestion {
    QString id;
    QString displayText;
    QString description;
    CommandPtr command;
};

// A "/command" typed inside a message, ending at the caret.
struct MidInputSlashCommand {
    QString token;
    qsizetype startPos = 0;
    bool operator==(const MidInputSlashCommand&) const = default;
};

struct BitapResult {
    bool isMatch = false;
    double score = 1.0; // 0.001 is perfect, larger is worse
};

bool isCommandInput(const QString& text);
// "/name args" with the arguments begun: a space, and not at the end.
bool hasCommandArgs(const QString& text);
std::optional<MidInputSlashCommand> findMidInputSlashCommand(const QString& text, qsizetype cursor);

// Rows for a slash line: all visible commands for "/" alone, else the fuzzy matches best first.
// The usage store ranks skills; without one, the application's.
QList<SlashCommandSuggestion> generateCommandSuggestions(const QString& text, const QList<CommandPtr>& commands, bool isChinese,
                                                         const SkillUsageStore* usage = nullptr);

QString getCommandId(const Command& command);
QString formatDescriptionWithSource(const Command& command, bool isChinese);

QHash<QChar, quint64> createPatternAlphabet(const QString& pattern);
// text must be lower-cased already; patterns over 32 characters never match.
BitapResult bitapSearch(const QString& text, const QString& pattern, const QHash<QChar, quint64>& alphabet);

} // namespace tallisk
