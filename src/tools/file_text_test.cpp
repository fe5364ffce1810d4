#include "tools/file_text.h"

#include <QtCore/QBuffer>
#include <QtCore/QStringEncoder>

#include <gtest/gtest.h>

using namespace tallisk;

namespace {

class CollectingSink final : public DecodedTextSink {
public:
    void restart() override { text.clear(); }
    bool take(QStringView piece) override
    {
        text += piece;
        return true;
    }
    QString text;
};

// However small the pieces, the streamed text and format are those of the whole decoded at once:
// no character is cut at a piece's end, only the first mark is the file's, and a file that turns
// out not to be UTF-8 halfway comes again from the start as GBK.
TEST(StreamedFileText, DecodesAsTheWholeWhateverThePieceSize)
{
    const QByteArray bom("\xEF\xBB\xBF", 3);
    const QByteArray gbk = QStringEncoder("GBK")(QString::fromUtf8("中文\r\n第二行 abc"));
    const QByteArray cases[] = {
        QString::fromUtf8("héllo 世界 😀\r\nend").toUtf8(),
        bom + "text",
        bom + bom + "two marks",
        "plain " + gbk,
        bom + gbk,
        QByteArray("a\xE4\xB8", 3),   // UTF-8 cut short at the end
        gbk + QByteArray("\x81", 1),  // a GBK lead byte with nothing after it
        QByteArray("\xff\xff\xfe", 3),
        QByteArray(),
    };
    for (const QByteArray& bytes : cases) {
        const auto whole = decodeFileText(bytes);
        for (const qint64 piece : {1, 2, 3, 5, 4096}) {
            QBuffer buffer;
            buffer.setData(bytes);
            ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
            CollectingSink sink;
            const StreamedDecode streamed = decodeFileTextStreamed(buffer, sink, bytes.size(), piece);
            const std::string what = bytes.toHex().toStdString() + " in pieces of " + std::to_string(piece);
            ASSERT_EQ(streamed.status == StreamedDecode::Status::decoded, whole.has_value()) << what;
            if (!whole)
                continue;
            EXPECT_EQ(sink.text, whole->text) << what;
            EXPECT_EQ(streamed.format, whole->format) << what;
        }
    }
}

TEST(StreamedFileText, StopsPastItsByteLimit)
{
    QBuffer buffer;
    buffer.setData(QByteArray(100, 'a'));
    ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
    CollectingSink sink;
    const StreamedDecode streamed = decodeFileTextStreamed(buffer, sink, 64, 16);
    EXPECT_EQ(streamed.status, StreamedDecode::Status::tooLarge);
    EXPECT_LE(sink.text.size(), 64);
}

} // namespace
