#include "app/coding/viewers/cc_image_svg.h"

#include <QtCore/QList>
#include <QtCore/QLocale>
#include <QtCore/QStringView>

#include <cmath>
#include <limits>

// The root tag is found and read by hand-written scans rather than regular expressions: a file
// opened for viewing may be hostile, and every scan here stays linear in the text's length
// (unterminated comments, tags or quotes repeated thousands of times cost one pass).

namespace tallisk::svg_sizing_detail {
namespace {

struct RootTag {
    qsizetype start = 0; // the "<"
    qsizetype end = 0;   // after the ">"
    qsizetype attrStart = 0;
    qsizetype attrEnd = 0;
};

struct AttrMatch {
    qsizetype start = 0;
    qsizetype end = 0;
    QString value;
};

bool isAsciiSpace(QChar c)
{
    const char16_t u = c.unicode();
    return u == ' ' || (u >= '\t' && u <= '\r');
}

bool isWordChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool isAsciiDigit(QChar c)
{
    return c.unicode() >= '0' && c.unicode() <= '9';
}

bool isAsciiLetter(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

// Shortest round-trip text with at least one fractional digit: 300.0, 12.5.
QString decimalText(double v)
{
    QString text = QString::number(v, 'f', QLocale::FloatingPointShortest);
    if (std::isfinite(v) && !text.contains(u'.') && !text.contains(u'e'))
        text += u".0";
    return text;
}

// The first "<svg" tag (a whole word, closed by ">") that does not start inside a comment.
std::optional<RootTag> findRoot(QStringView text)
{
    QList<std::pair<qsizetype, qsizetype>> comments;
    for (qsizetype pos = 0;;) {
        const qsizetype open = text.indexOf(u"<!--", pos);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(u"-->", open + 4);
        if (close < 0)
            break; // an unclosed comment is no comment, and no later one can close either
        comments.append({open, close + 3});
        pos = close + 3;
    }
    qsizetype comment = 0;
    for (qsizetype pos = 0;;) {
        const qsizetype start = text.indexOf(u"<svg", pos);
        if (start < 0)
            return std::nullopt;
        const qsizetype attrStart = start + 4;
        if (attrStart >= text.size() || isWordChar(text[attrStart])) {
            pos = start + 1;
            continue;
        }
        const qsizetype close = text.indexOf(u'>', attrStart);
        if (close < 0)
            return std::nullopt;
        while (comment < comments.size() && comments[comment].second <= start)
            ++comment;
        if (comment < comments.size() && comments[comment].first <= start) {
            pos = close + 1; // matches do not overlap: the next one starts after this tag
            continue;
        }
        return RootTag{start, close + 1, attrStart, close};
    }
}

// Finds `name = "value"` or `name = 'value'` where the name is not the tail of a longer name
// (stroke-width, data-width, svg:width). Unquoted values are not attributes here.
class AttrScanner {
public:
    AttrScanner(QStringView attrs, QList<QStringView> names) : m_attrs(attrs), m_names(std::move(names))
    {
        m_next.fill(-2, m_names.size());
    }

    std::optional<AttrMatch> next()
    {
        while (true) {
            qsizetype best = -1;
            qsizetype nameLength = 0;
            for (qsizetype i = 0; i < m_names.size(); ++i) {
                // Remembered occurrences keep a name that never appears from costing a pass per try.
                if (m_next[i] != -1 && m_next[i] < m_pos)
                    m_next[i] = m_attrs.indexOf(m_names[i], m_pos);
                if (m_next[i] >= 0 && (best < 0 || m_next[i] < best)) {
                    best = m_next[i];
                    nameLength = m_names[i].size();
                }
            }
            if (best < 0)
                return std::nullopt;
            m_pos = best + 1;
            if (best > 0) {
                const QChar before = m_attrs[best - 1];
                if (isWordChar(before) || before == u':' || before == u'.' || before == u'-')
                    continue;
            }
            qsizetype p = skipSpaces(best + nameLength);
            if (p >= m_attrs.size() || m_attrs[p] != u'=')
                continue;
            p = skipSpaces(p + 1);
            if (p >= m_attrs.size() || (m_attrs[p] != u'"' && m_attrs[p] != u'\''))
                continue;
            const int quote = m_attrs[p] == u'"' ? 0 : 1;
            if (m_quoteExhausted[quote])
                continue;
            const qsizetype close = m_attrs.indexOf(m_attrs[p], p + 1);
            if (close < 0) {
                m_quoteExhausted[quote] = true; // no later value with this quote can close
                continue;
            }
            m_pos = close + 1;
            return AttrMatch{best, close + 1, m_attrs.sliced(p + 1, close - p - 1).toString()};
        }
    }

private:
    qsizetype skipSpaces(qsizetype p) const
    {
        while (p < m_attrs.size() && isAsciiSpace(m_attrs[p]))
            ++p;
        return p;
    }

    QStringView m_attrs;
    QList<QStringView> m_names;
    QList<qsizetype> m_next; // -2: not looked up yet, -1: absent from here on
    qsizetype m_pos = 0;
    bool m_quoteExhausted[2] = {false, false};
};

std::optional<QString> attr(QStringView attrs, QStringView name)
{
    const std::optional<AttrMatch> match = AttrScanner(attrs, {name}).next();
    if (!match)
        return std::nullopt;
    return match->value;
}

double unitFactor(QStringView unit)
{
    const QString u = unit.toString().toLower();
    if (u.isEmpty() || u == u"px")
        return 1.0;
    if (u == u"pt")
        return 1.3333333333333333;
    if (u == u"pc")
        return 16.0;
    if (u == u"in")
        return 96.0;
    if (u == u"cm")
        return 37.79527559055118;
    if (u == u"mm")
        return 3.7795275590551185;
    if (u == u"q")
        return 0.9448818897637796;
    return std::numeric_limits<double>::quiet_NaN(); // em, ex, %: relative, so unknown here
}

// An absolute length: an optional "+", a decimal number with an optional exponent and an
// optional unit, spaces around. Zero, negative, relative and overflowing lengths are unknown.
std::optional<double> absoluteLength(QStringView value)
{
    qsizetype p = 0;
    const qsizetype n = value.size();
    auto skipSpaces = [&] {
        while (p < n && isAsciiSpace(value[p]))
            ++p;
    };
    skipSpaces();
    if (p < n && value[p] == u'+')
        ++p;
    const qsizetype numberStart = p;
    qsizetype digits = 0;
    while (p < n && isAsciiDigit(value[p]))
        ++p, ++digits;
    if (p < n && value[p] == u'.') {
        ++p;
        while (p < n && isAsciiDigit(value[p]))
            ++p, ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    if (p < n && (value[p] == u'e' || value[p] == u'E')) {
        qsizetype q = p + 1;
        if (q < n && (value[q] == u'+' || value[q] == u'-'))
            ++q;
        if (q < n && isAsciiDigit(value[q])) {
            while (q < n && isAsciiDigit(value[q]))
                ++q;
            p = q;
        } // otherwise the "e" starts the unit (1em)
    }
    const QStringView number = value.sliced(numberStart, p - numberStart);
    skipSpaces();
    const qsizetype unitStart = p;
    while (p < n && isAsciiLetter(value[p]))
        ++p;
    const QStringView unit = value.sliced(unitStart, p - unitStart);
    skipSpaces();
    if (p != n)
        return std::nullopt;
    bool ok = false;
    const double result = QLocale::c().toDouble(number, &ok) * unitFactor(unit);
    if (!ok || !(result > 0) || !std::isfinite(result))
        return std::nullopt;
    return result;
}

std::optional<QSizeF> viewBoxSize(const QString& value)
{
    const QString trimmed = value.trimmed();
    QList<QStringView> parts;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= trimmed.size(); ++i) {
        if (i < trimmed.size() && !isAsciiSpace(trimmed[i]) && trimmed[i] != u',')
            continue;
        parts.append(QStringView(trimmed).sliced(start, i - start));
        if (parts.size() > 4)
            return std::nullopt;
        while (i + 1 < trimmed.size() && (isAsciiSpace(trimmed[i + 1]) || trimmed[i + 1] == u','))
            ++i;
        start = i + 1;
    }
    if (parts.size() != 4)
        return std::nullopt;
    double numbers[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        numbers[i] = QLocale::c().toDouble(parts[i], &ok);
        if (!ok)
            return std::nullopt;
    }
    const double w = numbers[2];
    const double h = numbers[3];
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
        return std::nullopt;
    return QSizeF(w, h);
}

bool usableLength(double v)
{
    return v > 0 && std::isfinite(v);
}

} // namespace
} // namespace tallisk::svg_sizing_detail

namespace tallisk {

std::optional<SvgSizing> parseSvgSizing(const QString& svg)
{
    using namespace svg_sizing_detail;
    const std::optional<RootTag> root = findRoot(svg);
    if (!root)
        return std::nullopt;
    const QStringView attrs = QStringView(svg).sliced(root->attrStart, root->attrEnd - root->attrStart);
    auto length = [&](QStringView name) -> std::optional<double> {
        const std::optional<QString> value = attr(attrs, name);
        return value ? absoluteLength(*value) : std::nullopt;
    };
    const std::optional<double> w = length(u"width");
    const std::optional<double> h = length(u"height");
    const std::optional<QString> viewBoxText = attr(attrs, u"viewBox");
    const std::optional<QSizeF> v = viewBoxText ? viewBoxSize(*viewBoxText) : std::nullopt;

    SvgSizing sizing;
    if (w && h) {
        sizing.intrinsicSize = QSizeF(*w, *h);
    } else if (w && v) {
        sizing.intrinsicSize = QSizeF(*w, *w * v->height() / v->width());
    } else if (h && v) {
        sizing.intrinsicSize = QSizeF(*h * v->width() / v->height(), *h);
    }
    // A side completed from an extreme aspect ratio can overflow or vanish; such a size is no size.
    if (sizing.intrinsicSize
        && !(usableLength(sizing.intrinsicSize->width()) && usableLength(sizing.intrinsicSize->height())))
        sizing.intrinsicSize.reset();
    if (sizing.intrinsicSize)
        sizing.displaySize = *sizing.intrinsicSize;
    else if (v)
        sizing.displaySize = *v;
    else
        sizing.displaySize = QSizeF(w.value_or(300), h.value_or(150));
    sizing.needsViewport = !v;
    return sizing;
}

QString svgWithViewport(const QString& svg, QSizeF size)
{
    using namespace svg_sizing_detail;
    const std::optional<RootTag> root = findRoot(svg);
    if (!root)
        return svg;
    const QStringView attrs = QStringView(svg).sliced(root->attrStart, root->attrEnd - root->attrStart);
    QString rest;
    AttrScanner scanner(attrs, {u"width", u"height"});
    qsizetype kept = 0;
    while (const std::optional<AttrMatch> match = scanner.next()) {
        rest += attrs.sliced(kept, match->start - kept);
        kept = match->end;
    }
    rest += attrs.sliced(kept);
    const QString tag = u"<svg width=\"" + decimalText(size.width()) + u"\" height=\"" + decimalText(size.height())
                        + u'"' + rest + u'>';
    return svg.left(root->start) + tag + svg.sliced(root->end);
}

} // namespace tallisk
