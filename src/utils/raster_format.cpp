#include "utils/raster_format.h"

#include "utils/image_upload_compression.h"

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

} // namespace tallisk
