#pragma once

#include "utils/async/task.h"
#include "utils/image/image_format_kind.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tallisk {

// The format by the first bytes; fewer than 12 bytes are unknown.
ImageFormatKind sniffImageFormat(const QByteArray& bytes);

// A baseline JPEG of quality 78 whose longer side is at most 1280 px, decoded and encoded on a
// worker. Throws Error (kind parse) with the user-facing text when the bytes are HEIC or do
// not decode.
Task<QByteArray> compressToJpeg(QByteArray bytes, QString sourcePath = {});

} // namespace tallisk
