#pragma once

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace tallisk::test {

// Whether marker occurs in a tool text and only between a page content fence and its own end
// line (the same mark), never in the text the model reads as the application's.
inline bool onlyInsidePageFence(const QString& text, const QString& marker)
{
    static const QRegularExpression open(QStringLiteral("<<page content ([0-9a-f]{12}) from [^\\n]*>>\\n"));
    QList<std::pair<qsizetype, qsizetype>> fenced;
    for (auto it = open.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype end = text.indexOf(QStringLiteral("\n<<end of page content ") + m.captured(1) + QStringLiteral(">>"), m.capturedEnd());
        if (end >= 0)
            fenced.push_back({m.capturedEnd(), end});
    }
    bool seen = false;
    for (qsizetype at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + 1)) {
        seen = true;
        const bool inside = std::any_of(fenced.begin(), fenced.end(), [&](const auto& r) { return at >= r.first && at + marker.size() <= r.second; });
        if (!inside)
            return false;
    }
    return seen;
}

} // namespace tallisk::test
