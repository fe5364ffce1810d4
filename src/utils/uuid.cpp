/*
 * Makes random version 4 UUIDs in lower case from the system's random generator and checks whether
 * a text has the UUID form.
 */
#include "utils/uuid.h"

#include <QtCore/QRandomGenerator>

#include <array>

namespace tallisk {

QString newUuidV4()
{
    std::array<quint32, 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    std::array<unsigned char, 16> b{};
    // Takes each word's low byte first: b[5] is bits 8 to 15 of words[1].
    for (size_t i = 0; i < 16; ++i)
        b[i] = static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)));
    b[6] = (b[6] & 0x0f) | 0x40; // version 4
    b[8] = (b[8] & 0x3f) | 0x80; // RFC 4122 variant

    static constexpr char hex[] = "0123456789abcdef";
    QString out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before these bytes land at characters 8, 13, 18 and 23, where isUuid expects
        // them.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.append(QLatin1Char('-'));
        out.append(QLatin1Char(hex[b[i] >> 4]));
        out.append(QLatin1Char(hex[b[i] & 0x0f]));
    }
    return out;
}

// Checks length, dashes and hex digits in either case, but not the version or variant.
bool isUuid(QStringView text)
{
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < 36; ++i) {
        const char16_t c = text[i].unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace tallisk
