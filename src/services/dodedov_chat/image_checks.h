#pragma once

#include "utils/image_format_kind.h"
#include "utils/image_upload_compression.h"
#include "utils/image_validation.h"

#include <QtCore/QString>

namespace tallisk {

// "image/jpeg" for jpeg and unknown.
QString imageFormatMediaType(ImageFormatKind kind);

} // namespace tallisk
