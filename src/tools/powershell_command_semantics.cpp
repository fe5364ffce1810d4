/*
 * Gives the exit code of a PowerShell command line a meaning: success, information or error. The
 * line is first reduced to the bare program name of its last non-blank segment, and that name
 * picks the rule by which the code is judged. Programs without a rule of their own fail on every
 * code but zero.
 */
#include "tools/powershell_command_semantics.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {
// For `cd x; & "C:\bin\RG.exe" foo` the last piece is taken, the call operator dropped and the
// first word kept. Without quotes, folder, capitals and suffix it becomes `rg`.
QString powerShellBaseCommand(const QString& command)
{
    static const QRegularExpression separators(QStringLiteral("[;|]"));
    QString last = command;
    const QStringList pieces = command.split(separators);
    // Searching from the end skips the empty piece after a trailing separator: `rg x;` still gives
    // `rg x`.
    for (qsizetype i = pieces.size() - 1; i >= 0; --i) {
        if (!pieces[i].trimmed().isEmpty()) {
            last = pieces[i];
            break;
        }
    }
    static const QRegularExpression callOperator(QStringLiteral("^[&.]\\s+"));
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    // A blank command has no words; value(0) then gives an empty string, which matches no special
    // rule.
    QString word = last.trimmed().remove(callOperator).split(blanks, Qt::SkipEmptyParts).value(0);
    if (word.startsWith(QLatin1Char('"')) || word.startsWith(QLatin1Char('\'')))
        word.remove(0, 1);
    if (word.endsWith(QLatin1Char('"')) || word.endsWith(QLatin1Char('\'')))
        word.chop(1);
    const qsizetype slash = std::max(word.lastIndexOf(QLatin1Char('\\')), word.lastIndexOf(QLatin1Char('/')));
    if (slash >= 0)
        word = word.mid(slash + 1);
    // Lower case comes first so that `.EXE` is cut as well.
    word = word.toLower();
    if (word.endsWith(QLatin1String(".exe")))
        word.chop(4);
    return word;
}

CommandInterpretation failedWith(int exitCode)
{
    return CommandInterpretation::error(QStringLiteral("Command failed with exit code ") + QString::number(exitCode));
}
} // namespace

CommandInterpretation interpretPowerShellCommandResult(const QString& command, int exitCode)
{
    const QString base = powerShellBaseCommand(command);
    if (base == QLatin1String("grep") || base == QLatin1String("rg") || base == QLatin1String("findstr")) {
        if (exitCode == 1)
            return CommandInterpretation::info(QStringLiteral("No matches found"));
        return exitCode >= 2 ? failedWith(exitCode) : CommandInterpretation::success();
    }
    if (base == QLatin1String("robocopy")) {
        // Robocopy's code is a set of bits, and values from 8 up include a failure.
        if (exitCode >= 8)
            return failedWith(exitCode);
        if (exitCode == 0)
            return CommandInterpretation::info(QStringLiteral("No files copied (already in sync)"));
        // The lowest bit means files were copied, so 1 and 3 land here while 2, 4 and 6 fall
        // through.
        if (exitCode % 2 != 0)
            return CommandInterpretation::info(QStringLiteral("Files copied successfully"));
        return CommandInterpretation::info(QStringLiteral("Robocopy completed (no errors)"));
    }
    return exitCode == 0 ? CommandInterpretation::success() : failedWith(exitCode);
}

} // namespace tallisk
