/*
 * Rewrites command text for the shell that will read it: quoting words, converting Windows paths
 * and null redirections, and adding a prefix command. The functions keep no state beyond their
 * compiled patterns, and the prefix function relies on the quoting one.
 */
#include "utils/shell/shell_command_text.h"

#include "utils/js_regexp.h"

namespace tallisk {

QString posixQuote(const QString& word)
{
    // The + asks for at least one character, so an empty word is quoted as '' and is not lost.
    static const JsRegExp safe = JsRegExp::compile(QStringLiteral("^[a-zA-Z0-9_@%+=:,./-]+$"));
    if (safe.matchFrom(word, 0))
        return word;
    QString inner = word;
    inner.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + inner + QLatin1Char('\'');
}

QString windowsPathToPosixPath(const QString& path)
{
    QString slashed = path;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const JsRegExp drive = JsRegExp::compile(QStringLiteral("^([A-Za-z]):[\\\\/]*(.*)$"));
    if (const auto m = drive.matchFrom(slashed, 0))
        return QLatin1Char('/') + m->captures[1].toLower() + QLatin1Char('/') + m->captures[2];
    return slashed;
}

QString rewriteWindowsNullRedirect(const QString& command)
{
    // The lookahead wants NUL to end there, so "> nullable" stays as it is, while "2>nul" keeps
    // "2>" as $1.
    static const JsRegExp nul = JsRegExp::compile(QStringLiteral("(\\d?&?>+\\s*)[Nn][Uu][Ll](?=\\s|$|[|&;)\\n])"), QStringLiteral("g"));
    return nul.replace(command, QStringLiteral("$1/dev/null"));
}

QString formatShellPrefixCommand(const QString& prefix, const QString& command)
{
    if (prefix.isEmpty())
        return command;
    const qsizetype i = prefix.lastIndexOf(QLatin1String(" -"));
    if (i <= 0)
        return posixQuote(prefix) + QLatin1Char(' ') + posixQuote(command);
    // For "/opt/wrap --log", i is 9: left(9) is the program and mid(10) the option.
    return posixQuote(prefix.left(i)) + QLatin1Char(' ') + prefix.mid(i + 1) + QLatin1Char(' ') + posixQuote(command);
}

QStringList buildPowerShellArgs(const QString& command)
{
    return {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), command};
}

} // namespace tallisk
