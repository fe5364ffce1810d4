/*
 * Checks the handling of images from outside: size limits before upload, recognition by leading
 * bytes, decoding within a memory budget, re-encoding to JPEG, and the disk cache's change of
 * manager. Inputs are made in memory, many of them small files whose headers declare huge
 * pictures, and go through the same calls the application uses. Several tests measure the peak of
 * resident memory around a decode; they reset it after the inputs are built, so that only the
 * decode counts. The last test runs a download against a local server that holds its answer until
 * told.
 */
#include "utils/image/image_upload_compression.h"
#include "utils/image/image_validation.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "tests/support/hostile_content.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/resident_memory.h"
#include "tests/support/temp_app_root.h"
#include "tests/support/test_images.h"
#include "utils/error.h"
#include "utils/image/image_cache_manager.h"

#include <QtCore/QBuffer>
#include <QtCore/QtEndian>
#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tallisk {
namespace {

Json userMessage(Json blocks)
{
    return Json{{"type", "user"}, {"message", Json{{"role", "user"}, {"content", std::move(blocks)}}}};
}
// The size is the length of the base64 text itself, which is what the limit is compared with, not
// the bytes it would decode to.
Json base64Image(qint64 size)
{
    return Json{{"type", "image"}, {"source", Json{{"type", "base64"}, {"data", std::string(size_t(size), 'A')}}}};
}

TEST(ImageValidationTest, CountsBase64ImagesAcrossMessages)
{
    const Json url = Json{{"type", "image"}, {"source", Json{{"type", "url"}, {"url", "https://x"}}}};
    // 5242880 is 5 × 1024 × 1024 and still passes, so the limit is inclusive. An image given by
    // URL and a message whose content is plain text pass beside it without an error.
    EXPECT_NO_THROW(validateImagesForApi(Json::array({userMessage(Json::array({base64Image(5242880), url})),
                                                      Json{{"type", "user"}, {"message", Json{{"content", "text"}}}}})));
    try {
        // Images are numbered across messages: the small one is Image 1, so the two that are too
        // large are reported as 2 and 3.
        validateImagesForApi(Json::array({userMessage(Json::array({base64Image(10)})),
                                          userMessage(Json::array({base64Image(6000000)})),
                                          userMessage(Json::array({base64Image(6000000)}))}));
        FAIL();
    } catch (const ImageSizeError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("2 images exceed the API limit (5242880 bytes): Image 2: 6000000 bytes, "
                                              "Image 3: 6000000 bytes. Please resize these images before sending."));
    }
    try {
        // One character over the limit. A single image gets its own sentence without a number.
        validateImagesForApi(Json::array({userMessage(Json::array({base64Image(5242881)}))}));
        FAIL();
    } catch (const ImageSizeError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Image base64 size (5242881 bytes) exceeds API limit (5242880 bytes). "
                                              "Please resize the image before sending."));
    }
}

TEST(ImageSniffTest, MagicBytes)
{
    struct Case {
        QByteArray bytes;
        ImageFormatKind kind;
    };
    const QByteArray pad(8, '\0');
    // Twelve bytes are the least that is recognised: the PNG signature with four more bytes
    // counts, with three it does not. RIFF and ftyp are shared with other formats, so the four
    // letters after them decide: WEBP but not WAVE, mif1 but not isom. The literal is split after
    // \x18 because the f of "ftyp" would be read as another hex digit, and its length is given
    // because it starts with zero bytes.
    const Case cases[] = {
        {QByteArray("\xFF\xD8\xFF", 3) + pad + "x", ImageFormatKind::jpeg},
        {QByteArray("\x89PNG\r\n\x1a\n", 8) + "abcd", ImageFormatKind::png},
        {QByteArray("\x89PNG\r\n\x1a\n", 8) + "abc", ImageFormatKind::unknown}, // 11 bytes
        {QByteArray("GIF89a") + "123456", ImageFormatKind::gif},
        {QByteArray("BM") + pad + "xx", ImageFormatKind::bmp},
        {QByteArray("RIFF1234WEBP"), ImageFormatKind::webp},
        {QByteArray("RIFF1234WAVE"), ImageFormatKind::unknown},
        {QByteArray("\0\0\0\x18" "ftypmif1", 12), ImageFormatKind::heic},
        {QByteArray("\0\0\0\x18" "ftypisom", 12), ImageFormatKind::unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniffImageFormat(c.bytes), c.kind) << c.bytes.toHex().toStdString();
}

// What a peer, a page or the chat hands over decodes only as the raster image its bytes say it
// is: SVG text (which would load the files it names) is no image under any name, and a path
// that is a FIFO is never opened.
TEST(RasterDecodeTest, OutsideImagesDecodeAsRasterOnlyAndOpenNoFifo)
{
    QTemporaryDir dir;
    test::WatchedFifo fifo(dir.filePath(QStringLiteral("w.fifo")));
    ASSERT_TRUE(fifo.created());
    // Qt's SVG reader opens an image named by a bare path.
    const QByteArray byPath = test::svgNaming(fifo.path()).replace(QUrl::fromLocalFile(fifo.path()).toEncoded(), QFile::encodeName(fifo.path()));
    // The same reference to the FIFO in several wrappings: as a bare path, as a URL, inside a
    // nested SVG, under a claimed PNG type and behind an XML declaration. Empty bytes and a
    // cut-off GIF signature stand for data with no format at all.
    const QByteArray notRaster[] = {byPath, test::svgNaming(fifo.path()), test::svgWithNestedSvg(fifo.path()),
                                    test::svgWithNestedSvg(fifo.path(), "image/png"),
                                    "<?xml version=\"1.0\"?>" + test::svgNaming(fifo.path()), QByteArray(), "GIF8"};
    for (const QByteArray& bytes : notRaster) {
        SCOPED_TRACE(bytes.left(60).toStdString());
        EXPECT_TRUE(decodeRasterBytes(bytes).isNull());
        EXPECT_FALSE(rasterSizeOf(bytes).isValid());
        // Named .png so that a reader choosing by suffix would be led wrong as well.
        const QString file = dir.filePath(QStringLiteral("svg.png"));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(bytes);
        out.close();
        EXPECT_TRUE(decodeRasterFile(file, 1 << 20).isNull());
        EXPECT_FALSE(rasterSizeOfFile(file).isValid());
    }
    // Opening a FIFO to read waits for a writer, and /dev/zero never ends. Neither is a regular
    // file, and both must come back as no image instead of blocking the test.
    EXPECT_TRUE(decodeRasterFile(fifo.path(), 1 << 20).isNull());
    EXPECT_FALSE(rasterSizeOfFile(fifo.path()).isValid());
    EXPECT_TRUE(decodeRasterFile(QStringLiteral("/dev/zero"), 1 << 20).isNull());
    EXPECT_FALSE(rasterSizeOfFile(QStringLiteral("/dev/zero")).isValid());

    const QByteArray grey = test::greyPng(5, 3);
    EXPECT_EQ(decodeRasterBytes(grey).size(), QSize(5, 3));
    EXPECT_EQ(rasterSizeOf(grey), QSize(5, 3));
    const QString real = dir.filePath(QStringLiteral("real.jpg")); // named wrongly: the bytes decide
    QFile out(real);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(grey);
    out.close();
    EXPECT_EQ(decodeRasterFile(real, 1 << 20).size(), QSize(5, 3));
    // The cap is in bytes of the file: the picture that decodes under 1 << 20 is refused under 10.
    EXPECT_TRUE(decodeRasterFile(real, 10).isNull()) << "over its cap";
    EXPECT_EQ(rasterSizeOfFile(real), QSize(5, 3));
    // Last, as it speaks for all the calls above, those on bytes included.
    EXPECT_FALSE(fifo.touched()) << "the FIFO an SVG named was opened";
}

// Widened before the multiplication, so that large sides do not overflow an int.
qint64 pixelsOf(const QImage& image) { return qint64(image.width()) * image.height(); }

QByteArray webpBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(0xff3366aa);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Needs Qt's WebP plugin; without it the failure shows here rather than as an odd decode
    // result.
    EXPECT_TRUE(image.save(&buffer, "WEBP"));
    return bytes;
}

// Files of a few hundred kilobytes that declare tens of megapixels: each decodes scaled to
// its budget, never at the size its header declares.
TEST(ImageDecodeTest, PixelBombsDecodeScaledToTheirBudget)
{
    const QByteArray still = test::greyPng(5700, 5700);
    const QByteArray phone = test::jpegBytes(8000, 6000);
    struct Case {
        const char* what;
        const QByteArray& bytes;
        ImageBudget budget;
        QSize expected;
    };
    // 4096 × 4096 is 16,777,216 pixels, and 4729 × 3547 is 16,773,763, the same bound with the 4:3
    // shape kept. In a box the tighter side decides: a square in 640 × 480 becomes 480 × 480.
    // Asking for four times the image budget still gives 4096 × 4096, so a caller can lower the
    // bound but not raise it.
    const Case cases[] = {
        {"a 5,700² still", still, ImageBudget{}, QSize(4096, 4096)},
        {"a 5,700² still in a box", still, ImageBudget{QSize(640, 480)}, QSize(480, 480)},
        {"a 5,700² still asked for at four times the image budget", still, ImageBudget{{}, 4 * kImageMaxDecodedPixels}, QSize(4096, 4096)},
        {"a 48 MP phone photo", phone, ImageBudget{}, QSize(4729, 3547)},
        {"a 48 MP phone photo in a box", phone, ImageBudget{QSize(2000, 2000)}, QSize(2000, 1500)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rasterSizeOf(c.bytes).isValid(), true);
        const QImage image = decodeRasterBytes(c.bytes, c.budget);
        ASSERT_FALSE(image.isNull());
        // One pixel of slack for the rounding of a scaled side.
        EXPECT_LE(std::abs(image.width() - c.expected.width()), 1);
        EXPECT_LE(std::abs(image.height() - c.expected.height()), 1);
        EXPECT_LE(pixelsOf(image), kImageMaxDecodedPixels);
    }
    EXPECT_EQ(budgetedSize(QSize(30000, 30000), ImageBudget{QSize(100, 100)}), QSize(100, 100));
    // A budget of no pixels gives no size, not a minimal one.
    EXPECT_FALSE(budgetedSize(QSize(100, 100), ImageBudget{{}, 0}).isValid());

    // Forty of them on one page share the page's pixels: once spent, the rest decode nothing.
    const auto page = std::make_shared<PixelBudget>(24LL * 1024 * 1024);
    qint64 held = 0;
    int shown = 0;
    for (int i = 0; i < 40; ++i) {
        // Each budget shares the one page counter. An image takes 1600 × 1600 = 2,560,000 pixels,
        // so nine take 23,040,000 of the page's 25,165,824 and a tenth of that size would pass it:
        // hence at least nine shown and not all forty.
        const QImage image = decodeRasterBytes(still, ImageBudget{QSize(1600, 1600), kImageMaxDecodedPixels, page});
        held += pixelsOf(image);
        shown += image.isNull() ? 0 : 1;
    }
    EXPECT_LE(held, 24LL * 1024 * 1024);
    EXPECT_GE(shown, 9);
    EXPECT_LT(shown, 40);
}

// The budget is memory, not only pixels: what the decoded image holds at its bytes a pixel, and
// what the codec holds while it decodes (a progressive JPEG keeps every coefficient of the
// canvas its header declares, whatever size it is scaled to).
TEST(ImageDecodeTest, ADecodeHoldsNoMoreMemoryThanItsBudget)
{
    constexpr qint64 kMiB = 1024 * 1024;
    struct Case {
        const char* what;
        QByteArray bytes;
        bool shows;
    };
    // At eight bytes a pixel a 3,500² picture would hold 98,000,000 bytes, more than the 64 MiB
    // checked below, although its pixel count is modest. The WebP sizes lie on either side of the
    // codec's limit: at four bytes a pixel, 5,800² is 134,560,000 bytes and 5,600² is 125,440,000.
    const Case cases[] = {
        {"a 544-byte progressive JPEG declaring 14,000²", test::progressiveJpegDeclaring(14000, 14000), false},
        {"a 16-bit RGB PNG of 3,500²", test::rgb16Png(3500, 3500), true},
        {"a 16-bit RGB PNG of 7,000²", test::rgb16Png(7000, 7000), true},
        // Its codec decodes the whole frame before scaling: one past the codec's limit is refused.
        {"a WebP of 5,800²", webpBytes(5800, 5800), false},
        {"a WebP of 5,600²", webpBytes(5600, 5600), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is readable even for the pictures that are then refused, so a null image below
        // comes from the budget and not from a broken header.
        ASSERT_TRUE(rasterSizeOf(c.bytes).isValid());
        // Forgets the peak left by building the inputs; what is read next is the base that the
        // decode is measured from.
        ASSERT_TRUE(test::resetPeakResident());
        const qint64 before = test::peakResidentBytes();
        const QImage image = decodeRasterBytes(c.bytes);
        const qint64 peak = test::peakResidentBytes() - before;
        EXPECT_EQ(!image.isNull(), c.shows);
        // A refused picture is null and holds 0 bytes, so it passes here; the peak below is what
        // bounds the work done before a refusal.
        EXPECT_LE(image.sizeInBytes(), 64 * kMiB);
        EXPECT_LE(peak, 300 * kMiB) << peak / kMiB << " MiB";
    }
}

// Frames a codec holds whole while it decodes are counted so whatever the format: WebP frames
// decoded at once on several workers hold one frame at a time, however small the result.
TEST(ImageDecodeTest, WholeFramesOfACodecThatCannotScaleDecodeOneAtATime)
{
    constexpr qint64 kMiB = 1024 * 1024;
    const QByteArray webp = webpBytes(4000, 4000); // 61 MiB decoded
    ASSERT_TRUE(rasterSizeOf(webp).isValid());
    ASSERT_TRUE(test::resetPeakResident());
    const qint64 before = test::peakResidentBytes();
    std::vector<std::thread> workers;
    std::atomic<int> shown = 0;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] { shown += decodeRasterBytes(webp, ImageBudget{QSize(100, 100)}).isNull() ? 0 : 1; });
    for (std::thread& w : workers)
        w.join();
    const qint64 peak = test::peakResidentBytes() - before;
    // A worker that finds another decoding waits its turn and is not refused, so all four get
    // their picture.
    EXPECT_EQ(shown, 4);
    // Four frames of 64,000,000 bytes at once would be about 244 MiB and even two about 122, so
    // 120 passes only when they follow one another.
    EXPECT_LE(peak, 120 * kMiB) << peak / kMiB << " MiB";
}

// An icon file is budgeted by the frame it holds: its directory may name 16 × 16 around a PNG
// of 5,600², which the codec decodes whole.
TEST(ImageDecodeTest, AnIconIsBudgetedByTheFrameItHolds)
{
    constexpr qint64 kMiB = 1024 * 1024;
    QByteArray written;
    {
        QBuffer buffer(&written);
        buffer.open(QIODevice::WriteOnly);
        QImage icon(32, 32, QImage::Format_ARGB32);
        icon.fill(Qt::red);
        ASSERT_TRUE(icon.save(&buffer, "ICO"));
    }
    const QByteArray small = test::pngBytes(16, 16, Qt::blue);
    struct Case {
        const char* what;
        QByteArray bytes;
        QSize size;  // invalid: refused
        QSize shown; // in a 64² box
    };
    // The size comes from the picture inside and not from the directory entry, hence 5,600² for an
    // entry that says 16². The box shrinks but does not enlarge: the 32² icon stays as it is in a
    // box of 64². An offset of 1u << 30 points a gibibyte into a file of a few bytes and gives no
    // size and no image.
    const Case cases[] = {
        {"an icon as Qt writes it (a bitmap)", written, QSize(32, 32), QSize(32, 32)},
        {"an icon holding a PNG of its size", test::icoAround(small, 16, 16), QSize(16, 16), QSize(16, 16)},
        // Decoded under the budget of its real size: the large-frame lock, and scaled to the box.
        {"a 16² directory around a 5,600² PNG", test::icoAround(test::greyPng(5600, 5600), 16, 16), QSize(5600, 5600), QSize(64, 64)},
        {"a frame past the end of the file", test::icoAround(small, 16, 16, 1u << 30), QSize(), QSize()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rasterSizeOf(c.bytes), c.size);
        ASSERT_TRUE(test::resetPeakResident());
        const qint64 before = test::peakResidentBytes();
        const QImage image = decodeRasterBytes(c.bytes, ImageBudget{QSize(64, 64)});
        EXPECT_LE(test::peakResidentBytes() - before, 300 * kMiB);
        EXPECT_EQ(image.isNull() ? QSize() : image.size(), c.shown);
    }
}

TEST(ImageDecodeTest, AnimationsAreBoundedByCanvasTimesFramesAndAMinimumDelay)
{
    struct Case {
        const char* what;
        QByteArray gif;
        qsizetype frames;
        int delayMs;
        bool overBudget;
    };
    // The last argument is in hundredths of a second, as GIF stores it: 5 becomes 50 ms and 0
    // becomes 100 ms. The first case would need 8000 × 4000 × 3000 = 96,000,000,000 pixels, so it
    // comes back as a single frame marked over budget. The last one, 180,000,000 pixels in full,
    // keeps its 20 frames by scaling them down.
    const Case cases[] = {
        {"a huge canvas of many frames with no delay", test::animatedGif(8000, 4000, 3000, 0), 1, 100, true},
        {"frames with no delay", test::animatedGif(64, 64, 10, 0), 10, 100, false},
        {"frames of 50 ms", test::animatedGif(64, 64, 3, 5), 3, 50, false},
        {"a large canvas of a few frames", test::animatedGif(3000, 3000, 20, 4), 20, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DecodedAnimation a = decodeAnimation(c.gif);
        // A GIF header holds the canvas width at byte 6 and the height at byte 8, both
        // little-endian. The canvas is reported as declared, even where the frames are smaller.
        EXPECT_EQ(a.canvas, QSize(qFromLittleEndian<quint16>(c.gif.constData() + 6), qFromLittleEndian<quint16>(c.gif.constData() + 8)));
        // An assertion, because the lines after it take the first frame.
        ASSERT_EQ(a.frames.size(), c.frames);
        // Each frame keeps the canvas's shape, scaled down.
        EXPECT_NEAR(double(a.frames.first().width()) / a.frames.first().height(), double(a.canvas.width()) / a.canvas.height(), 0.01);
        ASSERT_EQ(a.delaysMs.size(), c.frames);
        EXPECT_EQ(a.delaysMs.first(), c.delayMs);
        EXPECT_EQ(a.overBudget, c.overBudget);
        qint64 held = 0;
        for (const QImage& frame : a.frames)
            held += pixelsOf(frame);
        // A lone frame is held to the budget of a still image, an animation to the sum over its
        // frames.
        EXPECT_LE(held, c.overBudget ? kImageMaxDecodedPixels : kAnimationMaxKeptPixels);
    }
}

QByteArray png(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    // Half transparent, so that the JPEG tests start from a picture with an alpha channel, which
    // JPEG cannot store.
    image.fill(QColor(40, 120, 200, 128));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return out;
}

TEST(JpegCompressionTest, LongerSideAtMost1280)
{
    struct Case {
        int w, h, outW, outH;
    };
    // The longer side becomes 1280 and the other follows: 1000 × 3000 gives 1000 × 1280 / 3000 =
    // 426.7, rounded to 427. A picture already within the bound keeps its size and is not
    // enlarged.
    const Case cases[] = {{4000, 3000, 1280, 960}, {1000, 3000, 427, 1280}, {1280, 1280, 1280, 1280}, {300, 200, 300, 200}};
    for (const Case& c : cases) {
        const QByteArray jpeg = test::runTask(compressToJpeg(png(c.w, c.h)));
        EXPECT_EQ(sniffImageFormat(jpeg), ImageFormatKind::jpeg);
        const QImage back = QImage::fromData(jpeg);
        EXPECT_EQ(back.width(), c.outW) << c.w << "x" << c.h;
        EXPECT_EQ(back.height(), c.outH) << c.w << "x" << c.h;
    }
    const QImage phone = QImage::fromData(test::runTask(compressToJpeg(test::jpegBytes(8000, 6000))));
    EXPECT_EQ(phone.size(), QSize(1280, 960)) << "a 48 MP phone photo is taken, at the stored size";
    // Quality 78: a re-encode at 78 of the same image is the same size.
    QImage source = QImage::fromData(png(640, 480));
    // 640 × 480 lies within the bound, so no scaling comes between and the two encodings can be
    // compared by their length.
    QByteArray at78;
    QBuffer b(&at78);
    b.open(QIODevice::WriteOnly);
    source.convertToFormat(QImage::Format_RGB32).save(&b, "JPEG", 78);
    EXPECT_EQ(test::runTask(compressToJpeg(png(640, 480))).size(), at78.size());
}

TEST(JpegCompressionTest, HeicUndecodableAndOversizedImagesFailWithTheirMessages)
{
    try {
        // The bytes are a good PNG, so it is the name that brings this message, in capitals too.
        // Only its beginning is compared.
        test::runTask(compressToJpeg(png(10, 10), QStringLiteral("C:/photos/IMG_1.HEIC")));
        FAIL();
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("This HEIC image could not be decoded")));
    }
    try {
        // 4096 letters match no image signature; the error carries the parse kind, which marks bad
        // data.
        test::runTask(compressToJpeg(QByteArray(4096, 'z')));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("Could not decode image — unsupported format or corrupt file."));
        EXPECT_EQ(e.kind(), ErrorKind::parse);
    }
    // Whole and readable, refused only for what its header declares: it is too large, not broken.
    try {
        // The same picture that the memory test sees refused, here with the message a user gets
        // for it.
        test::runTask(compressToJpeg(test::progressiveJpegDeclaring(14000, 14000)));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), QStringLiteral("This image is too large to add: it has more pixels than can be decoded."));
    }
}

} // namespace
} // namespace tallisk

namespace tallisk {
namespace {

TEST(ImageCacheManagerTest, LimitIsClampedAndADownloadOutlivesTheManagerItStartedOn)
{
    test::TempAppRoot root;
    InMemoryPreferenceStore prefs;
    TalliskImageCacheManager::setPreferences(&prefs);
    // Declared after prefs and so destroyed before it: the manager does not keep a pointer to a
    // store that is gone, even when an assertion leaves the test early.
    struct Restore {
        ~Restore() { TalliskImageCacheManager::setPreferences(nullptr); }
    } restore;
    EXPECT_EQ(test::runTask(TalliskImageCacheManager::diskUsageBytes()), 0) << "no cache folder yet";

    test::LoopbackHttpServer server;
    test::HttpReply slow = test::HttpReply::text(200, {}, "image/png");
    // The server holds back the headers until this gate is released, which keeps the download in
    // flight for as long as the test needs.
    slow.headerGate = QStringLiteral("photo");
    slow.pieces = {test::BodyPiece(QByteArray(2048, 'p'))};
    server.route(QStringLiteral("GET"), QStringLiteral("/photo.png"), slow);

    QNetworkReply* reply = TalliskImageCacheManager::instance().network().get(QNetworkRequest(server.url("/photo.png")));
    QPointer<QNetworkReply> watched(reply);
    // Waits until the request has reached the server, so that a running download is certain before
    // the managers are replaced.
    ASSERT_TRUE(test::waitUntil([&] { return server.waitingAt(QStringLiteral("photo")) == 1; }));

    // 50 is raised to 100 and 20000 lowered to 10000. Each call replaces the manager: the first
    // has a reply and must wait, the second has none and may be deleted at once.
    test::runTask(TalliskImageCacheManager::updateMaxEntries(50));
    EXPECT_EQ(prefs.getInt(QStringLiteral("image_cache.max_entries")), 100);
    test::runTask(TalliskImageCacheManager::updateMaxEntries(20000));
    EXPECT_EQ(prefs.getInt(QStringLiteral("image_cache.max_entries")), 10000);
    EXPECT_EQ(TalliskImageCacheManager::instance().entryLimit(), 10000);

    // The replaced managers wait for the download that runs on the first one.
    // Carry out pending deletions now, as the application's event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(watched) << "the reply in flight was freed with its manager";
    server.release(QStringLiteral("photo"));
    // Checks the pointer first, as it turns null if the reply is freed while waiting.
    ASSERT_TRUE(test::waitUntil([&] { return watched && watched->isFinished(); }));
    EXPECT_EQ(watched->readAll().size(), 2048);
    // The caller frees the reply, as with any QNetworkReply. Its destruction is the event that
    // lets the first manager go too.
    reply->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(watched);
}

} // namespace
} // namespace tallisk
