/*
 * Turns text from outside into something a user can read, or into a name that can be kept. Both
 * walks go over UTF-16 code units, join surrogate pairs into one code point and ask
 * isHiddenCodePoint about it together with the code point before it. withoutHiddenCharacters drops
 * what is hidden, while displayText writes a marker in its place and bounds the length.
 */
#include "utils/outside_text.h"

#include <QtCore/QFileInfo>

namespace tallisk {

namespace {

// The bidi embeddings, overrides, isolates and marks, zero-width spaces and joiners, the word
// joiner and the BOM.
bool isHiddenFormatChar(char16_t c)
{
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064)
           || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool isVariationSelector(char32_t c)
{
    return (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0x180B && c <= 0x180D) || c == 0x180F;
}

} // namespace

bool isHiddenCodePoint(char32_t c, char32_t before)
{
    if (c <= 0xFFFF && isHiddenFormatChar(char16_t(c)))
        return true;
    // A selector needs something visible to style, so it is hidden at the start (before is 0) and
    // after another selector, a hidden character, a space or a control. The inner call goes one
    // level deep at most, since before is known by then not to be a selector.
    if (isVariationSelector(c))
        return before == 0 || isVariationSelector(before) || isHiddenCodePoint(before) || QChar::isSpace(before)
               || QChar::category(before) == QChar::Other_Control;
    switch (c) {
    case 0x034F: // combining grapheme joiner
    case 0x115F: case 0x1160: case 0x3164: case 0xFFA0: // Hangul fillers
    case 0x17B4: case 0x17B5: // Khmer inherent vowels
    case 0x2800: // braille blank
        return true;
    default:
        break;
    }
    return QChar::category(c) == QChar::Other_Format;
}

QString withoutHiddenCharacters(const QString& text)
{
    QString out;
    out.reserve(text.size());
    char32_t previous = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text.at(i + 1).unicode());
        if (!pair && QChar::isSurrogate(c))
            continue;
        const char32_t code = pair ? QChar::surrogateToUcs4(c, text.at(i + 1).unicode()) : c;
        if (!isHiddenCodePoint(code, previous))
            out += pair ? text.mid(i, 2) : QString(QChar(c));
        // Updated even when the character was dropped, so of three selectors after an "a" only the
        // first is kept.
        previous = code;
        if (pair)
            ++i;
    }
    return out;
}

OutsideText outsideFileName(const QString& path)
{
    return OutsideText(QFileInfo(path).fileName());
}

namespace {

bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void appendMarker(QString& out, char32_t c)
{
    out += QChar(0x27E8) + QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper() + QChar(0x27E9);
}

} // namespace

QString displayText(const OutsideText& text, OutsideLines lines, qsizetype maxChars)
{
    const QString& in = text.unshownText();
    if (maxChars < 0)
        maxChars = lines == OutsideLines::one ? kOutsideNameMaxChars : kOutsideTextMaxChars;
    QString out;
    // Reserves by the bound and not by the input, with room for a last marker and the ellipsis.
    out.reserve(std::min(in.size(), maxChars) + 16);
    qsizetype i = 0;
    char32_t previous = 0;
    // Each character (a pair, a marker) goes in whole or not at all, so the cut never halves one.
    while (i < in.size()) {
        const qsizetype before = out.size();
        const char16_t c = in.at(i).unicode();
        qsizetype used = 1;
        const bool pair = QChar::isHighSurrogate(c) && i + 1 < in.size() && QChar::isLowSurrogate(in.at(i + 1).unicode());
        const char32_t code = pair ? QChar::surrogateToUcs4(c, in.at(i + 1).unicode()) : c;
        if (pair && isHiddenCodePoint(code, previous)) {
            appendMarker(out, code);
            used = 2;
        } else if (pair) {
            out += in.mid(i, 2);
            used = 2;
        } else if (QChar::isSurrogate(c)) {
            out += QChar(QChar::ReplacementCharacter);
        } else if (c == u'\r' || c == u'\n' || c == 0x2028 || c == 0x2029 || c == 0x85 || c == 0x0B || c == 0x0C) {
            if (c == u'\r' && i + 1 < in.size() && in.at(i + 1) == u'\n')
                used = 2;
            out += lines == OutsideLines::many ? QChar(u'\n') : QChar(0x23CE);
        } else if (c == u'\t') {
            out += u' ';
        } else if (isHiddenCodePoint(c, previous) || isControl(c)) {
            appendMarker(out, c);
        } else {
            out += in.at(i);
        }
        // Each item is appended first and taken back when it passes the bound. With maxChars 10
        // and eight letters out, the marker for U+202E makes 16 units, so out returns to 8 and
        // gets the ellipsis, which the bound does not count.
        if (out.size() > maxChars) {
            out.truncate(before);
            return out + QChar(0x2026);
        }
        previous = code;
        i += used;
    }
    return out;
}

} // namespace tallisk
