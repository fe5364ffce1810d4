#include "utils/argument_substitution.h"

#include "utils/js_regexp.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

std::optional<QStringList> splitShellWords(const QString& text)
{
    QStringList words;
    QString word;
    bool inWord = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\'') {
            const qsizetype end = text.indexOf(u'\'', i + 1);
            if (end < 0)
                return std::nullopt;
            word += text.mid(i + 1, end - i - 1);
            inWord = true;
            i = end;
        } else if (c == u'"') {
            qsizetype j = i + 1;
            for (; j < text.size() && text.at(j) != u'"'; ++j) {
                if (text.at(j) == u'\\' && j + 1 < text.size()
                    && QStringView(u"\"\\$`").contains(text.at(j + 1)))
                    ++j;
                word += text.at(j);
            }
            if (j >= text.size())
                return std::nullopt;
            inWord = true;
            i = j;
        } else if (c == u'\\' && i + 1 < text.size()) {
            word += text.at(++i);
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord)
                words << word;
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words << word;
    return words;
}

QString substituteArguments(const QString& text, const QString& arguments, const QStringList& argumentNames)
{
    const QStringList args = splitShellWords(arguments).value_or(arguments.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
    const auto at = [&](qsizetype i) { return i >= 0 && i < args.size() ? args.at(i) : QString(); };
    QString out = text;
    // Replacements are literal: an argument's own "$1" or "$&" is never read as a placeholder.
    for (qsizetype i = 0; i < argumentNames.size(); ++i) {
        const JsRegExp re = JsRegExp::compile(
            QStringLiteral("\\$") + QRegularExpression::escape(argumentNames.at(i)) + QStringLiteral("(?![\\[\\w])"),
            QStringLiteral("g"));
        if (re.isValid())
            out = re.replace(out, [&](const JsMatch&) { return at(i); });
    }
    static const JsRegExp indexed = JsRegExp::compile(QStringLiteral("\\$ARGUMENTS\\[(\\d+)\\]"), QStringLiteral("g"));
    out = indexed.replace(out, [&](const JsMatch& m) { return at(m.captures.at(1).toLongLong()); });
    static const JsRegExp positional = JsRegExp::compile(QStringLiteral("\\$(\\d+)(?!\\w)"), QStringLiteral("g"));
    out = positional.replace(out, [&](const JsMatch& m) { return at(m.captures.at(1).toLongLong()); });
    static const JsRegExp whole = JsRegExp::compile(QStringLiteral("\\$ARGUMENTS"), QStringLiteral("g"));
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

} // namespace tallisk
