#pragma once

#include "services/search/ripgrep_text_search.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

enum class FindDecorationKind { summary, file, lineNumber, context, gap, match };
QString toString(FindDecorationKind kind);

// A colouring of the results text: a whole line when the columns are absent (1-based, end exclusive).
struct FindDecoration {
    FindDecorationKind kind = FindDecorationKind::summary;
    int line = 0;
    std::optional<int> startColumn;
    std::optional<int> endColumn;
    bool operator==(const FindDecoration&) const = default;
    QString toString() const;
};

// Where a results line opens its file.
struct ResultTarget {
    QString path;
    int line = 1;
    int column = 1;
    bool operator==(const ResultTarget&) const = default;
    QString toString() const;
};

struct FormattedResults {
    QString text;
    QList<std::optional<ResultTarget>> targets; // one per line of text
    QList<FindDecoration> decorations;
};

FormattedResults formatFindResults(const std::optional<QString>& baseDir, const QList<FileMatches>& files,
                                   const std::optional<QString>& footer, const QString& header,
                                   const std::optional<QString>& whereLine);

} // namespace tallisk
