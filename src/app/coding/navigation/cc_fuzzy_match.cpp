/*
 * Scores how well a typed query fits a target and cuts the target into hit and plain pieces for
 * highlighting. The positions found by the match are what the splitting takes as input.
 */
#include "app/coding/navigation/cc_fuzzy_match.h"

#include <cmath>

namespace tallisk {

namespace {

// The second comparison rules out digits and signs, whose upper and lower case are the same.
bool isFuzzyBoundary(const QString& target, qsizetype j)
{
    if (j <= 0)
        return true;
    static const QString separators = QStringLiteral("/\\._- @");
    if (separators.contains(target[j - 1]))
        return true;
    const QChar c = target[j];
    return c == c.toUpper() && c != c.toLower();
}

} // namespace

// Greedy: each query character takes the next place it occurs, and no better alignment is sought.
std::optional<FuzzyMatch> fuzzyMatch(const QString& query, const QString& target)
{
    if (query.isEmpty())
        return FuzzyMatch{};
    if (target.isEmpty())
        return std::nullopt;
    const QString q = query.toLower();
    const QString t = target.toLower();
    // Lower-casing may change lengths (rare); positions then refer to the lower-cased target.
    FuzzyMatch m;
    qsizetype j = 0;
    // Not -1, which would make a first hit at 0 look consecutive.
    int previous = -2;
    for (qsizetype i = 0; i < q.size(); ++i) {
        while (j < t.size() && t[j] != q[i])
            ++j;
        if (j >= t.size())
            return std::nullopt;
        int score = 1;
        if (j == 0 || (j < target.size() && isFuzzyBoundary(target, j)))
            score += 5;
        if (j == 0)
            score += 2;
        if (j == previous + 1)
            score += 6;
        if (j < target.size() && i < query.size() && target[j] == query[i])
            score += 1;
        m.score += score;
        m.positions.append(int(j));
        previous = int(j);
        ++j;
    }
    const double span = m.positions.last() - m.positions.first() + 1;
    // Rewards compact matches: hits at 0 and 4 span 5 and add 4, adjacent ones add 10.
    m.score += int(std::lround(10.0 * m.positions.size() / span));
    return m;
}

QList<HighlightSegment> splitByMatches(const QString& target, const QList<int>& positions)
{
    if (positions.isEmpty())
        return {{false, target}};
    QList<HighlightSegment> out;
    for (qsizetype i = 0; i < target.size(); ++i) {
        const bool hit = positions.contains(int(i));
        if (out.isEmpty() || out.last().hit != hit)
            out.append(HighlightSegment{hit, {}});
        out.last().text.append(target[i]);
    }
    return out;
}

} // namespace tallisk
