/*
 * Checks image preparation, format detection, storage and cleanup against images built in memory.
 * Helpers make gradients, which compress well, and noise, which hardly does, so that a test can
 * choose whether the side limit or the byte limit comes into play. The plain tests call the
 * compression functions through runTask and measure the output with a separate reader; the
 * StoredChatImages tests also use a temporary application root and look at the files on disk.
 */
#include "services/dodedov_chat/chat_image_store.h"

#include "services/dodedov_chat/image_checks.h"
#include "services/dodedov_chat/message_packer.h"
#include "services/dodedov_chat/palette_png.h"
#include "tests/support/test_images.h"
#include "tests/support/async_test.h"
#include "tests/support/temp_app_root.h"
#include "tools/file_tools_sandbox.h"
#include "utils/time.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRandomGenerator>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtGui/QImageReader>

#include <gtest/gtest.h>

#include <functional>

namespace tallisk {
namespace {

using test::runTask;

enum class Fill { gradient, noise };

// The pixels are written as 32-bit values, so format must be a 32-bit one. The fixed seed makes
// noise images, and so their encoded sizes, the same on every run.
QImage makeImage(int w, int h, Fill fill, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(w, h, format);
    QRandomGenerator rng(42);
    for (int y = 0; y < h; ++y) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x)
            line[x] = fill == Fill::noise ? (rng.generate() | 0xFF000000u) : qRgb(x * 255 / w, y * 255 / h, 128);
    }
    return image;
}

// A failed save is recorded as a test failure but still returns, so the caller may get empty
// bytes.
QByteArray encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality)) << format;
    return out;
}

// Qt has no GIF writer: a one-colour GIF whose logical screen is w x h, written by hand.
QByteArray gif(int w, int h)
{
    QByteArray b("GIF89a");
    // GIF stores numbers low byte first: 3000 is 0x0BB8 and is written as B8 0B.
    const auto le16 = [&](int v) { b.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    le16(w);
    le16(h);
    b.append(char(0x80)).append(char(0)).append(char(0)); // global table of 2 colours
    // The length is given because the literal contains zero bytes, at which a plain append would
    // stop. The two colours are red and blue.
    b.append("\xFF\x00\x00\x00\x00\xFF", 6);
    b.append(',');
    le16(0);
    le16(0);
    le16(w);
    le16(h);
    // No local colour table and no interlacing.
    b.append(char(0));
    // LZW, minimum code size 2: clear, then index 0 repeated, then end of information.
    QByteArray codes;
    {
        quint32 acc = 0;
        int bits = 0;
        // With a minimum code size of 2, code 4 is clear and 5 is end of information, so 6 is the
        // first free entry and codes start 3 bits wide.
        int codeSize = 3;
        int next = 6;
        // Packs codes from the lowest bit up. The first three codes, 4, 0 and 0 at 3 bits each,
        // give 9 bits: the byte 0x04 goes out and one bit waits. At most 7 bits are left over
        // between calls, so a 12-bit code still fits in acc.
        const auto put = [&](int code) {
            acc |= quint32(code) << bits;
            bits += codeSize;
            while (bits >= 8) {
                codes.append(char(acc & 0xFF));
                acc >>= 8;
                bits -= 8;
            }
        };
        const qint64 pixels = qint64(w) * h;
        for (qint64 i = 0; i < pixels; ++i) {
            // True for the first pixel, since a stream opens with a clear, and again just before
            // the table of 4096 entries is full. The clear is written at the old width and only
            // then does the width go back to 3.
            if (next == 6 || next >= 4095) {
                put(4); // clear
                codeSize = 3;
                next = 6;
            }
            // Every pixel is written as its own code, without using the longer table entries. The
            // decoder still adds an entry for each code, so the width here has to grow in step
            // with it.
            put(0);
            ++next;
            // next runs one ahead of the decoder, which adds no entry for the first code after a
            // clear; hence > and not >=. The width goes from 3 to 4 bits after the third pixel,
            // when next is 9.
            if (next > (1 << codeSize) && codeSize < 12)
                ++codeSize;
        }
        put(5);
        // The last few bits fill only part of a byte and would be lost without this.
        if (bits > 0)
            codes.append(char(acc & 0xFF));
    }
    b.append(char(2));
    // GIF data comes in blocks of at most 255 bytes, each after its length byte; a zero length
    // ends the list.
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        b.append(char(block.size())).append(block);
    }
    b.append(char(0)).append(';');
    return b;
}

// Measures the bytes with Qt's own reader, not with the helpers under test. Unreadable input gives
// an invalid size.
QSize sizeOf(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader(&buffer).size();
}

// One case of the format table. The image is built by a function, so each large picture exists
// only while its own case runs.
struct ImageStoreFixture {
    const char* name;
    std::function<QByteArray()> bytes;
    // Empty when either PNG or JPEG is acceptable, because the choice depends on how well the
    // noise compresses.
    QString mediaType;
    QSize display;
    // The output must be the input byte for byte, not merely the same size.
    bool unchanged;
};

TEST(ChatImageStore, BringsEveryFormatWithinTheApiLimits)
{
    // The expected sizes follow the rounding of the resize: 3000x2200 gives 2200 * 2000 / 3000 =
    // 1466.67, so 1467, and 3000x100 gives 67. The 2000x2000 JPEG sits exactly on the side limit
    // and must keep its size. The 1900x1400 BMP is within the sides but takes about 8 MB even at 3
    // bytes a pixel, so it tests the byte limit alone.
    const ImageStoreFixture fixtures[] = {
        {"small JPEG passes", [] { return encoded(makeImage(1500, 1000, Fill::noise), "JPEG", 60); }, "image/jpeg", {1500, 1000}, true},
        {"wide PNG is resized", [] { return encoded(makeImage(4000, 3000, Fill::gradient), "PNG"); }, "image/png", {2000, 1500}, false},
        {"noisy wide PNG falls to a palette or JPEG", [] { return encoded(makeImage(3000, 2200, Fill::noise), "PNG"); }, {}, {2000, 1467}, false},
        {"tall image", [] { return encoded(makeImage(1000, 3000, Fill::gradient), "PNG"); }, "image/png", {667, 2000}, false},
        {"both sides over", [] { return encoded(makeImage(3000, 6000, Fill::gradient), "PNG"); }, "image/png", {1000, 2000}, false},
        {"small GIF passes", [] { return gif(40, 30); }, "image/gif", {40, 30}, true},
        {"wide GIF becomes JPEG", [] { return gif(3000, 100); }, "image/jpeg", {2000, 67}, false},
        {"wide WebP stays WebP", [] { return encoded(makeImage(2500, 2500, Fill::gradient), "WEBP", 80); }, "image/webp", {2000, 2000}, false},
        {"large BMP within the sides", [] { return encoded(makeImage(1900, 1400, Fill::noise), "BMP"); }, {}, {1900, 1400}, false},
        {"large JPEG within the sides", [] { return encoded(makeImage(2000, 2000, Fill::noise), "JPEG", 100); }, "image/jpeg", {2000, 2000}, false},
        {"48 MP phone photo", [] { return test::jpegBytes(8000, 6000); }, "image/jpeg", {2000, 1500}, false},
    };
    for (const ImageStoreFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const QByteArray input = f.bytes();
        ASSERT_FALSE(input.isEmpty());
        const ProcessedChatImage out = runTask(compressForModel(input), 30000);
        if (!f.mediaType.isEmpty())
            EXPECT_EQ(out.mediaType, f.mediaType);
        EXPECT_LE(out.bytes.size(), kMaxImageBytes);
        // The label must agree with the real content, whichever fallback produced it.
        EXPECT_EQ(detectImageFormatFromBuffer(out.bytes), out.mediaType);
        const QSize sent = sizeOf(out.bytes);
        EXPECT_EQ(sent, f.display);
        // Stops this test before the dimensions are read through an empty optional.
        ASSERT_TRUE(out.dimensions);
        EXPECT_EQ(QSize(out.dimensions->displayWidth, out.dimensions->displayHeight), f.display);
        // The original size must be the header's, although a large image such as the 8000x6000
        // photo is decoded already scaled down.
        EXPECT_EQ(QSize(out.dimensions->originalWidth, out.dimensions->originalHeight), sizeOf(input));
        if (f.unchanged)
            EXPECT_TRUE(out.bytes == input);
        // The model gets a scaling note exactly when the pixel size has changed.
        EXPECT_EQ(createImageMetadataText(*out.dimensions).has_value(), sent != sizeOf(input));
    }
}

TEST(ChatImageStore, BytesNoCodecReadsPassOnlyWhenSmall)
{
    // 1 MiB of bytes that no format claims: small enough to pass undecoded, labelled PNG by
    // default and without dimensions.
    const QByteArray junk(1024 * 1024, '\x07');
    const ProcessedChatImage small = runTask(compressForModel(junk));
    EXPECT_TRUE(small.bytes == junk);
    EXPECT_EQ(small.mediaType, "image/png");
    EXPECT_FALSE(small.dimensions);

    // Each message is compared in full, which also fixes the base64 estimate: (6291456 * 4 + 2) /
    // 3 = 8388608. The HEIC literal is split after \x18 because the f of ftyp would otherwise be
    // read as another hex digit, and its length is given because it contains zero bytes.
    const struct {
        QByteArray bytes;
        QString message;
    } failures[] = {
        {QByteArray(6 * 1024 * 1024, '\x07'),
         "Unable to resize image (6291456 raw bytes, 8388608 base64 bytes). The image exceeds the 5MB API limit and compression "
         "failed. Please resize the image manually or use a smaller image."},
        {QByteArray("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24), "This HEIC image could not be decoded on the current platform."},
        {QByteArray(), "Image file is empty (0 bytes)"},
    };
    for (const auto& f : failures) {
        try {
            runTask(compressForModel(f.bytes));
            ADD_FAILURE() << "no error for " << f.message.toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), f.message);
        }
    }
    // A PNG header that claims more than 2000 pixels, with nothing decodable behind it.
    QByteArray wide = encoded(makeImage(8, 8, Fill::gradient), "PNG").left(24);
    wide[16] = 0;
    wide[17] = 0;
    wide[18] = 0x13;
    wide[19] = char(0x88); // 5000
    // The padding also makes the file too large in bytes, so this shows that the error about
    // dimensions wins over the one about size.
    wide.append(QByteArray(4 * 1024 * 1024, '\0'));
    try {
        runTask(compressForModel(wide));
        ADD_FAILURE() << "no error";
    } catch (const ImageResizeError& e) {
        EXPECT_TRUE(e.message().startsWith(QString::fromUtf8("Unable to resize image \u2014 dimensions exceed the 2000x2000px limit")));
    }
}

TEST(ChatImageStore, TokenBudgetUltraJpegAndThumbnails)
{
    const QByteArray small = encoded(makeImage(300, 200, Fill::gradient), "PNG");
    const ProcessedChatImage same = runTask(compressForTokenBudget(small));
    // Below the budget the bytes must come back untouched, not encoded again.
    EXPECT_TRUE(same.bytes == small);

    const QByteArray noisy = encoded(makeImage(900, 600, Fill::noise), "JPEG", 90);
    // Guards the test itself: were the input already within the budget, the checks below would
    // prove nothing.
    ASSERT_GT(noisy.size(), kTokenBudgetImageBytes);
    const ProcessedChatImage budget = runTask(compressForTokenBudget(noisy));
    EXPECT_LE(budget.bytes.size(), kTokenBudgetImageBytes);
    EXPECT_EQ(budget.mediaType, "image/jpeg");
    // Encoding again at full size is not enough for this noise, so at least one of the smaller
    // scales must have been used.
    EXPECT_LT(budget.dimensions->displayWidth, 900);

    const ProcessedChatImage ultra = runTask(compressUltraJpeg(encoded(makeImage(1000, 500, Fill::gradient), "PNG")));
    EXPECT_EQ(ultra.mediaType, "image/jpeg");
    // The 400-pixel box keeps the aspect ratio: 1000x500 becomes 400x200.
    EXPECT_EQ(sizeOf(ultra.bytes), QSize(400, 200));
    // Unlike the other two compressions, this one never passes on bytes it cannot decode, however
    // few.
    EXPECT_THROW(runTask(compressUltraJpeg(QByteArray(100, 'x'))), ImageFormatError);

    // A picture smaller than 128 pixels keeps its size; the 1000x500 one below is scaled by 0.128
    // to 128x64.
    EXPECT_EQ(sizeOf(QByteArray::fromBase64(generateThumbnailB64(encoded(makeImage(100, 50, Fill::gradient), "PNG")).toLatin1())),
              QSize(100, 50));
    EXPECT_EQ(sizeOf(QByteArray::fromBase64(generateThumbnailB64(encoded(makeImage(1000, 500, Fill::gradient), "PNG")).toLatin1())),
              QSize(128, 64));
    EXPECT_EQ(generateThumbnailB64("not an image"), "");
}

TEST(ChatImageStore, MetadataTextAndFormatSniffing)
{
    EXPECT_EQ(createImageMetadataText({4000, 3000, 2000, 1500}),
              "[Image: original 4000x3000, displayed at 2000x1500. Multiply coordinates by 2.00 to map to original image.]");
    // 1000 / 667 is 1.4993, which shows that the factor is rounded to two decimals and not cut.
    EXPECT_EQ(createImageMetadataText({1000, 3000, 667, 2000}),
              "[Image: original 1000x3000, displayed at 667x2000. Multiply coordinates by 1.50 to map to original image.]");
    EXPECT_FALSE(createImageMetadataText({10, 10, 10, 10}));
    // A display size of zero must give no text instead of a division by zero.
    EXPECT_FALSE(createImageMetadataText({10, 10, 0, 0}));

    // Sets the two detectors side by side. detectImageFormatFromBuffer always names a media type
    // and falls back to PNG, while sniffImageFormat reports BMP, HEIC and unknown as such; the
    // WAVE case checks that RIFF alone is not taken for WebP.
    const struct {
        QByteArray bytes;
        const char* detected;
        ImageFormatKind sniffed;
    } cases[] = {
        {"", "image/png", ImageFormatKind::unknown},
        {"\xFF\xD8\xFF\xE0", "image/jpeg", ImageFormatKind::unknown}, // too short to sniff
        {QByteArray("\xFF\xD8\xFF\xE0", 4) + QByteArray(8, '\0'), "image/jpeg", ImageFormatKind::jpeg},
        {"GIF89a......", "image/gif", ImageFormatKind::gif},
        {"RIFF....WEBPVP8 ", "image/webp", ImageFormatKind::webp},
        {"RIFF....WAVEfmt ", "image/png", ImageFormatKind::unknown},
        {"BM..........", "image/png", ImageFormatKind::bmp},
        {QByteArray("\0\0\0\x18" "ftyphevc", 12), "image/png", ImageFormatKind::heic},
    };
    for (const auto& c : cases) {
        // The bytes are printed as hex because most of them are not readable text.
        EXPECT_EQ(detectImageFormatFromBuffer(c.bytes), c.detected) << c.bytes.toHex().toStdString();
        EXPECT_EQ(sniffImageFormat(c.bytes), c.sniffed) << c.bytes.toHex().toStdString();
    }
}

TEST(ChatImageStore, PalettePngKeepsAlpha)
{
    // Exactly three distinct colours: opaque red on the left, blue on the right that is fully
    // transparent above and half transparent below. They fit a palette of 256 but not one of 2.
    QImage image(64, 64, QImage::Format_ARGB32);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.setPixel(x, y, x < 32 ? qRgba(255, 0, 0, 255) : qRgba(0, 0, 255, y < 32 ? 0 : 128));
    const QByteArray png = encodePalettePng(image, 256);
    QImage back;
    ASSERT_TRUE(back.loadFromData(png, "PNG"));
    // Proves that a real palette was written, so the alpha values below come from palette entries.
    EXPECT_EQ(back.format(), QImage::Format_Indexed8);
    EXPECT_EQ(qAlpha(back.pixel(40, 10)), 0);
    EXPECT_EQ(qAlpha(back.pixel(40, 40)), 128);
    EXPECT_EQ(back.pixel(5, 5), qRgba(255, 0, 0, 255));
    // More distinct RGBA values than colours: the image keeps its alpha as RGBA.
    const QByteArray two = encodePalettePng(image, 2);
    ASSERT_TRUE(back.loadFromData(two, "PNG"));
    EXPECT_TRUE(back.hasAlphaChannel());
    EXPECT_EQ(qAlpha(back.pixel(40, 10)), 0);
}

// appRoot is a member, so it exists before the constructor body warms the sandbox and is destroyed
// only after the destructor body has reset it. Moving either call out of these bodies could break
// that order.
class StoredChatImages : public ::testing::Test {
protected:
    StoredChatImages() { FileToolsSandbox::warmAppDataRoot(); }
    ~StoredChatImages() override { FileToolsSandbox::resetForTests(); }
    test::TempAppRoot appRoot;
    const QString userId = QStringLiteral("u1");
};

TEST_F(StoredChatImages, SaveWritesThePreparedImageWithAThumbnail)
{
    const ChatImageRef ref = runTask(saveChatImage(encoded(makeImage(3000, 1000, Fill::gradient), "PNG"), "draft", userId));
    EXPECT_EQ(ref.index, 0);
    const QString path = QUrl(ref.sourceUrl).toLocalFile();
    // The file must land in the folder passed in, below this user's own image root.
    EXPECT_TRUE(path.startsWith(chatImagesRoot(userId) + "/draft/"));
    EXPECT_TRUE(path.endsWith(".png"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // What is on disk is the prepared image, not the upload: 3000x1000 became 2000x667, and the
    // thumbnail made from it is 128x43.
    EXPECT_EQ(sizeOf(file.readAll()), QSize(2000, 667));
    ASSERT_TRUE(ref.thumbnailB64);
    EXPECT_EQ(sizeOf(QByteArray::fromBase64(ref.thumbnailB64->toLatin1())), QSize(128, 43));

    EXPECT_THROW(runTask(saveChatImage(QByteArray(6 * 1024 * 1024, 'x'), "c2", userId)), ImageResizeError);
    // The folder may be missing or empty; what matters is that the refused image left no file.
    EXPECT_FALSE(QDir(chatImagesRoot(userId) + "/c2").exists() && !QDir(chatImagesRoot(userId) + "/c2").isEmpty());
}

TEST_F(StoredChatImages, AConversationsPackerReadsOnlyItsUsersChatImages)
{
    const ChatImageRef saved = runTask(saveChatImage(encoded(makeImage(20, 10, Fill::gradient), "PNG"), "c1", userId));
    // Other files of the same user, and another user's chat images, are not image sources.
    const QString own = FileToolsSandbox::userRootPath(userId) + "/local.png";
    // Has the same folder layout as a valid image and differs only in the user it belongs to.
    const QString other = chatImagesRoot("u2") + "/c1/x.png";
    for (const QString& path : {own, other}) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Both files are valid PNGs, so only their location can be the reason they are not sent.
        f.write(encoded(makeImage(4, 4, Fill::gradient), "PNG"));
    }
    auto prompt = std::make_shared<UserMessage>(QStringLiteral("see"));
    // A saved reference has index 0, so copyWith gives it number 1; the other two are built by
    // hand to point at the planted files.
    prompt->photoRefs = QList<ChatImageRef>{saved.copyWith(1), ChatImageRef{2, QUrl::fromLocalFile(own).toString(), {}},
                                            ChatImageRef{3, QUrl::fromLocalFile(other).toString(), {}}};
    const DefaultMessagePacker packer(chatMessagePackerOptions(true, userId));
    const Json content = runTask(packer.packRarudarud({prompt})).messages[0]["content"];
    ASSERT_EQ(content.size(), 4u) << content.dump(1);
    EXPECT_EQ(content[1]["type"], "image");
    // A refused reference does not fail the message: a text with its number takes its place, so
    // the numbering of the images stays intact.
    EXPECT_EQ(content[2], (Json{{"type", "text"}, {"text", "[Image #2]"}}));
    EXPECT_EQ(content[3], (Json{{"type", "text"}, {"text", "[Image #3]"}}));
}

TEST_F(StoredChatImages, CleanupDeletesOnlyImagesOlderThanThirtyDays)
{
    // A fixed clock, with the file times below set relative to it, keeps the result independent of
    // the day the test runs.
    ManualClock clock(QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC));
    const QString root = chatImagesRoot(userId);
    const auto put = [&](const QString& rel, int daysOld) {
        const QString path = root + "/" + rel;
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
        f.flush(); // a later flush would set the time to now
        EXPECT_TRUE(f.setFileTime(clock.nowUtc().addDays(-daysOld), QFileDevice::FileModificationTime));
    };
    // A user who never stored an image has no root folder, which must count as nothing to delete.
    EXPECT_EQ(cleanupChatImages(userId, clock), 0); // no folder yet
    // 31 and 29 days lie on either side of the 30-day cutoff.
    put("c1/old.jpg", 31);
    put("c1/new.jpg", 29);
    put("c2/old.png", 40);
    put("c3/deep/old.png", 40); // sub-folders are left alone
    put("stray.jpg", 90);       // files beside the folders too
    // Only c1/old.jpg and c2/old.png count; the nested and the stray file are older still but out
    // of reach.
    EXPECT_EQ(cleanupChatImages(userId, clock), 2);
    EXPECT_TRUE(QFile::exists(root + "/c1/new.jpg"));
    EXPECT_FALSE(QFile::exists(root + "/c1/old.jpg"));
    // c2 lost its only file and goes as well, while c1 stays because it still holds new.jpg.
    EXPECT_FALSE(QDir(root + "/c2").exists());
    EXPECT_TRUE(QFile::exists(root + "/c3/deep/old.png"));
    EXPECT_TRUE(QFile::exists(root + "/stray.jpg"));
}

} // namespace
} // namespace tallisk
