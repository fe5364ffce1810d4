/*
 * Shrinks an image to an upload-sized JPEG on a worker and tells image formats by their first
 * bytes. The coroutine turns HEIC away, by suffix or by content, before any work is queued; the
 * worker then decodes, scales and encodes. An empty result is how the worker signals failure, and
 * the coroutine turns it into one of two errors after the await, depending on whether size alone
 * was the cause.
 */
#include "utils/image/image_upload_compression.h"
#include "utils/image/image_decode.h"
#include "utils/image/raster_format.h"

#include "utils/async/future.h"
#include "utils/error.h"
#include "utils/async/on_worker.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QBuffer>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>
#include <QtGui/QImageWriter>

namespace tallisk {

namespace {
constexpr int kMaxSide = 1280;
constexpr int kQuality = 78;

const QString kHeicMessage = QStringLiteral(
    "This HEIC image could not be decoded on the current platform. Try copying the image again from Preview, or use the "
    "gallery picker.");
const QString kDecodeMessage = QStringLiteral("Could not decode image — unsupported format or corrupt file.");
const QString kTooLargeMessage = QStringLiteral("This image is too large to add: it has more pixels than can be decoded.");

// Empty when the bytes do not decode.
QByteArray compress(const QByteArray& bytes)
{
    // Decoded at the stored size: a 48 MP phone photo never exists at its own.
    QImage image = decodeRasterBytes(bytes, ImageBudget{QSize(kMaxSide, kMaxSide)}, true);
    if (image.isNull())
        return {};
    const int w = image.width();
    const int h = image.height();
    // The decode is already asked to fit the box; this holds the limit should it return more. The
    // longer side is pinned, so 1000 × 2560 becomes 500 × 1280.
    if (std::max(w, h) > kMaxSide) {
        image = h > w ? image.scaledToHeight(kMaxSide, Qt::SmoothTransformation)
                      : image.scaledToWidth(kMaxSide, Qt::SmoothTransformation);
    }
    // JPEG stores no alpha, so the channel is dropped before the writer sees the image.
    if (image.hasAlphaChannel())
        image = image.convertToFormat(QImage::Format_RGB32);
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(kQuality);
    writer.setOptimizedWrite(false);
    writer.setProgressiveScanWrite(false);
    if (!writer.write(image))
        return {};
    return out;
}
} // namespace

ImageFormatKind sniffImageFormat(const QByteArray& b)
{
    // The furthest tests, WEBP and the brand at offset 8, end at byte 11, so this one check covers
    // each index below.
    if (b.size() < 12)
        return ImageFormatKind::unknown;
    auto at = [&](int offset, const char* text) { return b.mid(offset, qsizetype(qstrlen(text))) == QByteArray(text); };
    const auto u = [&](int i) { return quint8(b[i]); };
    if (u(0) == 0xFF && u(1) == 0xD8 && u(2) == 0xFF)
        return ImageFormatKind::jpeg;
    if (u(0) == 0x89 && at(1, "PNG"))
        return ImageFormatKind::png;
    if (at(0, "GIF8"))
        return ImageFormatKind::gif;
    if (at(0, "BM"))
        return ImageFormatKind::bmp;
    if (at(0, "RIFF") && at(8, "WEBP"))
        return ImageFormatKind::webp;
    // HEIC is an ISO media file: "ftyp" follows a four-byte box size, and the major brand at 8
    // separates it from its relatives, so an MP4 stays unknown.
    if (at(4, "ftyp")) {
        const QByteArray brand = b.mid(8, 4);
        for (const char* h : {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"})
            if (brand == h)
                return ImageFormatKind::heic;
    }
    return ImageFormatKind::unknown;
}

Task<QByteArray> compressToJpeg(QByteArray bytes, QString sourcePath)
{
    // No native compressor serves this platform; the decoder path below is the behaviour.
    const QString suffix = QFileInfo(sourcePath).suffix().toLower();
    if (suffix == QLatin1String("heic") || suffix == QLatin1String("heif")
        || sniffImageFormat(bytes) == ImageFormatKind::heic)
        throw Error(ErrorKind::parse, kHeicMessage, QStringLiteral("heic_unsupported"));
    // Named first: g++ 12 frees the captures of a lambda written inside co_await twice.
    // Refused for its size alone, it reads as too large, not as broken.
    QFuture<std::pair<QByteArray, bool>> work = QtConcurrent::run(blockingWorkPool(), [bytes = std::move(bytes)] {
        QByteArray out = compress(bytes);
        // Measured only after a failed decode, and before out is moved into the pair.
        const bool tooLarge = out.isEmpty() && rasterTooLargeToDecode(bytes);
        return std::pair{std::move(out), tooLarge};
    });
    auto [out, tooLarge] = co_await awaitFuture(std::move(work));
    if (tooLarge)
        throw Error(ErrorKind::parse, kTooLargeMessage, QStringLiteral("image_too_large"));
    if (out.isEmpty())
        throw Error(ErrorKind::parse, kDecodeMessage, QStringLiteral("image_decode"));
    co_return out;
}

} // namespace tallisk
