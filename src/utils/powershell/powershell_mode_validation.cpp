/*
 * Decides whether a parsed PowerShell command gets an allow verdict because edits are accepted.
 * checkPowerShellPermissionMode first turns away unparsed, flagged or empty input, then risky
 * combinations of commands, and last puts each command through elementPasses. A single refusal
 * makes the whole result passthrough; no verdict here denies a command.
 */
#include "utils/powershell/powershell_mode_validation.h"

#include "utils/powershell/powershell_read_only.h"

namespace tallisk {

namespace {

const PsModeResult kAllow{PsModeVerdict::allow};
const PsModeResult kPassthrough{PsModeVerdict::passthrough};

bool isWriteCmdlet(const QString& canonical)
{
    return canonical == QLatin1String("set-content") || canonical == QLatin1String("add-content") ||
           canonical == QLatin1String("remove-item") || canonical == QLatin1String("clear-content");
}

bool isOutputCmdlet(const QString& canonical)
{
    static const QSet<QString> names{QStringLiteral("format-table"),  QStringLiteral("format-list"),   QStringLiteral("format-wide"),
                                     QStringLiteral("format-custom"), QStringLiteral("measure-object"), QStringLiteral("select-object"),
                                     QStringLiteral("sort-object"),   QStringLiteral("group-object"),  QStringLiteral("where-object"),
                                     QStringLiteral("out-string"),    QStringLiteral("out-host")};
    return names.contains(canonical);
}

// False when the element keeps the command out of acceptEdits.
bool elementPasses(const ParsedCommandElement& e, const QString& text, bool checkKinds)
{
    if (e.elementType != QLatin1String("CommandAst") || e.nameType == QLatin1String("application"))
        return false;
    if (checkKinds && e.elementTypes) {
        for (qsizetype i = 0; i < e.args.size(); ++i) {
            const std::optional<QString> kind = e.argKind(i);
            if (!kind)
                continue;
            // Any other kind, such as a variable, has a value that the text does not show.
            if (*kind != QLatin1String("StringConstant") && *kind != QLatin1String("Parameter"))
                return false;
            if (*kind == QLatin1String("Parameter")) {
                // "-Path:$x" is one argument of kind Parameter, so its kind alone says nothing
                // about the value behind the colon.
                const qsizetype colon = e.args[i].indexOf(QLatin1Char(':'));
                if (colon > 0 && holdsPsValueCharacter(e.args[i].mid(colon + 1)))
                    return false;
            }
        }
    }
    const QString canonical = resolveToCanonical(e.name);
    if (canonical == QLatin1String("out-null"))
        return true;
    // An output cmdlet that is not allowlisted goes on to the write test and fails there, since no
    // name is in both lists.
    if (isOutputCmdlet(canonical) && isAllowlistedCommand(e, text))
        return true;
    if (!isWriteCmdlet(canonical))
        return false;
    return !argLeaksValue(text, &e);
}

} // namespace

PsModeResult checkPowerShellPermissionMode(const ParsedPowerShellCommand& parsed, const QString& text, bool acceptEdits)
{
    if (!acceptEdits || !parsed.valid)
        return kPassthrough;
    if (deriveSecurityFlags(parsed).any())
        return kPassthrough;
    if (parsed.statements.empty())
        return kPassthrough;
    size_t total = 0;
    for (const ParsedStatement& s : parsed.statements)
        total += s.commands.size();
    // A lone command has nothing to combine with; a lone New-Item is still refused by
    // elementPasses, which knows neither list to hold it.
    if (total > 1) {
        bool cwd = false, write = false, link = false;
        for (const ParsedStatement& s : parsed.statements)
            for (const ParsedCommandElement& c : s.commands) {
                if (c.elementType != QLatin1String("CommandAst"))
                    continue;
                // After "cd sub; Set-Content a.txt" the file lies in another folder than the one
                // current now, so a relative path cannot be judged. The order of the two is not
                // looked at.
                cwd = cwd || isCwdChangingCmdlet(c.name);
                write = write || isWriteCmdlet(resolveToCanonical(c.name));
                // A link made earlier in the line can lead a later path elsewhere, so it is
                // refused even where no write cmdlet is found.
                link = link || isSymlinkCreatingCommand(c);
            }
        if ((cwd && write) || link)
            return kPassthrough;
    }
    for (const ParsedStatement& s : parsed.statements) {
        for (const ParsedCommandElement& c : s.commands)
            if (!elementPasses(c, text, true))
                return kPassthrough;
        if (s.nestedCommands)
            for (const ParsedCommandElement& c : *s.nestedCommands)
                if (!elementPasses(c, text, false))
                    return kPassthrough;
    }
    // Reached only when no command, nested ones included, was refused.
    return kAllow;
}

bool isSymlinkCreatingCommand(const ParsedCommandElement& element)
{
    if (resolveToCanonical(element.name) != QLatin1String("new-item"))
        return false;
    const QString itemType = QStringLiteral("-itemtype");
    const QString type = QStringLiteral("-type");
    for (qsizetype i = 0; i < element.args.size(); ++i) {
        QString a = element.args[i];
        if (a.isEmpty())
            continue;
        // PowerShell takes several dash characters for a parameter; they become "-" so that one
        // comparison serves for all.
        if (isPsDash(a.front()) || a.front() == QLatin1Char('/'))
            a[0] = QLatin1Char('-');
        a = a.toLower();
        QString parameter = a;
        QString value;
        const qsizetype colon = a.indexOf(QLatin1Char(':'), 1);
        // The value may be joined, as in "-ItemType:Junction", or be the next argument. A
        // parameter at the very end gets an empty value, which names no link type.
        if (colon >= 1) {
            parameter = a.left(colon);
            value = a.mid(colon + 1);
        } else {
            value = i + 1 < element.args.size() ? element.args[i + 1].toLower() : QString();
        }
        parameter.remove(QLatin1Char('`'));
        // PowerShell accepts shortened parameter names, so the test asks whether the full name
        // starts with what was written: "-it" and "-ty" count, "-i" does not. A prefix that fits
        // by chance does no harm, as the value must still be a link type.
        const bool names = (parameter.size() >= 3 && itemType.startsWith(parameter)) || type.startsWith(parameter);
        if (!names)
            continue;
        // Backticks and quotes go before the comparison, so "'Symbolic`Link'" is compared as
        // "symboliclink".
        value.remove(QLatin1Char('`'));
        if (value.startsWith(QLatin1Char('\'')) || value.startsWith(QLatin1Char('"')))
            value.remove(0, 1);
        if (value.endsWith(QLatin1Char('\'')) || value.endsWith(QLatin1Char('"')))
            value.chop(1);
        if (value == QLatin1String("symboliclink") || value == QLatin1String("junction") || value == QLatin1String("hardlink"))
            return true;
    }
    return false;
}

} // namespace tallisk
