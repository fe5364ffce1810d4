/*
 * Maps an image format to its MIME type, with JPEG as the answer for formats without a case of
 * their own.
 */
#include "services/dodedov_chat/image_checks.h"

namespace tallisk {

QString imageFormatMediaType(ImageFormatKind kind)
{
    switch (kind) {
    case ImageFormatKind::png: return QStringLiteral("image/png");
    case ImageFormatKind::gif: return QStringLiteral("image/gif");
    case ImageFormatKind::webp: return QStringLiteral("image/webp");
    case ImageFormatKind::bmp: return QStringLiteral("image/bmp");
    case ImageFormatKind::heic: return QStringLiteral("image/heic");
    case ImageFormatKind::jpeg:
    case ImageFormatKind::unknown: break;
    }
    // A value outside the enumerators lands here too.
    return QStringLiteral("image/jpeg");
}

} // namespace tallisk
