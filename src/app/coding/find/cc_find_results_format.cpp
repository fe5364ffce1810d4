/*
 * Turns search results into one plain text and, alongside it, a table that says which file
 * position each line opens and a list of colourings. Every line goes through one helper that
 * appends the text and its target together, so the two stay in step, and returns the line number
 * the colourings are built from. The functions keep no state, so the same input gives the same
 * output.
 */
#include "app/coding/find/cc_find_results_format.h"

#include <QtCore/QDir>

namespace tallisk {

QString toString(FindDecorationKind kind)
{
    // Indexed by the enum's value, so the names must stay in the order in which the enum declares
    // them.
    static const char* const names[] = {"summary", "file", "lineNumber", "context", "gap", "match"};
    return QStringLiteral("FindDecorationKind.") + QLatin1String(names[static_cast<int>(kind)]);
}

QString FindDecoration::toString() const
{
    auto opt = [](const std::optional<int>& v) { return v ? QString::number(*v) : QStringLiteral("null"); };
    return QStringLiteral("FindDecoration(") + tallisk::toString(kind) + QStringLiteral(", ") + QString::number(line) + QStringLiteral(", ") +
           opt(startColumn) + QStringLiteral(", ") + opt(endColumn) + QLatin1Char(')');
}

QString ResultTarget::toString() const
{
    return QStringLiteral("ResultTarget(") + path + QLatin1Char(':') + QString::number(line) + QLatin1Char(':') + QString::number(column) + QLatin1Char(')');
}

namespace {

QString displayPath(const std::optional<QString>& baseDir, const QString& path)
{
    if (!baseDir || baseDir->isEmpty())
        return path;
    const QString base = QDir::cleanPath(*baseDir);
    const QString clean = QDir::cleanPath(path);
    // The slash keeps a base of "/p" from matching "/pq/a.txt". A root base "/" already ends in
    // one and must not get a second.
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    // A file outside the base keeps its path as it was given, not the cleaned form.
    if (!clean.startsWith(prefix))
        return path;
    return clean.mid(prefix.size());
}

} // namespace

FormattedResults formatFindResults(const std::optional<QString>& baseDir, const QList<FileMatches>& files,
                                   const std::optional<QString>& footer, const QString& header,
                                   const std::optional<QString>& whereLine)
{
    FormattedResults out;
    QStringList lines;
    // Returns the size after appending, which is the 1-based number of the new line.
    auto add = [&](const QString& text, std::optional<ResultTarget> target) {
        lines << text;
        out.targets << std::move(target);
        return static_cast<int>(lines.size());
    };
    auto whole = [&](FindDecorationKind kind, int line) { out.decorations << FindDecoration{kind, line, std::nullopt, std::nullopt}; };

    whole(FindDecorationKind::summary, add(header, std::nullopt));
    if (whereLine && !whereLine->isEmpty())
        whole(FindDecorationKind::summary, add(*whereLine, std::nullopt));
    for (const FileMatches& file : files) {
        add(QString(), std::nullopt);
        whole(FindDecorationKind::file, add(displayPath(baseDir, file.path) + QLatin1Char(':'), ResultTarget{file.path, 1, 1}));
        std::optional<int> previous;
        for (const ResultLine& rl : file.lines) {
            // Tested only from the second line of a file on: 11 after 10 is adjacent, 13 after 11
            // gets a gap line.
            if (previous && rl.lineNumber > *previous + 1)
                whole(FindDecorationKind::gap, add(QStringLiteral("    ..."), std::nullopt));
            previous = rl.lineNumber;
            // Numbers up to 99999 are padded to five characters and two more follow, so the line's
            // own text starts at column 8 of the results.
            const QString text = QString::number(rl.lineNumber).rightJustified(5, QLatin1Char(' ')) +
                                 (rl.isMatch ? QStringLiteral(": ") : QStringLiteral("  ")) + rl.text;
            // The first range decides the column even when it has no width; ranges start at 0,
            // columns at 1.
            const int column = rl.ranges.isEmpty() ? 1 : rl.ranges.first().start + 1;
            const int line = add(text, ResultTarget{file.path, rl.lineNumber, column});
            out.decorations << FindDecoration{FindDecorationKind::lineNumber, line, 1, 8};
            if (!rl.isMatch)
                whole(FindDecorationKind::context, line);
            // Both ends shift by 8, from 0-based offsets to 1-based columns behind the prefix: 4
            // to 5 becomes 12 to 13. Ranges without width are left out.
            for (const ResultRange& r : rl.ranges)
                if (r.start < r.end)
                    out.decorations << FindDecoration{FindDecorationKind::match, line, r.start + 8, r.end + 8};
        }
    }
    // An empty footer counts as none, so no blank line is left dangling at the end of the text.
    if (footer && !footer->isEmpty()) {
        add(QString(), std::nullopt);
        whole(FindDecorationKind::summary, add(*footer, std::nullopt));
    }
    out.text = lines.join(QLatin1Char('\n'));
    return out;
}

} // namespace tallisk
