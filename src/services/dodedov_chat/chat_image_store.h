#pragma once

#include "types/chat_refs.h"
#include "utils/async/task.h"
#include "utils/error.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class Clock;

struct ImageDimensions {
    int originalWidth = 0;
    int originalHeight = 0;
    int displayWidth = 0;
    int displayHeight = 0;
    bool operator==(const ImageDimensions&) const = default;
};

// An image ready to store or send; no dimensions when the bytes passed through undecoded.
struct ProcessedChatImage {
    QByteArray bytes;
    QString mediaType;
    std::optional<ImageDimensions> dimensions;
};

// An image that cannot be brought within the model API's limits.
class ImageResizeError : public Error {
public:
    explicit ImageResizeError(const QString& message) : Error(ErrorKind::generic, message, QStringLiteral("image_resize")) {}
};

// Bytes that no codec here can turn into an image.
class ImageFormatError : public Error {
public:
    explicit ImageFormatError(const QString& message) : Error(ErrorKind::parse, message, QStringLiteral("image_format")) {}
};

// The model API's limits for one image.
inline constexpr int kMaxImageSide = 2000;
inline constexpr qsizetype kMaxImageBytes = 3932160;
inline constexpr qsizetype kTokenBudgetImageBytes = 150000;

// Within 2000 x 2000 pixels and 3,932,160 bytes; decoding and encoding run on a worker.
// Throws ImageResizeError or ImageFormatError.
Task<ProcessedChatImage> compressForModel(QByteArray bytes);
// Within 150,000 bytes, for images that would cost too many tokens.
Task<ProcessedChatImage> compressForTokenBudget(QByteArray bytes);
// A small JPEG whatever the input; throws ImageFormatError for undecodable bytes.
Task<ProcessedChatImage> compressUltraJpeg(QByteArray bytes);

// The same work on the calling thread, for code that already runs on a worker.
ProcessedChatImage compressForModelNow(const QByteArray& bytes);
ProcessedChatImage compressToMaxBytesNow(const QByteArray& bytes, qsizetype maxBytes);

// Tells the model how the image was scaled; none when it was not.
std::optional<QString> createImageMetadataText(const ImageDimensions& dimensions);
QString detectImageFormatFromBuffer(const QByteArray& bytes);
// JPEG of at most 128 pixels a side, base64; empty for undecodable bytes.
QString generateThumbnailB64(const QByteArray& bytes);

// <user root>/tmp/chat-images: the one folder composer images are stored in.
QString chatImagesRoot(const QString& userId);
// Prepares and stores a composer image under the conversation's folder ("draft" without one);
// writes nothing when the preparation fails.
Task<ChatImageRef> saveChatImage(QByteArray bytes, QString folder, QString userId);
// Deletes stored chat images older than 30 days; gives the number deleted.
int cleanupChatImages(const QString& userId, const Clock& clock);

} // namespace tallisk
