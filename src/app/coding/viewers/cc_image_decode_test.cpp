/*
 * Feeds the decoder whole image files, nearly all built in memory, and checks what comes back:
 * sizes, held pixels, frames, a replayed SVG picture, or an exception. The helpers up front build
 * small PNG and GIF files by hand, so a header can claim a size that no pixel data backs. Each
 * table-driven test runs its cases through one loop, and SCOPED_TRACE puts the case's name in a
 * failure. An SVG result is judged by replaying its picture on a white canvas and reading pixels.
 * Some tests also bound the time or the peak memory, so a correct result that came at too high a
 * cost still fails.
 */
#include "app/coding/viewers/cc_image_decode.h"
#include "tests/support/event_loop_checker.h"
#include "tests/support/hostile_content.h"
#include "tests/support/resident_memory.h"
#include "tests/support/test_images.h"
#include "utils/image/image_decode.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <gtest/gtest.h>

#include <chrono>

namespace tallisk {
namespace {

QByteArray pngOf(const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

// The CRC-32 that PNG chunks carry, worked out bit by bit: the register starts as all ones, each
// byte goes in lowest bit first, and the result is inverted. The chunk type "IEND" alone gives
// 0xAE426082.
quint32 crc32Of(const QByteArray& data)
{
    quint32 c = 0xFFFFFFFFu;
    for (char ch : data) {
        // The cast keeps a byte above 0x7F from being sign-extended where char is signed, which
        // would also flip the upper 24 bits of the register.
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    }
    return c ^ 0xFFFFFFFFu;
}

// Highest byte first, as PNG stores its integers: 16385 is 0x4001 and goes out as 00 00 40 01. The
// shift counter is signed, so the loop can end by stepping below zero.
void appendBigEndian(QByteArray& out, quint32 v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.append(char((v >> s) & 0xff));
}

// A PNG whose header claims the size and that carries no pixel data at all.
QByteArray pngHeaderOnly(quint32 w, quint32 h)
{
    QByteArray out("\x89PNG\r\n\x1a\n", 8);
    QByteArray body("IHDR");
    appendBigEndian(body, w);
    appendBigEndian(body, h);
    body.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    // The length counts only the chunk's data, two sizes of 4 bytes and 5 single bytes, and not
    // the four letters of its type. The CRC below covers type and data together, which is why both
    // are gathered in body first.
    appendBigEndian(out, 13);
    out += body;
    appendBigEndian(out, crc32Of(body));
    QByteArray end("IEND");
    appendBigEndian(out, 0);
    out += end;
    appendBigEndian(out, crc32Of(end));
    return out;
}

// Two frames of one pixel, or one.
QByteArray gifFrames(int frames)
{
    // The literals contain zero bytes, so each is passed with its length; without it the copy
    // would end at the first zero.
    QByteArray out("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13);
    out.append("\xff\x00\x00\x00\x00\xff", 6);
    for (int i = 0; i < frames; ++i) {
        out.append("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
        out.append("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
        out.append("\x02\x02\x44\x01\x00", 5);
    }
    out.append(char(0x3b));
    return out;
}

// One image budget for every decode: a file that declares more pixels shows at its own size,
// drawn from a decode scaled down to the budget, however its sides compare.
TEST(CcImageDecode, PixelsPastTheImageBudgetDecodeScaledDownAtTheirOwnSize)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        QSize size;
    } cases[] = {
        {"a wide PNG within the budget", test::pngBytes(16385, 100, QColor(10, 20, 30)), QSize(16385, 100)},
        {"a PNG of twice the budget", test::pngBytes(8192, 4096, QColor(10, 20, 30)), QSize(8192, 4096)},
        {"a JPEG of four times the budget", test::jpegBytes(8192, 8192, QColor(200, 100, 50)), QSize(8192, 8192)},
        // Past what the codec allocates for a whole frame: read a row at a time.
        {"a PNG of 12,000²", test::greyPng(12000, 12000, 0x50), QSize(12000, 12000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedImage out = decodeImageBytes(c.bytes, false);
        EXPECT_EQ(out.displaySize, QSizeF(c.size));
        EXPECT_EQ(out.intrinsicSize, QSizeF(c.size));
        // This has to stop the test: the ratio below divides by the height, which is 0 for a null
        // image.
        ASSERT_FALSE(out.image.isNull());
        const qint64 source = qint64(c.size.width()) * c.size.height();
        // The decoder may hold fewer pixels than the budget allows, so only the upper bound is
        // checked. For a scaled image the sides must keep their ratio: 8192 x 4096 has to come
        // back between 1.99 and 2.01.
        const qint64 held = qint64(out.image.width()) * out.image.height();
        EXPECT_LE(held, kImageMaxDecodedPixels);
        if (source <= kImageMaxDecodedPixels)
            EXPECT_EQ(out.image.size(), c.size);
        else
            EXPECT_NEAR(double(out.image.width()) / out.image.height(), double(c.size.width()) / c.size.height(), 0.01);
        EXPECT_TRUE(out.copyBytes.has_value());
        // Only this case checks colour: the middle must still be the grey 0x50 it was made with,
        // give or take one level for rounding while scaling, and fully opaque.
        if (c.size == QSize(12000, 12000)) {
            const QColor centre = out.image.pixelColor(out.image.width() / 2, out.image.height() / 2);
            EXPECT_NEAR(centre.red(), 0x50, 1);
            EXPECT_EQ(centre.alpha(), 255);
        }
    }
}

TEST(CcImageDecode, HostileRastersFailWithoutDecoding)
{
    QImage wide(16385, 64, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    // Cutting this file in half leaves its header whole, so the failure has to come from the
    // missing rows and not from the declared size.
    const QByteArray full = pngOf(wide);
    // 20000 x 12000 is exactly 240,000,000 pixels, so 12001 rows is the smallest step over it at
    // that width. 16385 x 100 decodes in the test above when its pixels are there; here their
    // absence alone must make it fail.
    struct Case {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"a header claiming 100000 x 100000", pngHeaderOnly(100000, 100000)},
        {"one pixel row over 240,000,000 pixels", pngHeaderOnly(20000, 12001)},
        {"a tiled size with no pixel data", pngHeaderOnly(16385, 100)},
        {"a wide PNG cut in half", full.left(full.size() / 2)},
        {"no image at all", QByteArray("plain text, not an image")},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The throw alone is not enough: a decoder that first worked through the claimed size
        // would throw too, only late. The steady clock is not moved by changes to the system time.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_ANY_THROW(decodeImageBytes(c.bytes, false));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

// The frame count alone separates the two inputs. With two frames the single image stays null, so
// a caller has to look at the animated flag before using it.
TEST(CcImageDecode, GifFramesDecideAnimation)
{
    const DecodedImage animated = decodeImageBytes(gifFrames(2), false);
    EXPECT_TRUE(animated.animated);
    EXPECT_TRUE(animated.image.isNull());
    EXPECT_TRUE(animated.copyBytes.has_value());
    const DecodedImage still = decodeImageBytes(gifFrames(1), false);
    EXPECT_FALSE(still.animated);
    EXPECT_EQ(still.image.size(), QSize(1, 1));
}

// Past the frame bound only the first frame is held; played on request, the others come one at
// a time, in order, and after the last the first comes again.
TEST(CcImageDecode, AnAnimationPastItsBoundsPlaysOneDecodedFrameAtATime)
{
    const int count = kAnimationMaxFrames + 5;
    const DecodedImage decoded = decodeImageBytes(test::animatedGif(16, 8, count, 0), false);
    ASSERT_TRUE(decoded.animated);
    ASSERT_TRUE(decoded.playsOnRequest);
    EXPECT_EQ(decoded.frames.size(), 1);
    EXPECT_EQ(decoded.displaySize, QSizeF(16, 8));

    // The stream is built from the bytes kept in the decode result, so playing needs nothing but
    // that result.
    AnimationFrameStream stream(decoded.streamBytes);
    // The second round proves the wrap: after index count - 1 the next call must give index 0
    // again, not an empty result.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < count; ++i) {
            const std::optional<AnimationFrameStream::Frame> frame = stream.next();
            ASSERT_TRUE(frame.has_value()) << round << " " << i;
            ASSERT_EQ(frame->index, i);
            ASSERT_EQ(frame->image.size(), QSize(16, 8));
            ASSERT_EQ(frame->delayMs, kAnimationDefaultDelayMs) << "no delay plays at the default";
        }
    }
    // Bytes that are no image give an empty result from next() here, where decodeImageBytes
    // throws.
    AnimationFrameStream nothing(QByteArray("not an image"));
    EXPECT_FALSE(nothing.next().has_value());
}

TEST(CcImageDecode, SvgSizesAndNeverReadsOtherFiles)
{
    QTemporaryDir dir;
    const QString red = dir.filePath(QStringLiteral("red.png"));
    QImage redImage(20, 20, QImage::Format_RGB32);
    redImage.fill(Qt::red);
    // The file must really exist on disk. Otherwise the two cases that name it would draw no red
    // merely because there was nothing to read, and would pass without proving that the link was
    // dropped.
    ASSERT_TRUE(redImage.save(red));
    const QString inlineRed = QString::fromLatin1("data:image/png;base64,") + QString::fromLatin1(pngOf(redImage).toBase64());

    // Counts the pure red pixels after replaying the picture on white at its display size. Each
    // comparison adds 0 or 1, so a result of 0 means the image was not drawn.
    auto redPixels = [](const DecodedImage& img) {
        QImage canvas(int(img.displaySize.width()), int(img.displaySize.height()), QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        p.drawPicture(0, 0, img.picture);
        p.end();
        int n = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                n += canvas.pixelColor(x, y) == QColor(Qt::red);
        return n;
    };
    // The xlink prefix is declared here because the cases use both xlink:href and plain href; an
    // undeclared prefix would fail the XML parse before any link was judged.
    auto svgWith = [](const QString& image) {
        return (QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                               "width=\"20\" height=\"20\">")
                + image + QStringLiteral("</svg>"))
            .toUtf8();
    };
    struct Case {
        const char* name;
        QString element;
        bool drawsRed;
    } cases[] = {
        {"an inline image draws", QStringLiteral("<image width=\"20\" height=\"20\" xlink:href=\"%1\"/>").arg(inlineRed), true},
        {"a file path is dropped", QStringLiteral("<image width=\"20\" height=\"20\" xlink:href=\"%1\"/>").arg(red), false},
        {"a file URL is dropped", QStringLiteral("<image width=\"20\" height=\"20\" href='file://%1'/>").arg(red), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedImage img = decodeImageBytes(svgWith(c.element), true);
        EXPECT_TRUE(img.svg);
        EXPECT_EQ(img.intrinsicSize, QSizeF(20, 20));
        EXPECT_EQ(redPixels(img) > 0, c.drawsRed);
    }
    // What is not an SVG fails.
    EXPECT_ANY_THROW(decodeImageBytes(pngOf(redImage), true));
    // The only svg tag sits in a comment, so searching the text for it would wrongly accept this
    // input; the root element is html.
    EXPECT_ANY_THROW(decodeImageBytes("<html><!-- <svg> --></html>", true));
}

// Pictures inside an SVG are outside images like any other: each goes through the one decoder,
// at the size it is drawn, so the SVG's pixels stay within the budget and a repaint draws what
// was decoded once rather than scaling 5,700² again.
TEST(CcImageDecode, PicturesInsideAnSvgDecodeOnceWithinTheBudget)
{
    // RGBA, so that the codec holds four bytes a pixel: 130 MB each, decoded whole.
    const QByteArray opaqueGrey = QByteArray("\x80\x80\x80\xFF", 4).repeated(5700);
    // One row repeated 5700 times compresses to a small file but unpacks to 5700 x 5700 x 4 =
    // 129,960,000 bytes.
    const QString bomb = QString::fromLatin1("data:image/png;base64,") + QString::fromLatin1(test::pngOfRows(5700, 5700, 6, 8, opaqueGrey).toBase64());
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"400\" height=\"400\">");
    for (int i = 0; i < 4; ++i)
        svg += QStringLiteral("<image x=\"%1\" width=\"100\" height=\"100\" xlink:href=\"%2\"/>").arg(i * 100).arg(bomb);
    svg += QStringLiteral("</svg>");
    // The peak is reset only after the SVG text is built, so the difference below measures the
    // decode alone. Four pictures held whole together would take 519,840,000 bytes.
    ASSERT_TRUE(test::resetPeakResident());
    const qint64 before = test::peakResidentBytes();
    const DecodedImage img = decodeImageBytes(svg.toUtf8(), true);
    EXPECT_LE(test::peakResidentBytes() - before, kImageMaxWorkingBytes + 32LL * 1024 * 1024) << "more than one decode's budget at once";
    ASSERT_TRUE(img.svg);
    QImage canvas(400, 400, QImage::Format_ARGB32_Premultiplied);
    // Each repaint is a frame of its own: none may hold the loop.
    for (int i = 0; i < 3; ++i) {
        test::EventLoopChecker loop;
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        p.drawPicture(0, 0, img.picture);
        p.end();
        loop.verify("repainting an SVG of embedded pictures");
    }
    // The four pictures fill x from 0 to 399 and y from 0 to 99. These points are the middles of
    // the first and the last, and the third lies below the row, where the canvas must stay white.
    EXPECT_EQ(canvas.pixelColor(50, 50), QColor(0x80, 0x80, 0x80)) << "the picture is drawn";
    EXPECT_EQ(canvas.pixelColor(350, 50), QColor(0x80, 0x80, 0x80));
    EXPECT_EQ(canvas.pixelColor(50, 300), QColor(Qt::white));
}

// A few kilobytes of nested <use> fan-outs name millions of elements: such an SVG is refused at
// once, before anything is recorded; an icon that reuses its parts still draws.
TEST(CcImageDecode, AnSvgPastItsDrawingBudgetIsRefusedFast)
{
    const QString head = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
                                        "width=\"20\" height=\"20\">");
    // levels groups, each holding fanOut uses of the one below; the lowest holds a red square.
    const auto fanOut = [&](int levels, int fanOut) -> QString {
        QString svg = head + QStringLiteral("<defs><g id=\"a0\"><rect width=\"20\" height=\"20\" fill=\"red\"/></g>");
        for (int level = 1; level <= levels; ++level) {
            svg += QStringLiteral("<g id=\"a%1\">").arg(level);
            for (int i = 0; i < fanOut; ++i)
                svg += QStringLiteral("<use xlink:href=\"#a%1\"/>").arg(level - 1);
            svg += QStringLiteral("</g>");
        }
        return svg + QStringLiteral("</defs><use xlink:href=\"#a%1\"/></svg>").arg(levels);
    };
    // The pattern case swaps the closing use for a pattern by matching the builder's exact ending.
    // If that ending changes, replace finds nothing and the case silently repeats the first one.
    const struct {
        const char* what;
        QString svg;
        bool draws;
    } cases[] = {
        {"3 levels of 100", fanOut(3, 100), false},
        {"2 levels of 1000", fanOut(2, 1000), false},
        {"a fill that names the fan-out's pattern", fanOut(3, 100).replace(
             QStringLiteral("</defs><use xlink:href=\"#a3\"/>"),
             QStringLiteral("<pattern id=\"p\" width=\"20\" height=\"20\"><use xlink:href=\"#a3\"/></pattern></defs>"
                            "<rect width=\"20\" height=\"20\" fill=\"url(#p)\"/>")), false},
        {"a use of its own ancestor", head + QStringLiteral("<g id=\"loop\"><rect width=\"20\" height=\"20\" fill=\"red\"/>"
                                                              "<use xlink:href=\"#loop\"/></g></svg>"), false},
        {"an icon reusing its parts", fanOut(2, 10), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::EventLoopChecker loop(1000);
        // Stays empty when the decode throws, so refusal and success both reach the loop check
        // below and are then told apart by has_value().
        std::optional<DecodedImage> img;
        try {
            img = decodeImageBytes(c.svg.toUtf8(), true);
        } catch (const std::exception&) {
        }
        loop.verify("decoding an SVG of nested uses");
        ASSERT_EQ(img.has_value(), c.draws);
        if (!img)
            continue;
        EXPECT_LE(img->picture.size(), uint(kMaxSvgPictureBytes));
        QImage canvas(20, 20, QImage::Format_ARGB32);
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        p.drawPicture(0, 0, img->picture);
        p.end();
        EXPECT_EQ(canvas.pixelColor(10, 10), QColor(Qt::red));
    }
}

} // namespace
} // namespace tallisk
