/*
 * Shrinks and re-encodes chat images to fit the model's limits, and keeps the results on disk per
 * user. The functions that run on the calling thread try one encoding after another and return
 * early with the first that fits; the Task versions run the same work through onWorker, which
 * carries errors back as values. saveChatImage prepares the image first and only then writes the
 * file and makes its thumbnail, while cleanupChatImages later deletes by modification time. A
 * result without dimensions marks an image whose processing failed but whose bytes were small
 * enough to pass on.
 */
#include "services/dodedov_chat/chat_image_store.h"
#include "utils/files/owner_only_files.h"
#include "utils/image/image_decode.h"
#include "utils/image/image_upload_compression.h"
#include "utils/image/raster_format.h"

#include "services/dodedov_chat/image_checks.h"
#include "services/dodedov_chat/palette_png.h"
#include "tools/file_tools_sandbox.h"
#include "utils/async/future.h"
#include "utils/i18n/i18n.h"
#include "utils/time.h"
#include "utils/uuid.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>

#include <cmath>
#include <variant>

namespace tallisk {

namespace {

// Widest result of the last step in compressWithin, which is reached only when every encoding at
// up to 2000 pixels a side was too large.
constexpr int kLastResortWidth = 1000;
constexpr int kThumbnailSide = 128;
// Tried in this order, so an image loses no more quality than it takes to fit.
const int kJpegQualities[] = {80, 60, 40, 20};

// Rounds 4n/3 up and leaves out the padding: 1 byte gives 2 characters, and 6291456 bytes give
// 8388608.
qsizetype base64Estimate(qsizetype n) { return (n * 4 + 2) / 3; }

int roundHalfAway(double v) { return int(std::lround(v)); }

// Decoded scaled to fit the box (a 48 MP photo never exists at full size); the size is the
// header's, so what is reported is the original.
struct Decoded {
    // May be smaller than width x height, which come from the header; code that needs real pixel
    // counts must ask the image itself.
    QImage image;
    int width = 0;
    int height = 0;
};

// An empty fit sets no box. Both the header and the pixels must be readable: a valid header over
// broken data gives nullopt, just as unknown bytes do.
std::optional<Decoded> decode(const QByteArray& bytes, QSize fit = {})
{
    const QSize source = rasterSizeOf(bytes);
    QImage image = decodeRasterBytes(bytes, ImageBudget{fit});
    if (image.isNull() || !source.isValid())
        return std::nullopt;
    return Decoded{std::move(image), source.width(), source.height()};
}

// Forces the computed size, ignoring the aspect ratio. The decoder's own rounding may be a pixel
// off, and the size reported to the model must match the pixels sent.
QImage exactly(const QImage& image, int w, int h)
{
    return image.size() == QSize(w, h) ? image : image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Empty when the codec cannot write that format.
QByteArray encode(const QImage& image, const char* format, int quality = -1)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    // A negative quality leaves the writer at its own default.
    if (quality >= 0)
        writer.setQuality(quality);
    // A failed write may have left part of a file in out, so an empty array is returned instead;
    // callers take empty as "try the next format".
    if (!writer.write(image))
        return {};
    return out;
}

QByteArray encodeJpeg(const QImage& image, int quality)
{
    // JPEG has no alpha: flatten onto white rather than the codec's black.
    if (image.hasAlphaChannel()) {
        QImage flat(image.size(), QImage::Format_RGB32);
        flat.fill(Qt::white);
        // In premultiplied form each channel is already multiplied by alpha, so blending onto
        // white only adds 255 - a. Half-transparent red (a = 128) is stored as 128,0,0 and becomes
        // 255,127,127. A channel never exceeds its alpha, so the sum cannot pass 255.
        QImage src = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        for (int y = 0; y < src.height(); ++y) {
            const QRgb* s = reinterpret_cast<const QRgb*>(src.constScanLine(y));
            QRgb* d = reinterpret_cast<QRgb*>(flat.scanLine(y));
            for (int x = 0; x < src.width(); ++x) {
                const int a = qAlpha(s[x]);
                d[x] = qRgb(qRed(s[x]) + (255 - a), qGreen(s[x]) + (255 - a), qBlue(s[x]) + (255 - a));
            }
        }
        return encode(flat, "jpeg", quality);
    }
    return encode(image, "jpeg", quality);
}

// Level 9 is quality 0 in Qt's PNG writer; -1 keeps its default level.
QByteArray encodePng(const QImage& image, bool level9) { return encode(image, "png", level9 ? 0 : -1); }

// Anything not listed comes out as JPEG, so a caller that labels the result by kind must first
// turn other kinds into one of these, as compressWithin does for BMP and unknown input.
QByteArray encodeOriginalFormat(const QImage& image, ImageFormatKind kind)
{
    switch (kind) {
    case ImageFormatKind::png: return encodePng(image, false);
    // No GIF writer ships with Qt: an empty result lets the caller go on to JPEG.
    case ImageFormatKind::gif: return encode(image, "gif");
    case ImageFormatKind::webp: return encode(image, "webp", 80);
    case ImageFormatKind::bmp: return encode(image, "bmp");
    default: return encodeJpeg(image, 80);
    }
}

QImage resizeToFit(const QImage& image, int maxWidth, int maxHeight)
{
    // The 1.0 in the minimum means an image is never enlarged. A 1600x900 image in an 800x800 box
    // gets min(0.5, 0.89, 1.0) = 0.5 and becomes 800x450.
    const double scale = std::min({double(maxWidth) / image.width(), double(maxHeight) / image.height(), 1.0});
    if (scale >= 1.0)
        return image;
    // A very thin image could round to 0 pixels, which would give a null image, so each side keeps
    // at least 1.
    const int w = std::max(1, roundHalfAway(image.width() * scale));
    const int h = std::max(1, roundHalfAway(image.height() * scale));
    return image.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// An empty array is a failed encode, not a very small image, so it must not count as fitting.
bool fits(const QByteArray& bytes) { return !bytes.isEmpty() && bytes.size() <= kMaxImageBytes; }

// Sizes go in as the original width and height, then the displayed ones. Four ints in a row are
// easy to swap without the compiler noticing.
ProcessedChatImage made(QByteArray bytes, QString mediaType, int ow, int oh, int dw, int dh)
{
    return {std::move(bytes), std::move(mediaType), ImageDimensions{ow, oh, dw, dh}};
}

// Reads the size straight from the PNG header, so it works when the pixels cannot be decoded.
// Width and height are big-endian 32-bit numbers at offsets 16 and 20, hence the 24-byte minimum.
bool isTooWidePng(const QByteArray& b)
{
    if (b.size() < 24 || quint8(b[0]) != 0x89 || b.mid(1, 3) != "PNG")
        return false;
    // The quint8 casts stop bytes above 0x7F from being sign-extended. For example, 00 00 13 88
    // gives 0x1388 = 5000.
    const auto be32 = [&](int at) {
        return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16) | (quint32(quint8(b[at + 2])) << 8) |
               quint32(quint8(b[at + 3]));
    };
    return be32(16) > quint32(kMaxImageSide) || be32(20) > quint32(kMaxImageSide);
}

// Internal signal that processing broke down. It is not a std::exception, so the handlers in
// onWorker would miss it: whoever calls compressWithin or budgetWithin has to catch it.
struct Failure {};

// Steps 1 to 8 of the model preparation; Failure for anything that goes wrong in them.
ProcessedChatImage compressWithin(const QByteArray& input, ImageFormatKind kind, QByteArray& working)
{
    const std::optional<Decoded> decoded = decode(input, QSize(kMaxImageSide, kMaxImageSide));
    if (!decoded)
        throw Failure{};
    const QImage& image = decoded->image;
    const int w = decoded->width;
    const int h = decoded->height;
    const qsizetype n = input.size();
    // These kinds are not sent as they are, so they become PNG here and every later step, label
    // included, treats them as PNG.
    if (kind == ImageFormatKind::bmp || kind == ImageFormatKind::unknown) {
        working = encodePng(image, true);
        if (working.isEmpty())
            throw Failure{};
        kind = ImageFormatKind::png;
    }
    const QString mediaType = imageFormatMediaType(kind);
    // Already within the limits: the bytes go out without another lossy encode, and equal original
    // and displayed sizes mean no scaling note for the model.
    if (n <= kMaxImageBytes && w <= kMaxImageSide && h <= kMaxImageSide)
        return made(working, mediaType, w, h, w, h);

    // Only the byte size is over, so the pixel size is kept and coordinates still match. A PNG
    // tries a palette before JPEG because JPEG would flatten its transparency.
    if (w <= kMaxImageSide && h <= kMaxImageSide) {
        if (kind == ImageFormatKind::png) {
            QByteArray palette = encodePalettePng(image, 256);
            if (fits(palette))
                return made(std::move(palette), QStringLiteral("image/png"), w, h, w, h);
        }
        for (int q : kJpegQualities) {
            QByteArray jpeg = encodeJpeg(image, q);
            if (fits(jpeg))
                return made(std::move(jpeg), QStringLiteral("image/jpeg"), w, h, w, h);
        }
    }

    // The width is limited first, then the height that results from it. For 3000x6000 the first
    // step gives 2000x4000 and the second 1000x2000. The second test must use th, not h, or the
    // ratio would be lost.
    int tw = w;
    int th = h;
    if (w > kMaxImageSide) {
        th = roundHalfAway(double(h) * kMaxImageSide / w);
        tw = kMaxImageSide;
    }
    if (th > kMaxImageSide) {
        tw = roundHalfAway(double(tw) * kMaxImageSide / th);
        th = kMaxImageSide;
    }
    // An image already within the sides keeps its size here, and the steps below only encode it
    // again.
    const QImage resized = exactly(image, tw, th);
    QByteArray same = encodeOriginalFormat(resized, kind);
    if (fits(same))
        return made(std::move(same), mediaType, w, h, tw, th);
    if (kind == ImageFormatKind::png) {
        QByteArray palette = encodePalettePng(resized, 256);
        if (fits(palette))
            return made(std::move(palette), QStringLiteral("image/png"), w, h, tw, th);
    }
    for (int q : kJpegQualities) {
        QByteArray jpeg = encodeJpeg(resized, q);
        if (fits(jpeg))
            return made(std::move(jpeg), QStringLiteral("image/jpeg"), w, h, tw, th);
    }
    // The height follows the width in proportion, so 2000x1500 becomes 1000x750; max(tw, 1) avoids
    // dividing by zero.
    const int lw = std::min(tw, kLastResortWidth);
    const int lh = roundHalfAway(double(th) * lw / std::max(tw, 1));
    QByteArray last = encodeJpeg(resizeToFit(resized, lw, lh), 20);
    if (last.isEmpty())
        throw Failure{};
    return made(std::move(last), QStringLiteral("image/jpeg"), w, h, lw, lh);
}

// Runs the preparation and, if it breaks down, decides whether the bytes may still go out
// undecoded.
ProcessedChatImage compressNonHeic(const QByteArray& input, ImageFormatKind kind)
{
    QByteArray working = input;
    // Both handlers are empty on purpose: a failed decode or encode and running out of memory lead
    // to the same fallback checks below.
    try {
        return compressWithin(input, kind, working);
    } catch (const Failure&) {
    } catch (const std::bad_alloc&) {
    }
    const qsizetype n = input.size();
    const qsizetype b = base64Estimate(n);
    // Comes before the size test, so an image that breaks both limits is reported by its
    // dimensions, which the user can act on.
    if (isTooWidePng(working))
        throw ImageResizeError(QString::fromUtf8("Unable to resize image \u2014 dimensions exceed the 2000x2000px limit and image "
                                                 "processing failed. Please resize the image to reduce its pixel dimensions."));
    if (b > kMaxImageBase64Chars)
        throw ImageResizeError(QStringLiteral("Unable to resize image (%1 raw bytes, %2 base64 bytes). The image exceeds the 5MB "
                                              "API limit and compression failed. Please resize the image manually or use a smaller image.")
                                   .arg(n)
                                   .arg(b));
    // No dimensions, since nothing was decoded successfully to the end; saveChatImage relies on
    // that to spot damaged files. The media type is guessed from the leading bytes.
    return {working, detectImageFormatFromBuffer(working), std::nullopt};
}

// The platform's HEIC decoder; none exists on this system's platforms.
QByteArray nativeJpeg(const QByteArray&) { return {}; }

// Like compressWithin, but for a caller's byte limit and with no limit on the sides. It works down
// through smaller sizes, then a 64-colour palette for PNG, then small JPEGs.
ProcessedChatImage budgetWithin(const QByteArray& bytes, qsizetype maxBytes, ImageFormatKind kind)
{
    const std::optional<Decoded> decoded = decode(bytes);
    if (!decoded)
        throw Failure{};
    const QImage& image = decoded->image;
    const int w = image.width();
    const int h = image.height();
    const int ow = decoded->width;
    const int oh = decoded->height;
    const QString mediaType = imageFormatMediaType(kind);
    const auto within = [&](const QByteArray& b) { return !b.isEmpty() && b.size() <= maxBytes; };
    // Tested after the decode, so that even an untouched image carries its dimensions.
    if (bytes.size() <= maxBytes)
        return made(bytes, mediaType, ow, oh, ow, oh);
    // Each step scales the decoded image afresh instead of the previous result, so blur does not
    // build up. A 900x600 image is tried at 900x600, 675x450, 450x300 and 225x150.
    for (double scale : {1.0, 0.75, 0.5, 0.25}) {
        const QImage resized = resizeToFit(image, roundHalfAway(w * scale), roundHalfAway(h * scale));
        QByteArray out = kind == ImageFormatKind::png ? encodePalettePng(resized, 256) : encodeOriginalFormat(resized, kind);
        if (within(out))
            return made(std::move(out), mediaType, ow, oh, resized.width(), resized.height());
    }
    if (kind == ImageFormatKind::png) {
        const QImage small = resizeToFit(image, 800, 800);
        QByteArray out = encodePalettePng(small, 64);
        if (within(out))
            return made(std::move(out), QStringLiteral("image/png"), ow, oh, small.width(), small.height());
    }
    const QImage small = resizeToFit(image, 600, 600);
    QByteArray out = encodeJpeg(small, 50);
    if (within(out))
        return made(std::move(out), QStringLiteral("image/jpeg"), ow, oh, small.width(), small.height());
    const QImage ultra = resizeToFit(image, 400, 400);
    QByteArray jpeg = encodeJpeg(ultra, 20);
    if (jpeg.isEmpty())
        throw Failure{};
    return made(std::move(jpeg), QStringLiteral("image/jpeg"), ow, oh, ultra.width(), ultra.height());
}

ProcessedChatImage ultraJpegNow(const QByteArray& bytes)
{
    const std::optional<Decoded> decoded = decode(bytes, QSize(400, 400));
    if (!decoded)
        throw ImageFormatError(QStringLiteral("Could not decode image."));
    const QImage& resized = decoded->image;
    return made(encodeJpeg(resized, 20), QStringLiteral("image/jpeg"), decoded->width, decoded->height, resized.width(),
                resized.height());
}

// Errors cross the worker boundary as values: QFuture carries only QException kinds.
using WorkerOutcome = std::variant<ProcessedChatImage, ImageResizeError, ImageFormatError>;

template <typename F>
Task<ProcessedChatImage> onWorker(F work)
{
    // The work is moved into the job, so the caller's bytes need not outlive the call. The two
    // specific handlers stand before the general one to keep the error's type; other standard
    // exceptions become an ImageResizeError.
    QFuture<WorkerOutcome> future = QtConcurrent::run(blockingWorkPool(), [work = std::move(work)]() -> WorkerOutcome {
        try {
            return work();
        } catch (const ImageResizeError& e) {
            return e;
        } catch (const ImageFormatError& e) {
            return e;
        } catch (const std::exception& e) {
            return ImageResizeError(QString::fromUtf8(e.what()));
        }
    });
    // From here the code is back in the awaiting coroutine, where the stored error can be thrown
    // again as its own type.
    WorkerOutcome outcome = co_await awaitFuture(std::move(future));
    if (auto* e = std::get_if<ImageResizeError>(&outcome))
        throw *e;
    if (auto* e = std::get_if<ImageFormatError>(&outcome))
        throw *e;
    co_return std::get<ProcessedChatImage>(std::move(outcome));
}

QString extensionFor(const QString& mediaType)
{
    if (mediaType == QLatin1String("image/png"))
        return QStringLiteral("png");
    if (mediaType == QLatin1String("image/gif"))
        return QStringLiteral("gif");
    if (mediaType == QLatin1String("image/webp"))
        return QStringLiteral("webp");
    return QStringLiteral("jpg");
}

} // namespace

ProcessedChatImage compressForModelNow(const QByteArray& bytes)
{
    // Empty input needs its own error: it would otherwise fail to decode, pass both size checks
    // and be returned as an empty PNG.
    if (bytes.isEmpty())
        throw ImageResizeError(QStringLiteral("Image file is empty (0 bytes)"));
    ImageFormatKind kind = sniffImageFormat(bytes);
    QByteArray input = bytes;
    if (kind == ImageFormatKind::heic) {
        input = nativeJpeg(bytes);
        if (input.isEmpty())
            throw ImageFormatError(QStringLiteral("This HEIC image could not be decoded on the current platform."));
        kind = ImageFormatKind::jpeg;
    }
    return compressNonHeic(input, kind);
}

// Bytes that cannot be decoded are still returned, without dimensions, if they are within
// maxBytes; above it the call throws.
ProcessedChatImage compressToMaxBytesNow(const QByteArray& bytes, qsizetype maxBytes)
{
    try {
        return budgetWithin(bytes, maxBytes, sniffImageFormat(bytes));
    } catch (const Failure&) {
    } catch (const std::bad_alloc&) {
    }
    if (bytes.size() > maxBytes)
        throw ImageResizeError(QStringLiteral("Unable to compress image (%1 bytes) to fit within %2 bytes. Please use a smaller image.")
                                   .arg(bytes.size())
                                   .arg(maxBytes));
    return {bytes, detectImageFormatFromBuffer(bytes), std::nullopt};
}

Task<ProcessedChatImage> compressForModel(QByteArray bytes)
{
    return onWorker([bytes = std::move(bytes)] { return compressForModelNow(bytes); });
}

Task<ProcessedChatImage> compressForTokenBudget(QByteArray bytes)
{
    return onWorker([bytes = std::move(bytes)] { return compressToMaxBytesNow(bytes, kTokenBudgetImageBytes); });
}

Task<ProcessedChatImage> compressUltraJpeg(QByteArray bytes)
{
    return onWorker([bytes = std::move(bytes)] { return ultraJpegNow(bytes); });
}

std::optional<QString> createImageMetadataText(const ImageDimensions& d)
{
    // Stands first because displayWidth is a divisor below.
    if (d.displayWidth <= 0 || d.displayHeight <= 0)
        return std::nullopt;
    if (d.displayWidth == d.originalWidth && d.displayHeight == d.originalHeight)
        return std::nullopt;
    // One factor, taken from the widths, serves both axes because scaling keeps the aspect ratio.
    // 1000x3000 shown at 667x2000 gives 1000 / 667, printed as 1.50.
    const double factor = double(d.originalWidth) / d.displayWidth;
    return QStringLiteral("[Image: original %1x%2, displayed at %3x%4. Multiply coordinates by %5 to map to original image.]")
        .arg(d.originalWidth)
        .arg(d.originalHeight)
        .arg(d.displayWidth)
        .arg(d.displayHeight)
        .arg(factor, 0, 'f', 2);
}

// Always gives one of four media types: short or unrecognised input, BMP included, is called PNG.
// RIFF alone is not enough for WebP, as WAV files start with it too, so bytes 8 to 11 are checked
// as well.
QString detectImageFormatFromBuffer(const QByteArray& b)
{
    if (b.size() < 4)
        return QStringLiteral("image/png");
    if (quint8(b[0]) == 0x89 && b.mid(1, 3) == "PNG")
        return QStringLiteral("image/png");
    if (quint8(b[0]) == 0xFF && quint8(b[1]) == 0xD8 && quint8(b[2]) == 0xFF)
        return QStringLiteral("image/jpeg");
    if (b.startsWith("GIF"))
        return QStringLiteral("image/gif");
    if (b.startsWith("RIFF") && b.size() >= 12 && b.mid(8, 4) == "WEBP")
        return QStringLiteral("image/webp");
    return QStringLiteral("image/png");
}

QString generateThumbnailB64(const QByteArray& bytes)
{
    const std::optional<Decoded> decoded = decode(bytes, QSize(kThumbnailSide, kThumbnailSide));
    if (!decoded)
        return {};
    // Scales by the longer side and never enlarges. A 2000x667 image has scale 0.064 and becomes
    // 128x43; a 2000x5 one would round to height 0, so 1 is the minimum.
    const int longest = std::max(decoded->width, decoded->height);
    const double scale = longest <= kThumbnailSide ? 1.0 : double(kThumbnailSide) / longest;
    const QImage thumb = exactly(decoded->image, std::max(1, roundHalfAway(decoded->width * scale)),
                                 std::max(1, roundHalfAway(decoded->height * scale)));
    return QString::fromLatin1(encodeJpeg(thumb, 80).toBase64());
}

QString chatImagesRoot(const QString& userId)
{
    return QDir(FileToolsSandbox::userRootPath(userId)).filePath(QStringLiteral("tmp/chat-images"));
}

Task<ChatImageRef> saveChatImage(QByteArray bytes, QString folder, QString userId)
{
    // Must be read before the next line moves bytes away.
    const ImageFormatKind kind = sniffImageFormat(bytes);
    ProcessedChatImage image = co_await compressForModel(std::move(bytes));
    // A PNG, JPEG, GIF or BMP that no decoder here can read whole is damaged or cut off: stored,
    // it would go to the model as it is and fail the turn it is sent with.
    const bool alwaysDecodable = kind == ImageFormatKind::png || kind == ImageFormatKind::jpeg || kind == ImageFormatKind::gif
                                 || kind == ImageFormatKind::bmp;
    if (!image.dimensions && alwaysDecodable)
        throw ImageFormatError(I(QStringLiteral("The image is damaged or incomplete.")));
    // Created only after the image was accepted, so a refused one leaves no empty folder behind.
    const QString dir = co_await FileToolsSandbox::ensureDir(QDir(chatImagesRoot(userId)).filePath(folder));
    // A fresh UUID for each save means that storing the same picture twice never overwrites the
    // first file.
    const QString path = QDir(dir).filePath(newUuidV4() + QLatin1Char('.') + extensionFor(image.mediaType));
    struct Written {
        QString error;
        QString thumbnail;
    };
    // The write and the thumbnail's decode stay off the calling thread.
    QFuture<Written> work = QtConcurrent::run(blockingWorkPool(), [path, data = image.bytes]() -> Written {
        QFile file(path);
        // The flush pushes buffered data out, so a full disk shows up here and not after success
        // was reported.
        if (!openOwnerOnly(file, QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush()) {
            // Read before close, which can clear the error. The partial file is then removed so
            // that no broken image stays in the folder.
            const QString error = file.errorString();
            file.close();
            QFile::remove(path);
            return {error.isEmpty() ? QStringLiteral("write failed") : error, {}};
        }
        file.close();
        return {{}, generateThumbnailB64(data)};
    });
    Written written = co_await awaitFuture(std::move(work));
    if (!written.error.isEmpty())
        throw Error(ErrorKind::file, QStringLiteral("Could not store the image: ") + written.error);
    ChatImageRef ref;
    ref.index = 0;
    ref.sourceUrl = QUrl::fromLocalFile(path).toString();
    // A missing thumbnail does not fail the save; the reference simply goes without one.
    if (!written.thumbnail.isEmpty())
        ref.thumbnailB64 = written.thumbnail;
    co_return ref;
}

int cleanupChatImages(const QString& userId, const Clock& clock)
{
    const QDir root(chatImagesRoot(userId));
    if (!root.exists())
        return 0;
    // The comparison below is strict, so a file exactly 30 days old stays. At noon on 1 March 2026
    // the cutoff is noon on 30 January.
    const QDateTime cutoff = clock.nowUtc().addDays(-30);
    int count = 0;
    // Linked folders are skipped so that the cleanup cannot delete files outside this root. Only
    // files directly inside a conversation folder are looked at, not deeper ones.
    for (const QFileInfo& folder : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        QDir dir(folder.absoluteFilePath());
        for (const QFileInfo& file : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
            // Counted only when the removal succeeds, so a locked file is left for a later run and
            // not reported as deleted.
            if (file.lastModified().toUTC() < cutoff && QFile::remove(file.absoluteFilePath()))
                ++count;
        }
        // rmdir refuses a folder that still holds something, so a file this check does not see
        // cannot be lost.
        if (dir.isEmpty())
            root.rmdir(folder.fileName());
    }
    return count;
}

} // namespace tallisk
