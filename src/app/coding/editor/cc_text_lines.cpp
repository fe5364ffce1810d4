/*
 * Moves text between three forms: a file's bytes, its exact text, and the "\n"-only text an editor
 * shows, changing as little as possible when an edit comes back. Both rebuilding functions work on
 * line tables: they match the old and new versions from the front, then from the back, and rewrite
 * what lies between. The exact text rebuilt from an edited view has the form the byte splice takes
 * as its new text. Malformed UTF-8 survives the trip because the decoder turns such bytes into
 * lone surrogates that the encoder turns back. No state is kept between calls.
 */
#include "app/coding/editor/cc_text_lines.h"

#include "app/coding/editor/cc_file_encoding.h"
#include "utils/i18n/i18n.h"

#include <stdexcept>

namespace tallisk {

namespace {

// Holds the text by reference, so the string must outlive the table. An empty text gives the
// starts {0, 0} and counts as one empty line.
struct LineTable {
    const QString& text;
    QList<qsizetype> starts;
    explicit LineTable(const QString& t) : text(t), starts(textLineStarts(t)) {}
    qsizetype count() const { return starts.size() - 1; }
    // The line with its ending.
    QStringView whole(qsizetype i) const { return QStringView(text).mid(starts[i], starts[i + 1] - starts[i]); }
    qsizetype contentEnd(qsizetype i) const
    {
        // For "a\r\n" the end moves from 3 to 2 to 1, so a pair is stripped whole. The checks
        // against starts[i] keep an empty last line from eating the ending of the line before it.
        qsizetype end = starts[i + 1];
        if (end > starts[i] && text[end - 1] == QLatin1Char('\n'))
            --end;
        if (end > starts[i] && text[end - 1] == QLatin1Char('\r'))
            --end;
        return end;
    }
    QStringView content(qsizetype i) const { return QStringView(text).mid(starts[i], contentEnd(i) - starts[i]); }
    QStringView ending(qsizetype i) const { return QStringView(text).mid(contentEnd(i), starts[i + 1] - contentEnd(i)); }
};

QString mostCommonEnding(const LineTable& t)
{
    qsizetype lf = 0, crlf = 0, cr = 0;
    // The last line is left out: it has no ending and would be counted as "\n".
    for (qsizetype i = 0; i + 1 < t.count(); ++i) {
        const QStringView e = t.ending(i);
        if (e == u"\r\n")
            ++crlf;
        else if (e == u"\r")
            ++cr;
        else
            ++lf;
    }
    // Ties go to "\n" first, then to "\r\n", so a text without any ending also gets "\n".
    if (crlf > lf && crlf >= cr)
        return QStringLiteral("\r\n");
    if (cr > lf && cr > crlf)
        return QStringLiteral("\r");
    return QStringLiteral("\n");
}

bool isUtf16(const FileEncoding& e)
{
    return e == FileEncoding::utf16le() || e == FileEncoding::utf16be();
}

// Where each line of the encoded body starts, and the end of its last whole code unit.
QList<qsizetype> byteLineStarts(const QByteArray& bytes, qsizetype bodyStart, const FileEncoding& encoding)
{
    const int unit = isUtf16(encoding) ? 2 : 1;
    const bool bigEndian = encoding == FileEncoding::utf16be();
    // Rounds down to whole code units: with a body at 2 and 7 bytes in UTF-16, the end is 2 + 5 /
    // 2 * 2 = 6, and the odd last byte is never read as half a unit.
    const qsizetype end = bodyStart + (bytes.size() - bodyStart) / unit * unit;
    const auto at = [&](qsizetype i) -> unsigned {
        const auto b = [&](qsizetype k) { return unsigned(static_cast<unsigned char>(bytes[k])); };
        if (unit == 1)
            return b(i);
        return bigEndian ? (b(i) << 8 | b(i + 1)) : (b(i + 1) << 8 | b(i));
    };
    QList<qsizetype> starts{bodyStart};
    for (qsizetype i = bodyStart; i < end; i += unit) {
        const unsigned u = at(i);
        if (u == 0x0D) {
            // Must split lines just as textLineStarts does, since spliceTextBytes uses one line
            // index for both lists.
            if (i + unit < end && at(i + unit) == 0x0A)
                i += unit;
            starts << i + unit;
        } else if (u == 0x0A) {
            starts << i + unit;
        }
    }
    starts << end;
    return starts;
}

void appendUtf8(QByteArray& out, char32_t c)
{
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | c >> 6));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC takes this branch and becomes E2 82 AC. Surrogates are not checked for here, so
        // the caller has to pass whole code points.
        out.append(char(0xE0 | c >> 12));
        out.append(char(0x80 | (c >> 6 & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | c >> 18));
        out.append(char(0x80 | (c >> 12 & 0x3F)));
        out.append(char(0x80 | (c >> 6 & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

} // namespace

QList<qsizetype> textLineStarts(const QString& text)
{
    QList<qsizetype> starts{0};
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\r')) {
            // Steps over the "\n" of a pair so that it counts as one ending: "a\r\nb" gives {0, 3,
            // 4}.
            if (i + 1 < n && text[i + 1] == QLatin1Char('\n'))
                ++i;
            starts << i + 1;
        } else if (c == QLatin1Char('\n')) {
            starts << i + 1;
        }
    }
    // Added even right after an ending, so "a\n" gives {0, 2, 2}: two lines, the second one empty.
    starts << n;
    return starts;
}

QString editorViewText(const QString& exact)
{
    if (!exact.contains(QLatin1Char('\r')))
        return exact;
    QString view = exact;
    // Pairs have to go first; replacing lone "\r" before them would turn each "\r\n" into two line
    // breaks.
    view.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    view.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return view;
}

QString exactTextFromView(const QString& exact, const QString& view)
{
    const LineTable before(exact);
    const LineTable after(view);
    const qsizetype n0 = before.count(), n1 = after.count();
    // The last line has no ending in either text, so it can only be shared from the end.
    qsizetype p = 0;
    // Compares content without endings, because the original's endings may differ from the view's
    // even on untouched lines.
    while (p + 1 < n0 && p + 1 < n1 && before.content(p) == after.content(p))
        ++p;
    qsizetype s = 0;
    // The bounds stop the shared tail from overlapping the shared head, which matters when
    // neighbouring lines are equal.
    while (s < n0 - p && s < n1 - p && before.content(n0 - 1 - s) == after.content(n1 - 1 - s))
        ++s;
    const qsizetype m0 = n0 - p - s, m1 = n1 - p - s;
    if (m0 == 0 && m1 == 0)
        return exact;
    const QString fallback = mostCommonEnding(before);
    // With exact "a\nb\nc\r\nd" and view "a\nb\nX\nY\nd", p is 2 and s is 1, so one old line
    // becomes two. X gets the common "\n", Y takes the "\r\n" of the replaced c, and the result is
    // "a\nb\nX\nY\r\nd".
    QString out = exact.left(before.starts[p]);
    for (qsizetype k = 0; k < m1; ++k) {
        out += after.content(p + k);
        if (p + k == n1 - 1)
            break; // the text's last line
        if (k == m1 - 1 && m0 > 0)
            out += before.ending(p + m0 - 1); // the replaced lines' own end goes to the last of their replacement
        else if (k < m0 - 1)
            out += before.ending(p + k);
        else
            out += fallback;
    }
    // When no line is shared at the end, starts[n0] is the text's length and this adds nothing.
    out += QStringView(exact).mid(before.starts[n0 - s]);
    return out;
}

qsizetype byteOrderMarkLength(const QByteArray& bytes, const FileEncoding& encoding)
{
    if (encoding == FileEncoding::utf8bom() && bytes.startsWith("\xEF\xBB\xBF"))
        return 3;
    if (encoding == FileEncoding::utf16le() && bytes.startsWith("\xFF\xFE"))
        return 2;
    if (encoding == FileEncoding::utf16be() && bytes.startsWith("\xFE\xFF"))
        return 2;
    return 0;
}

QByteArray encodeTextBody(const QString& text, const FileEncoding& encoding, bool rawBytes)
{
    if (rawBytes)
        return encodeUtf8KeepingBytes(text);
    // The encoded text comes with its byte order mark in front, which is cut off here because the
    // result may be placed in the middle of a file.
    QByteArray bytes = encodeFileText(text, encoding);
    if (encoding == FileEncoding::utf8bom())
        bytes.remove(0, 3);
    else if (isUtf16(encoding))
        bytes.remove(0, 2);
    return bytes;
}

std::optional<QByteArray> spliceTextBytes(const QByteArray& oldBytes, qsizetype bodyStart, const QString& oldText, const QString& newText,
                                          const FileEncoding& encoding, bool rawBytes)
{
    const QList<qsizetype> bytesAt = byteLineStarts(oldBytes, bodyStart, encoding);
    const LineTable before(oldText);
    const LineTable after(newText);
    // Without equal line counts a line index would point at unrelated bytes, so the caller gets
    // nothing rather than a wrong splice.
    if (bytesAt.size() != before.starts.size())
        return std::nullopt;
    const qsizetype n0 = before.count(), n1 = after.count();
    qsizetype p = 0;
    // Endings are compared too, unlike in exactTextFromView, so a line whose ending alone changed
    // is written again.
    while (p < n0 && p < n1 && before.whole(p) == after.whole(p))
        ++p;
    if (p == n0 && p == n1)
        return oldBytes;
    qsizetype s = 0;
    while (s < n0 - p && s < n1 - p && before.whole(n0 - 1 - s) == after.whole(n1 - 1 - s))
        ++s;
    const QString middle = newText.mid(after.starts[p], after.starts[n1 - s] - after.starts[p]);
    // The tail runs to the end of the bytes rather than to the last line start, so a dangling half
    // unit of UTF-16 is kept.
    const QByteArray head = oldBytes.left(bytesAt[p]), tail = oldBytes.mid(bytesAt[n0 - s]);
    // A code page may give one character two byte forms (Shift_JIS's NEC and IBM rows): within
    // the edited lines, the characters the edit left alone keep the bytes they were read from.
    if (!rawBytes && !isUtf16(encoding) && encoding != FileEncoding::utf8() && encoding != FileEncoding::utf8bom()) {
        const QByteArray oldMiddle = oldBytes.mid(bytesAt[p], bytesAt[n0 - s] - bytesAt[p]);
        const QString oldMiddleText = oldText.mid(before.starts[p], before.starts[n0 - s] - before.starts[p]);
        const std::optional<QList<qsizetype>> at = decodeOffsets(oldMiddle, encoding.name);
        // The offsets are used as one byte position per UTF-16 unit plus the end. If the sizes
        // disagree, the whole middle is encoded again below.
        if (at && at->size() == oldMiddleText.size() + 1) {
            const qsizetype n = oldMiddleText.size(), m = middle.size();
            qsizetype a = 0;
            while (a < n && a < m && oldMiddleText[a] == middle[a])
                ++a;
            qsizetype b = 0;
            while (b < n - a && b < m - a && oldMiddleText[n - 1 - b] == middle[m - 1 - b])
                ++b;
            // Never inside a character of two units.
            while (a > 0 && a < n && (*at)[a] == (*at)[a - 1])
                --a;
            // Equal offsets on both sides of the cut mean that it falls within one character, so
            // that character moves into the part that is encoded again.
            while (b > 0 && n - b > 0 && (*at)[n - b] == (*at)[n - b - 1])
                --b;
            return head + oldMiddle.left((*at)[a]) + encodeTextBody(middle.mid(a, m - a - b), encoding, false) + oldMiddle.mid((*at)[n - b]) + tail;
        }
    }
    return head + encodeTextBody(middle, encoding, rawBytes) + tail;
}

QString decodeUtf8KeepingBytes(const QByteArray& bytes)
{
    QString out;
    out.reserve(bytes.size());
    const qsizetype n = bytes.size();
    const auto b = [&](qsizetype i) { return unsigned(static_cast<unsigned char>(bytes[i])); };
    // The narrower limits passed for the second byte reject overlong forms after E0 and F0,
    // surrogates after ED, and values above U+10FFFF after F4.
    const auto cont = [&](qsizetype i, unsigned lo = 0x80, unsigned hi = 0xBF) { return i < n && b(i) >= lo && b(i) <= hi; };
    for (qsizetype i = 0; i < n;) {
        const unsigned c = b(i);
        char32_t cp = 0;
        int len = 0;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
            cp = (c & 0x1F) << 6 | (b(i + 1) & 0x3F);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
            cp = (c & 0x0F) << 12 | (b(i + 1) & 0x3F) << 6 | (b(i + 2) & 0x3F);
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) && cont(i + 3)) {
            cp = (c & 0x07) << 18 | (b(i + 1) & 0x3F) << 12 | (b(i + 2) & 0x3F) << 6 | (b(i + 3) & 0x3F);
            len = 4;
        }
        if (len == 0) {
            // Bytes below 0x80 were accepted above, so this gives U+DC80 to U+DCFF; 0xFF becomes
            // U+DCFF. One byte is consumed and decoding resumes at the next, so a broken sequence
            // loses nothing.
            out.append(QChar(char16_t(0xDC00 + c)));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += len;
    }
    return out;
}

QByteArray encodeUtf8KeepingBytes(const QString& text)
{
    QByteArray out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        if (QChar::isHighSurrogate(u) && i + 1 < n && QChar::isLowSurrogate(text[i + 1].unicode())) {
            appendUtf8(out, QChar::surrogateToUcs4(u, text[i + 1].unicode()));
            // The low half has to be skipped: in U+1F480 it is U+DC80, which would otherwise be
            // written again as the raw byte 0x80.
            ++i;
        } else if (u >= 0xDC80 && u <= 0xDCFF) {
            out.append(char(u - 0xDC00));
        } else if (QChar::isSurrogate(u)) {
            throw TextEncodeError({I18N_NOOP("The text holds a lone surrogate that UTF-8 cannot encode"), {}});
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}

} // namespace tallisk
