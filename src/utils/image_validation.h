#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <stdexcept>

namespace tallisk {

struct OversizedImage {
    int index = 0;   // 1-based among all base64 image blocks
    qint64 size = 0; // characters of base64 text
    bool operator==(const OversizedImage&) const = default;
};

class ImageSizeError : public std::runtime_error {
public:
    explicit ImageSizeError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// The model API's limit per image, in base64 characters.
constexpr qint64 kApiImageMaxBase64 = 5242880;

// Throws ImageSizeError when a base64 image of the user messages (transcript form) is longer
// than the API allows.
void validateImagesForApi(const Json& messages);

} // namespace tallisk
