#pragma once

#include "utils/image/image_format_kind.h"
#include "utils/image/image_upload_compression.h"
#include "utils/image/image_validation.h"

#include <QtCore/QString>

namespace tallisk {

// "image/jpeg" for jpeg and unknown.
QString imageFormatMediaType(ImageFormatKind kind);

} // namespace tallisk
