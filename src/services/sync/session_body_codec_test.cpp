/*
 * Checks the codec in both directions: the exact shape of encoded text, a large round trip, each
 * stored form that can be read, and damage at each layer from hex or base64 through gzip to UTF-8.
 * Damaged input has to give none, never an empty string.
 */
#include "services/sync/session_body_codec.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

// Writes arbitrary bytes in the stored hex form, so that damaged members can be built without the
// encoder.
QString hexOf(const QByteArray& bytes) { return QStringLiteral("\\x") + QString::fromLatin1(bytes.toHex()); }

} // namespace

TEST(SessionBodyCodec, EncodesGzipAsLowerCaseHexAndReadsItBack)
{
    EXPECT_EQ(encodeSessionBody(QString()), QStringLiteral("\\x"));
    const QString abc = encodeSessionBody(QStringLiteral("abc"));
    EXPECT_TRUE(abc.startsWith(QStringLiteral("\\x1f8b08"))) << abc.toStdString();
    EXPECT_EQ(abc, abc.toLower());
    EXPECT_EQ(decodeSessionBody(Json(abc.toStdString())), QStringLiteral("abc"));

    // Larger than the inflate buffer, with text outside the BMP and blank lines.
    QString big;
    // Each line takes at least 33 bytes in UTF-8, so the text exceeds 660000 bytes and fills the
    // 65536-byte buffer more than ten times.
    for (int i = 0; i < 20000; ++i)
        big += QStringLiteral("{\"n\":%1,\"text\":\"会话 🌱 \\t\"}\n\n").arg(i);
    const QString encoded = encodeSessionBody(big);
    // Hex doubles the size, so this holds only if gzip more than halves the text.
    EXPECT_LT(encoded.size(), big.toUtf8().size());
    EXPECT_EQ(decodeSessionBody(Json(encoded.toStdString())), big);
}

TEST(SessionBodyCodec, ReadsEveryStoredFormAndRefusesDamage)
{
    const QByteArray gz = gzipBytes(QStringLiteral("line ✓").toUtf8());
    Json bytes = Json::array();
    // Without the cast a signed char would turn byte 139 into -117, which the decoder refuses.
    for (char c : gz)
        bytes.push_back(int(uchar(c)));
    struct Case {
        const char* name;
        Json value;
        std::optional<QString> expected;
    };
    // In the upper-case row the marker is put back to lower case, so only the digits differ. The
    // cut of 6 bytes falls inside gzip's 8-byte trailer: the compressed data is whole, but the
    // member is not.
    const Case cases[] = {
        {"absent", nullptr, QString()},
        {"marker alone", "\\x", QString()},
        {"empty text", "", QString()},
        {"upper-case hex", hexOf(gz).toUpper().replace(QStringLiteral("\\X"), QStringLiteral("\\x")).toStdString(), QStringLiteral("line ✓")},
        {"base64", gz.toBase64().toStdString(), QStringLiteral("line ✓")},
        {"byte list", bytes, QStringLiteral("line ✓")},
        {"empty byte list", Json::array(), QString()},
        {"odd hex", "\\x1f8", std::nullopt},
        {"not hex", "\\xzz", std::nullopt},
        {"not gzip", hexOf("plain text").toStdString(), std::nullopt},
        {"cut short", hexOf(gz.left(gz.size() - 6)).toStdString(), std::nullopt},
        {"trailing bytes", hexOf(gz + "junk").toStdString(), std::nullopt},
        {"bad base64", "%%%", std::nullopt},
        {"byte out of range", Json::array({31, 139, 300}), std::nullopt},
        {"number", 42, std::nullopt},
        {"object", Json::object(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeSessionBody(c.value), c.expected) << c.name;
}

TEST(SessionBodyCodec, InvalidUtf8InsideTheMemberIsDamage)
{
    // The gzip member itself is intact, so only the UTF-8 check can refuse it.
    const QByteArray gz = gzipBytes(QByteArray("ok \xff\xfe"));
    EXPECT_EQ(decodeSessionBody(Json(hexOf(gz).toStdString())), std::nullopt);
}
