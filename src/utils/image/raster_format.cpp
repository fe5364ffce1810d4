#include "utils/image/raster_format.h"

#include "utils/image/image_upload_compression.h"
#include "utils/files/regular_file.h"

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtGui/QImageReader>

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
    if (bytes.startsWith(QByteArrayLiteral("II*\0")) || bytes.startsWith(QByteArrayLiteral("MM\0*")))
        return QByteArrayLiteral("tiff");
    if (bytes.size() >= 6 && bytes.startsWith(QByteArrayLiteral("\0\0\1\0")))
        return QByteArrayLiteral("ico");
    return {};
}

bool useRasterFormat(QImageReader& reader, QIODevice* device, bool byContent)
{
    QByteArray format = rasterFormatName(device->peek(16));
    if (format.isEmpty() && byContent) {
        const qint64 start = device->pos();
        format = QImageReader::imageFormat(device).toLower(); // reads only the first bytes
        device->seek(start);
        if (format.startsWith("svg"))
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

QSize rasterSizeOf(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader;
    if (!useRasterFormat(reader, &buffer))
        return {};
    return reader.size();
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
    return reader.size();
}

} // namespace tallisk
