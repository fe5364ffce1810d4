/*
 * Identifies raster images by signature and reads the pixel size of the frame a decode would
 * produce, without decoding it. A reader is first bound to the device in a named format with
 * guessing off, and the size is then asked with that same reader and device. Header bytes are
 * peeked, which leaves the position alone for the reader that shares the device. Bytes and files
 * take the same path once their device is open.
 */
#include "utils/image/raster_format.h"

#include "utils/image/image_upload_compression.h"
#include "utils/files/regular_file.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImageReader>

#include <algorithm>
#include <cstdlib>
#include <limits>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tallisk {

QByteArray rasterFormatName(const QByteArray& bytes)
{
    switch (sniffImageFormat(bytes)) {
    case ImageFormatKind::png: return QByteArrayLiteral("png");
    case ImageFormatKind::jpeg: return QByteArrayLiteral("jpeg");
    case ImageFormatKind::gif: return QByteArrayLiteral("gif");
    case ImageFormatKind::bmp: return QByteArrayLiteral("bmp");
    case ImageFormatKind::webp: return QByteArrayLiteral("webp");
    case ImageFormatKind::heic:
    case ImageFormatKind::unknown: break;
    }
    // QByteArrayLiteral takes its length from the array, so the zero bytes are compared too; a
    // length found by strlen would stop at them.
    if (bytes.startsWith(QByteArrayLiteral("II*\0")) || bytes.startsWith(QByteArrayLiteral("MM\0*")))
        return QByteArrayLiteral("tiff");
    if (bytes.size() >= 6 && bytes.startsWith(QByteArrayLiteral("\0\0\1\0")))
        return QByteArrayLiteral("ico");
    return {};
}

bool useRasterFormat(QImageReader& reader, QIODevice* device, bool byContent)
{
    // Sixteen bytes cover each signature test; the sniffer alone needs 12.
    QByteArray format = rasterFormatName(device->peek(16));
    if (format.isEmpty() && byContent) {
        // The content probe can move the device, so the position is put back before the reader is
        // attached.
        const qint64 start = device->pos();
        format = QImageReader::imageFormat(device).toLower(); // reads only the first bytes
        device->seek(start);
        // SVG loads the files it names; an ICNS holds frames of sizes its table need not tell.
        if (format.startsWith("svg") || format == "icns")
            return false;
    }
    if (format.isEmpty())
        return false;
    reader.setDevice(device);
    reader.setFormat(format);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    return true;
}

namespace {

quint32 littleEndian32(const QByteArray& b, qsizetype at)
{
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16 | quint32(quint8(b[at + 3])) << 24;
}

quint32 bigEndian32(const QByteArray& b, qsizetype at)
{
    return quint32(quint8(b[at])) << 24 | quint32(quint8(b[at + 1])) << 16 | quint32(quint8(b[at + 2])) << 8 | quint32(quint8(b[at + 3]));
}

// The icon the ICO (or cursor) reader decodes is the directory's first; its PNG is decoded at
// the PNG's own size, and its bitmap at the larger of the directory's and the bitmap's (whose
// height counts the mask too).
QSize icoFrameSize(QIODevice* device)
{
    const QByteArray dir = device->peek(22);
    // Six bytes of header and one 16-byte entry make 22; bytes 4 and 5 count the icons, and a
    // count of zero gives no size.
    if (dir.size() < 22 || (quint8(dir[4]) | quint8(dir[5]) << 8) == 0)
        return {};
    // One byte cannot hold 256, so a directory stores it as 0.
    const int dirWidth = quint8(dir[6]) ? quint8(dir[6]) : 256;
    const int dirHeight = quint8(dir[7]) ? quint8(dir[7]) : 256;
    const qint64 offset = littleEndian32(dir, 18);
    // Enough for a PNG up to its height: 8 signature bytes, chunk length and type, then width at
    // 16 and height at 20. A bitmap header needs only its first 12.
    constexpr qint64 kFrameHead = 24;
    // The offset comes from the image's own bytes, so it is held against what the device has left
    // before anything that far is peeked; below 22 it would point into the directory.
    if (offset < 22 || offset + kFrameHead > device->size() - device->pos())
        return {};
    const QByteArray frame = device->peek(offset + kFrameHead).mid(offset);
    if (frame.size() < kFrameHead)
        return {};
    qint64 width = 0;
    qint64 height = 0;
    if (frame.startsWith("\x89PNG\r\n\x1a\n")) {
        width = bigEndian32(frame, 16);
        height = bigEndian32(frame, 20);
    } else {
        // Widened before abs, since the lowest 32-bit value has no positive 32-bit counterpart. A
        // bitmap of 32 × -64 under a 16 × 16 entry gives 32 × 32.
        width = std::max<qint64>(dirWidth, std::abs(qint64(qint32(littleEndian32(frame, 4)))));
        height = std::max<qint64>(dirHeight, std::abs(qint64(qint32(littleEndian32(frame, 8)))) / 2);
    }
    if (width <= 0 || height <= 0 || width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max())
        return {};
    return QSize(int(width), int(height));
}

} // namespace

QSize rasterFrameSize(QImageReader& reader, QIODevice* device)
{
    const QByteArray format = reader.format();
    if (format == "ico" || format == "cur")
        return icoFrameSize(device);
    if (format == "gif") {
        const QByteArray head = device->peek(10);
        if (head.size() < 10)
            return {};
        return QSize(quint8(head[6]) | quint8(head[7]) << 8, quint8(head[8]) | quint8(head[9]) << 8);
    }
    return reader.size();
}

QSize rasterSizeOf(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader;
    if (!useRasterFormat(reader, &buffer))
        return {};
    return rasterFrameSize(reader, &buffer);
}

QSize rasterSizeOfFile(const QString& path)
{
    QFile file;
#ifndef Q_OS_WIN
    // Non-blocking and checked on the open file: a FIFO or a device is never read.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return {};
    struct stat st {};
    // With AutoCloseHandle the QFile closes the descriptor after a successful open; the close in
    // this branch serves the failures.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
#else
    if (!isRegularFile(path))
        return {};
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
#endif
    QImageReader reader;
    if (!useRasterFormat(reader, &file))
        return {};
    return rasterFrameSize(reader, &file);
}

} // namespace tallisk
