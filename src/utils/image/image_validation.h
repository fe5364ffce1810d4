#pragma once

#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

// The model API refuses a base64 image of more characters than this.
inline constexpr qsizetype kMaxImageBase64Chars = 5242880;

class ImageSizeError : public Error {
public:
    explicit ImageSizeError(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("image_size")) {}
};

// Entries of the form {"type": "user", "message": {"content": content}}; base64 image blocks are
// numbered from 1 across all entries. Throws ImageSizeError naming every oversized one.
void validateImagesForApi(const Json& entries);
// The same check over the base64 lengths of the images in their order.
void validateImageLengthsForApi(const QList<qsizetype>& base64Lengths);

} // namespace tallisk
