/*
 * Names a format by its enum number, so the table follows the enum's order.
 */
#include "utils/image/image_format_kind.h"

namespace tallisk {

QString toString(ImageFormatKind kind)
{
    static const char* names[] = {"jpeg", "png", "gif", "webp", "bmp", "heic", "unknown"};
    return QStringLiteral("ImageFormatKind.") + QLatin1String(names[int(kind)]);
}

} // namespace tallisk
