/*
 * Guesses a file's encoding from its bytes and converts between those bytes and text.
 * detectFileEncoding goes from the surest signs to the weakest, and the name in its result picks
 * the branch in decodeFileText and encodeFileText. Named codecs run through ICU converters that
 * are opened for each call and stop at the first bad character, so decodeStrict and encodeStrict
 * give the whole result or nothing. Files marked as UTF-16 are read and written by pairing bytes
 * by hand instead.
 */
#include "app/coding/cc_file_encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <memory>
#include <stdexcept>

namespace tallisk {

namespace {

struct IcuConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using IcuConverter = std::unique_ptr<UConverter, IcuConverterCloser>;

IcuConverter openIcuConverter(const QString& codecName)
{
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = codecName.toLatin1();
    IcuConverter c(ucnv_open(name.constData(), &status));
    if (U_FAILURE(status) || !c)
        return nullptr;
    // A name ICU does not know must not open its default converter.
    if (status == U_USING_DEFAULT_WARNING)
        return nullptr;
    status = U_ZERO_ERROR;
    // By default ICU puts in a substitute for what it cannot convert and reports success. The stop
    // callbacks turn that into an error status, which the strict functions depend on.
    ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(c.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return nullptr;
    return c;
}

bool codecCanDecode(const QByteArray& bytes, const QString& codecName)
{
    const std::optional<QString> text = decodeStrict(bytes, codecName);
    if (!text)
        return false;
    // A replacement character counts as a failed decode unless the codec's name contains utf,
    // since a Unicode file may really hold one.
    return codecName.contains(QLatin1String("utf"), Qt::CaseInsensitive) || !text->contains(QChar(0xFFFD));
}

bool codecGivesGarbage(const QByteArray& bytes, const QString& codecName)
{
    const std::optional<QString> text = decodeStrict(bytes, codecName);
    if (!text)
        return true;
    if (text->isEmpty())
        return false;
    qsizetype controls = 0;
    for (QChar c : *text) {
        const char16_t u = c.unicode();
        if (u < 0x20 && u != 9 && u != 10 && u != 13)
            ++controls;
    }
    // Garbage means that more than a tenth are control characters other than tab, line feed and
    // carriage return. Of 10 characters, 1 is accepted (10 > 10 is false) and 2 are not.
    return controls * 10 > text->size();
}

bool looksLikeUtf16leText(const QByteArray& bytes)
{
    if (bytes.size() < 4)
        return false;
    const std::optional<QString> text = decodeStrict(bytes, QStringLiteral("UTF-16LE"));
    if (!text || text->isEmpty())
        return false;
    const qsizetype n = text->size();
    qsizetype r = 0, c = 0, a = 0;
    for (QChar ch : *text) {
        const char16_t u = ch.unicode();
        if (u == 0xFFFD)
            ++r;
        else if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3040 && u <= 0x30FF))
            ++c;
        else if (u >= 0x20 && u <= 0x7E)
            ++a;
    }
    // At least 60% must be printable ASCII, kana or Chinese characters, and less than 5%
    // replacement characters. With 10 units, 6 known ones suffice (30 >= 30), but a single
    // replacement fails (20 < 10 is false).
    return (a + c) * 5 >= n * 3 && r * 20 < n;
}

QString utf16FromPairs(const QByteArray& bytes, bool littleEndian)
{
    qsizetype start = 0;
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (littleEndian ? (b0 == 0xFF && b1 == 0xFE) : (b0 == 0xFE && b1 == 0xFF))
            start = 2;
    }
    QString out;
    out.reserve((bytes.size() - start) / 2);
    // A last byte without a partner is dropped: little-endian 41 00 42 gives 0x0041 and nothing
    // more.
    for (qsizetype i = start; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<unsigned char>(bytes[littleEndian ? i : i + 1]);
        const auto hi = static_cast<unsigned char>(bytes[littleEndian ? i + 1 : i]);
        out.append(QChar(char16_t(hi << 8 | lo)));
    }
    return out;
}

QByteArray utf16ToPairs(const QString& text, bool littleEndian)
{
    QByteArray out;
    out.reserve(2 + text.size() * 2);
    // The mark is written even for empty text; utf16FromPairs takes it off again when the file is
    // read in the same byte order.
    out.append(littleEndian ? "\xFF\xFE" : "\xFE\xFF", 2);
    for (QChar c : text) {
        const char16_t u = c.unicode();
        const char lo = char(u & 0xFF);
        const char hi = char(u >> 8);
        if (littleEndian) {
            out.append(lo);
            out.append(hi);
        } else {
            out.append(hi);
            out.append(lo);
        }
    }
    return out;
}

} // namespace

bool codecExists(const QString& codecName)
{
    return openIcuConverter(codecName) != nullptr;
}

std::optional<QString> decodeStrict(const QByteArray& bytes, const QString& codecName)
{
    IcuConverter c = openIcuConverter(codecName);
    // Tested before the empty case, so an unknown codec gives nothing even for empty input.
    if (!c)
        return std::nullopt;
    if (bytes.isEmpty())
        return QString();
    // Every byte becomes at most two UTF-16 code units in the codecs used here.
    QString out(bytes.size() * 2 + 2, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(c.get(), reinterpret_cast<UChar*>(out.data()), int32_t(out.size()), bytes.constData(),
                                    int32_t(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.truncate(n);
    return out;
}

std::optional<QByteArray> encodeStrict(const QString& text, const QString& codecName)
{
    IcuConverter c = openIcuConverter(codecName);
    if (!c)
        return std::nullopt;
    if (text.isEmpty())
        return QByteArray();
    QByteArray out(text.size() * 4 + 8, Qt::Uninitialized);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_fromUChars(c.get(), out.data(), int32_t(out.size()), reinterpret_cast<const UChar*>(text.utf16()),
                                      int32_t(text.size()), &status);
    // A character the codec lacks and a result longer than the buffer both arrive here as
    // failures, so no partial result gets out.
    if (U_FAILURE(status))
        return std::nullopt;
    out.truncate(n);
    return out;
}

FileEncodingDetection detectFileEncoding(const QByteArray& bytes)
{
    // Where char is signed, a byte such as 0xFF would compare as -1 without the cast.
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
    if (bytes.size() >= 2) {
        if (at(0) == 0xFE && at(1) == 0xFF)
            return {FileEncoding::utf16be(), false};
        if (at(0) == 0xFF && at(1) == 0xFE)
            return {FileEncoding::utf16le(), false};
        if (bytes.size() >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF)
            return {FileEncoding::utf8bom(), false};
    }

    // Latin text in UTF-16 has a zero in every second byte. 48 00 69 00 keeps le and clears be at
    // the first byte; 00 48 00 69 does the reverse. One exception within the scanned bytes rules
    // an order out.
    bool le = true, be = true, sawZero = false;
    const qsizetype scan = std::min<qsizetype>(bytes.size(), 512);
    for (qsizetype i = 0; i < scan; ++i) {
        const bool zero = at(i) == 0;
        if (zero) {
            sawZero = true;
            if (!le && !be)
                break;
        }
        const bool odd = i % 2 == 1;
        if (odd ? !zero : zero)
            le = false;
        if (odd ? zero : !zero)
            be = false;
    }
    // Without a zero the flags prove nothing: the single byte 41 leaves le set, and an empty file
    // leaves both set. Such input goes on to the UTF-8 test, which an empty file passes.
    if (sawZero) {
        if (le)
            return {FileEncoding::utf16le(), false};
        if (be)
            return {FileEncoding::utf16be(), false};
    }

    // Strict UTF-8 comes before the guesses because text in another encoding seldom passes it by
    // chance.
    if (decodeStrict(bytes, QStringLiteral("UTF-8")))
        return {FileEncoding::utf8(), false};
    // Chinese text in UTF-16 can be free of zero bytes, so the scan above does not catch it.
    if (looksLikeUtf16leText(bytes))
        return {FileEncoding::utf16le(), false};
    // The order matters, as the same bytes can be valid in several of these codecs and the first
    // that passes wins.
    for (const char* name : {"gbk", "shift-jis", "euc-jp", "euc-kr"}) {
        const QString codec = QString::fromLatin1(name);
        if (codecCanDecode(bytes, codec) && !codecGivesGarbage(bytes, codec))
            return {FileEncoding::other(codec), false};
    }
    // True sets this fallback apart from a UTF-8 file that passed the strict test.
    return {FileEncoding::utf8(), true};
}

QString decodeFileText(const QByteArray& bytes, const FileEncoding& encoding)
{
    const QString& name = encoding.name;
    if (name == QLatin1String("utf8bom")) {
        // Drops the three-byte mark, so EF BB BF 41 gives A.
        const QByteArray body = bytes.size() > 2 ? bytes.mid(3) : bytes;
        std::optional<QString> text = decodeStrict(body, QStringLiteral("UTF-8"));
        if (!text)
            throw std::runtime_error("The file is not valid UTF-8");
        return *text;
    }
    if (name == QLatin1String("utf16le"))
        return utf16FromPairs(bytes, true);
    if (name == QLatin1String("utf16be"))
        return utf16FromPairs(bytes, false);
    if (name != QLatin1String("utf8") && codecExists(name)) {
        if (std::optional<QString> text = decodeStrict(bytes, name))
            return *text;
    }
    // Reached for utf8, for an unknown codec and for bytes the named codec rejects. fromUtf8()
    // does not fail but puts U+FFFD in place of invalid bytes.
    return QString::fromUtf8(bytes);
}

QByteArray encodeFileText(const QString& text, const FileEncoding& encoding)
{
    const QString& name = encoding.name;
    if (name == QLatin1String("utf8bom"))
        return QByteArray("\xEF\xBB\xBF", 3) + text.toUtf8();
    if (name == QLatin1String("utf16le"))
        return utf16ToPairs(text, true);
    if (name == QLatin1String("utf16be"))
        return utf16ToPairs(text, false);
    if (name != QLatin1String("utf8") && codecExists(name)) {
        std::optional<QByteArray> bytes = encodeStrict(text, name);
        // Throwing keeps substitutes out of the saved file. An unknown codec name does not throw
        // but falls through to UTF-8.
        if (!bytes)
            throw std::runtime_error(QStringLiteral("The text holds characters that %1 cannot encode").arg(name).toStdString());
        return *bytes;
    }
    return text.toUtf8();
}

} // namespace tallisk
