/*
 * Splits what is typed into quick open into a mode and its values, going by the first character
 * after trimming. Numbers that are unreadable or below 1 never come out as a line or column. A
 * separate function takes a trailing line number off a file name.
 */
#include "app/coding/navigation/cc_quick_open_query.h"

#include "utils/files/path_style.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

std::optional<int> positiveNumber(const QString& text)
{
    bool ok = false;
    const int n = text.trimmed().toInt(&ok);
    if (!ok || n < 1)
        return std::nullopt;
    return n;
}

// Expands only a leading "~/": with HOME at /home/me, "~/src" becomes "/home/me/src". A lone "~",
// or an unset HOME, leaves the text as it was.
QString expandQuickOpenHome(const QString& input)
{
    if (!input.startsWith(QLatin1String("~/")))
        return input;
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return input;
    return joinPath(home, input.mid(2), hostPathStyle());
}

} // namespace

QuickOpenQuery parseQuickOpenQuery(const QString& input)
{
    const QString trimmed = input.trimmed();
    if (trimmed.isEmpty())
        return {};
    if (trimmed.startsWith(u':')) {
        const QString rest = trimmed.mid(1).trimmed();
        static const QRegularExpression separators(QStringLiteral("[:,]"));
        const QStringList parts = rest.split(separators);
        QuickOpenQuery q{QuickOpenMode::line, rest, positiveNumber(parts.value(0)), std::nullopt, std::nullopt};
        if (parts.size() >= 2)
            q.column = positiveNumber(parts[1]).value_or(1);
        else
            q.column = 1;
        return q;
    }
    if (trimmed.startsWith(u'@'))
        return {QuickOpenMode::symbols, trimmed.mid(1).trimmed(), {}, {}, {}};
    if (trimmed.startsWith(u'#'))
        return {QuickOpenMode::workspaceSymbols, trimmed.mid(1).trimmed(), {}, {}, {}};
    if (trimmed.startsWith(u'/') || trimmed.startsWith(u'~'))
        return {QuickOpenMode::files, trimmed, {}, {}, expandQuickOpenHome(trimmed)};
    return {QuickOpenMode::files, trimmed, {}, {}, {}};
}

std::pair<std::optional<int>, QString> fileLineSuffix(const QString& text)
{
    const qsizetype colon = text.lastIndexOf(u':');
    // The last colon counts, so "a:3:7" gives 7 and "a:3". A colon at either end, or a number
    // below 1, leaves the text whole.
    if (colon > 0 && colon < text.size() - 1) {
        bool ok = false;
        const int n = text.mid(colon + 1).toInt(&ok);
        if (ok && n > 0)
            return {n, text.left(colon)};
    }
    return {std::nullopt, text};
}

} // namespace tallisk
