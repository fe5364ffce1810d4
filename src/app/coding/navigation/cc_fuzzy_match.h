#pragma once

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// A ranking of one candidate: higher scores are better; positions are the target indices the
// query's characters matched, increasing.
struct FuzzyMatch {
    int score = 0;
    QList<int> positions;
    bool operator==(const FuzzyMatch&) const = default;
};

struct HighlightSegment {
    bool hit = false;
    QString text;
    bool operator==(const HighlightSegment&) const = default;
};

// None when the query is no case-insensitive subsequence of the target. Characters are placed
// leftmost, without backtracking.
std::optional<FuzzyMatch> fuzzyMatch(const QString& query, const QString& target);
// The target cut into runs of matched and unmatched characters.
QList<HighlightSegment> splitByMatches(const QString& target, const QList<int>& positions);

} // namespace tallisk
