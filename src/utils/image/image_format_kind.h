#pragma once

#include <QtCore/QString>

namespace tallisk {

enum class ImageFormatKind { jpeg, png, gif, webp, bmp, heic, unknown };
// "ImageFormatKind.jpeg" and so on.
QString toString(ImageFormatKind kind);

} // namespace tallisk
