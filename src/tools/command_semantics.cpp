/*
 * Decides whether a shell command's exit code means failure. The command line is first cut down to
 * the first word of its last segment, and that word selects what exit code 1 means. Commands
 * outside the short list treat each nonzero code as an error.
 */
#include "tools/command_semantics.h"

#include "utils/bash/shell_tokens.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
QString baseCommand(const QString& command)
{
    QString last = command;
    // With "cat log | grep ERROR" the last segment is the grep, whose status the shell reports for
    // the line.
    try {
        const std::vector<std::string> segments = splitCompoundCommandQuoted(command.toStdString());
        if (!segments.empty())
            last = QString::fromStdString(segments.back());
    } catch (const ShellParseException&) {
        // An open quote: the whole line is the segment.
    }
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // A blank command gives an empty name, which equals none of the known ones, so its nonzero
    // codes are errors.
    return last.trimmed().split(blanks, Qt::SkipEmptyParts).value(0);
}

CommandInterpretation failedWith(int exitCode)
{
    return CommandInterpretation::error(QStringLiteral("Command failed with exit code ") + QString::number(exitCode));
}
} // namespace

CommandInterpretation interpretCommandResult(const QString& command, int exitCode, const QString&, const QString&)
{
    const QString base = baseCommand(command);
    const char* onOne = nullptr;
    static const QStringList greps{QStringLiteral("grep"), QStringLiteral("egrep"), QStringLiteral("fgrep"),
                                   QStringLiteral("rg"), QStringLiteral("ag"), QStringLiteral("ack")};
    if (greps.contains(base))
        onOne = "No matches found";
    else if (base == QLatin1String("find"))
        onOne = "Some directories were inaccessible";
    else if (base == QLatin1String("diff"))
        onOne = "Files differ";
    else if (base == QLatin1String("test") || base == QLatin1String("["))
        onOne = "Condition is false";
    // A null onOne marks a command with no special meaning for 1.
    if (!onOne)
        return exitCode == 0 ? CommandInterpretation::success() : failedWith(exitCode);
    if (exitCode == 1)
        return CommandInterpretation::info(QString::fromLatin1(onOne));
    if (exitCode >= 2)
        return failedWith(exitCode);
    return CommandInterpretation::success();
}

} // namespace tallisk
