/*
 * Fills the placeholders of a text from a typed arguments line, and handles the declared argument
 * names that go with it. The line is first split into words; then named, indexed, positional and
 * whole-line placeholders are replaced in successive passes over the same string, so their order
 * matters.
 */
#include "utils/argument_substitution.h"

#include "utils/bash/shell_tokens.h"
#include "utils/js_regexp.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

QStringList parseArguments(const QString& arguments)
{
    if (arguments.trimmed().isEmpty())
        return {};
    QStringList words;
    try {
        for (const ShellToken& t : tokenizeShell(arguments.toStdString())) {
            // An unquoted *.md is an argument too; dropping it would lose what the user typed.
            if (t.isWord() || t.isGlob())
                words << QString::fromStdString(t.text);
        }
    } catch (const ShellParseException&) {
        // Quote characters stay in the words here: 'open quote b gives 'open, quote and b.
        return arguments.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    return words;
}

QString substituteArguments(const QString& text, const QString& arguments, const QStringList& argumentNames)
{
    const QStringList args = parseArguments(arguments);
    // Positions count from 0, and one without an argument yields an empty string, so its
    // placeholder vanishes.
    const auto at = [&](qsizetype i) { return i >= 0 && i < args.size() ? args.at(i) : QString(); };
    QString out = text;
    // Replacements are literal: an argument's own "$1" or "$&" is never read as a placeholder.
    for (qsizetype i = 0; i < argumentNames.size(); ++i) {
        if (argumentNames.at(i).isEmpty())
            continue;
        // The name is escaped to match literally, and the lookahead keeps $file from matching
        // inside $files or $file[0].
        const JsRegExp re = JsRegExp::compile(
            QStringLiteral("\\$") + QRegularExpression::escape(argumentNames.at(i)) + QStringLiteral("(?![\\[\\w])"),
            QStringLiteral("g"));
        if (re.isValid())
            out = re.replace(out, [&](const JsMatch&) { return at(i); });
    }
    // Has to run before the plain $ARGUMENTS pass, which would match the front of $ARGUMENTS[1]
    // and leave "[1]" behind.
    static const JsRegExp indexed = JsRegExp::compile(QStringLiteral("\\$ARGUMENTS\\[(\\d+)\\]"), QStringLiteral("g"));
    out = indexed.replace(out, [&](const JsMatch& m) { return at(m.captures.at(1).toLongLong()); });
    static const JsRegExp positional = JsRegExp::compile(QStringLiteral("\\$(\\d+)(?!\\w)"), QStringLiteral("g"));
    out = positional.replace(out, [&](const JsMatch& m) { return at(m.captures.at(1).toLongLong()); });
    static const JsRegExp whole = JsRegExp::compile(QStringLiteral("\\$ARGUMENTS"), QStringLiteral("g"));
    // Inserts the line as typed, quotes included, not the split words.
    out = whole.replace(out, [&](const JsMatch&) { return arguments; });
    if (out == text && !arguments.isEmpty())
        out += QStringLiteral("\n\nARGUMENTS: ") + arguments;
    return out;
}

QStringList parseArgumentNames(const Json& value)
{
    QStringList raw;
    if (value.is_null())
        return {};
    // Values that are not strings become their JSON text, so a 2 in a list turns into "2" and is
    // then dropped as all digits.
    const auto textOf = [](const Json& v) {
        return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
    };
    if (value.is_array()) {
        for (const Json& v : value)
            raw << textOf(v);
    } else {
        raw = textOf(value).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    static const QRegularExpression digits(QStringLiteral("^\\d+$"));
    QStringList names;
    for (const QString& n : raw) {
        const QString t = n.trimmed();
        if (!t.isEmpty() && !digits.match(t).hasMatch())
            names << t;
    }
    return names;
}

std::optional<QString> generateProgressiveArgumentHint(const QStringList& argumentNames, const QStringList& typedArguments)
{
    QStringList rest;
    // Only the number of typed arguments counts: one typed for file and mode leaves "[mode]".
    for (qsizetype i = typedArguments.size(); i < argumentNames.size(); ++i)
        rest << QLatin1Char('[') + argumentNames.at(i) + QLatin1Char(']');
    if (rest.isEmpty())
        return std::nullopt;
    return rest.join(QLatin1Char(' '));
}

} // namespace tallisk
