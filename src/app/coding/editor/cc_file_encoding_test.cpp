/*
 * Checks encoding detection on raw bytes, decoding and encoding of file text, and the choice of an
 * editor language from a file name. Tables of rows drive the tests, and a mismatch prints its
 * row's input or codec. Legacy texts go through encodeStrict, detectFileEncoding and
 * decodeFileText in turn, so a wrong guess shows in both the name and the text.
 */
#include "app/coding/editor/cc_file_encoding.h"
#include "app/coding/editor/cc_language_util.h"

#include <QtCore/QList>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tallisk {
namespace {

// Hex lets a row hold NUL bytes, which would end a plain C string: "fffe4100" gives the four bytes
// ff fe 41 00.
QByteArray fromHexText(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(FileEncodingTest, DetectsMarksLayoutsAndLegacyCodePages)
{
    struct Case {
        QByteArray bytes;
        QString encoding;
        bool binary;
    };
    const QByteArray gbk = fromHexText("c4e3bac3cac0bde70a"); // 你好世界 and a line feed
    // In GBK b1 b2 is a pair, but b3 then needs a second byte and 0a cannot be one.
    const QByteArray sjis = fromHexText("b1b2b30a"); // half-width katakana, which GBK cannot read
    // Without a mark, the place of the NULs tells the byte order: 41 00 42 00 has them at odd
    // offsets, so the low byte comes first. In the last row five control bytes stand beside one
    // two-byte character, 81 40, so five of its six characters are control codes.
    const QList<Case> cases{
        {{}, "utf8", false},
        {fromHexText("fffe4100"), "utf16le", false},
        {fromHexText("feff0041"), "utf16be", false},
        {fromHexText("efbbbf41"), "utf8bom", false},
        {fromHexText("fffe"), "utf16le", false}, // the 2-byte mark wins over a shorter 3-byte check
        {fromHexText("41004200"), "utf16le", false},
        {fromHexText("00410042"), "utf16be", false},
        {QByteArray(600, 'a') + QByteArray(1, '\0') + "tail", "utf8", false}, // one NUL is no layout
        {QStringLiteral("héllo 世界").toUtf8(), "utf8", false},
        {gbk, "gbk", false},
        {sjis, "shift-jis", false},
        {fromHexText("00010203040506070809fffefdfc0b0c0e0f"), "utf8", true},
        {fromHexText("80"), "gbk", false}, // the euro sign of code page 936
        {QByteArray("\x01\x02\x03\x04\x05\x81\x40", 7), "utf8", true}, // decodes, but is mostly control codes
    };
    for (const Case& c : cases) {
        const FileEncodingDetection d = detectFileEncoding(c.bytes);
        EXPECT_EQ(d.encoding.name, c.encoding) << c.bytes.toHex().constData();
        EXPECT_EQ(d.isBinary, c.binary) << c.bytes.toHex().constData();
    }

    // The double-byte code pages read each other's bytes without error: text of each language,
    // short and long, with and without kana, is told apart by what it reads as.
    const QList<std::pair<QString, QString>> texts{
        {"gbk", QStringLiteral("中文\r\n文\n")},
        {"gbk", QStringLiteral("这是一个中文文本文件，我们用它来测试编码的识别。\n")},
        {"gbk", QStringLiteral("国家发展和改革委员会\n")},
        {"shift-jis", QStringLiteral("日本\r\n本\n")},
        {"shift-jis", QStringLiteral("これは日本語のテキストです。\n")},
        {"shift-jis", QStringLiteral("カタカナとひらがな\n")},
        {"euc-jp", QStringLiteral("これは日本語のテキストです。\n")},
        {"euc-jp", QStringLiteral("東京の天気は晴れです\n")},
        {"euc-kr", QStringLiteral("한국\r\n국\n")},
        {"euc-kr", QStringLiteral("이것은 한국어 텍스트 파일입니다.\n")},
        {"euc-kr", QStringLiteral("대한민국 서울\n")},
    };
    for (const auto& [codec, text] : texts) {
        const std::optional<QByteArray> bytes = encodeStrict(text, codec);
        // An empty result ends the test here, because the lines below dereference it.
        ASSERT_TRUE(bytes) << codec.toStdString();
        const FileEncodingDetection d = detectFileEncoding(*bytes);
        EXPECT_EQ(d.encoding.name, codec) << text.toStdString();
        EXPECT_EQ(decodeFileText(*bytes, d.encoding), text);
    }
}

TEST(FileEncodingTest, DecodesAndEncodesEachEncoding)
{
    struct Case {
        QString encoding;
        QByteArray bytes;
        QString text;
        QByteArray saved; // what encoding the text writes
    };
    // Saving need not give back the bytes that were read. The first UTF-16 row gains a mark, so
    // six bytes become eight. The stray ff in 41 ff 42 reads as U+FFFD and is saved as ef bf bd,
    // so three bytes become five. An unknown codec name is treated as UTF-8 both ways.
    const QList<Case> cases{
        {"utf8bom", fromHexText("efbbbf68c3a9"), QStringLiteral("hé"), fromHexText("efbbbf68c3a9")},
        {"utf16le", fromHexText("4100420003d8"), QStringLiteral("AB") + QChar(0xD803), fromHexText("fffe4100420003d8")}, // lone surrogate kept
        {"utf16be", fromHexText("feff004100"), QStringLiteral("A"), fromHexText("feff0041")}, // trailing odd byte dropped
        {"utf16le", fromHexText("fffe3dd800de"), QString::fromUcs4(U"\U0001F600", 1), fromHexText("fffe3dd800de")},
        {"utf8", fromHexText("41ff42"), QStringLiteral("A\uFFFDB"), fromHexText("41efbfbd42")},
        {"gbk", fromHexText("c4e3bac3"), QStringLiteral("你好"), fromHexText("c4e3bac3")},
        {"no-such-codec", fromHexText("41c3a9"), QStringLiteral("Aé"), fromHexText("41c3a9")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeFileText(c.bytes, {c.encoding}), c.text) << c.encoding.toStdString();
        // Encodes the row's expected text, not the decoded one, so the two directions fail
        // independently.
        EXPECT_EQ(encodeFileText(c.text, {c.encoding}).toHex(), c.saved.toHex()) << c.encoding.toStdString();
    }
    // Plain utf8 replaces a stray ff, but utf8bom refuses it.
    EXPECT_THROW(decodeFileText(fromHexText("efbbbf41ff"), FileEncoding::utf8bom()), std::runtime_error);
    EXPECT_THROW(encodeFileText(QStringLiteral("😀"), FileEncoding::other("euc-kr")), std::runtime_error);
}

TEST(LanguageUtilTest, MapsNamesToEditorLanguages)
{
    // ".py" matches as a whole name once its leading dot is dropped; "bashrc" is no key, so
    // ".bashrc" stays plain.
    const QList<std::pair<QString, QString>> cases{
        {"main.PY", "python"},  {"a.b.ts", "typescript"}, {"Makefile", "plaintext"}, {"README", "plaintext"},
        {"file.", "plaintext"}, {".py", "python"},        {".bashrc", "plaintext"},  {"go", "go"},
        {"Python", "python"},   {"notes.markdown", "plaintext"}, {"x.jsx", "plaintext"}, {"x.h", "cpp"},
        {"script.BASH", "shell"}, {"", "plaintext"},
    };
    for (const auto& [name, id] : cases)
        EXPECT_EQ(detectMonacoLanguage(name), id) << name.toStdString();
}

} // namespace
} // namespace tallisk
