/*
 * Escapes text for XML-like markup and finds the content of a tag by plain or pattern search, with
 * no XML parser behind it. The content comes back as it stood in the text, its entities not
 * decoded.
 */
#include "utils/xml.h"

#include <QtCore/QRegularExpression>

namespace tallisk {

QString escapeXml(const QString& text)
{
    QString out = text;
    // The ampersand goes first: done later, it would turn a fresh "&lt;" into "&amp;lt;".
    out.replace(u'&', QStringLiteral("&amp;"));
    out.replace(u'<', QStringLiteral("&lt;"));
    out.replace(u'>', QStringLiteral("&gt;"));
    return out;
}

QString escapeXmlForTaskNotification(const QString& text)
{
    QString out = escapeXml(text);
    out.replace(u'"', QStringLiteral("&quot;"));
    out.replace(u'\'', QStringLiteral("&apos;"));
    return out;
}

std::optional<QString> extractTag(const QString& text, const QString& tag)
{
    if (!text.startsWith(u'<'))
        return std::nullopt;
    const QString open = u'<' + tag + u'>';
    const QString close = QStringLiteral("</") + tag + u'>';
    const qsizetype start = text.indexOf(open);
    if (start < 0)
        return std::nullopt;
    // The first closing tag after the opening one ends the content, so "<a><a>x</a></a>" gives
    // "<a>x" for tag a.
    const qsizetype from = start + open.size();
    const qsizetype end = text.indexOf(close, from);
    if (end < 0)
        return std::nullopt;
    return text.mid(from, end - from);
}

std::optional<QString> extractTagTolerant(const QString& text, const QString& tag)
{
    if (text.trimmed().isEmpty() || tag.trimmed().isEmpty())
        return std::nullopt;
    const QString e = QRegularExpression::escape(tag);
    const auto opts = QRegularExpression::CaseInsensitiveOption;
    // Attributes must follow white space, so tag "a" does not match "<ab>"; the lazy group stops
    // at the nearest closing tag.
    const QRegularExpression element(u'<' + e + QStringLiteral("(?:\\s+[^>]*)?>([\\s\\S]*?)</") + e + u'>', opts);
    const QRegularExpression opening(u'<' + e + QStringLiteral("(?:\\s+[^>]*?)?>"), opts);
    const QRegularExpression closing(QStringLiteral("</") + e + u'>', opts);

    auto count = [](const QRegularExpression& re, QStringView part) {
        qsizetype n = 0;
        for (auto it = re.globalMatch(part); it.hasNext(); it.next())
            ++n;
        return n;
    };
    qsizetype last = 0;
    for (auto it = element.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.capturedStart() < last)
            continue;
        // For tag a, "</a><a>x</a><a>y</a>" gives "y": a stray closing tag stands before the first
        // element, and nothing between the first and the second.
        const QStringView before = QStringView(text).mid(last, m.capturedStart() - last);
        // Equal counts: the match is not nested in an element left open since the last one.
        if (count(opening, before) == count(closing, before) && !m.captured(1).isEmpty())
            return m.captured(1);
        // A refused or empty element is passed over whole, and counting starts afresh behind it.
        last = m.capturedEnd();
    }
    return std::nullopt;
}

} // namespace tallisk
