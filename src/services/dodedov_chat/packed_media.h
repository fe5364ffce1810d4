#pragma once

#include "types/message.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>
#include <optional>

namespace tallisk {

class AbortSignal;

// One request carries at most this many media items; the oldest go first.
inline constexpr int kMaxMediaItemsPerRequest = 100;

// Packed messages of either form with at most 100 media items (images, documents, files).
Json stripExcessMediaItems(Json messages);
// Throws ImageSizeError when an inline image of a packed user message is too large.
void validatePackedImagesForApi(const Json& messages);
// Drops the synthetic answers that blamed a request's media, and the images they blamed.
QList<MessagePtr> normalizeMediaErrors(const QList<MessagePtr>& history);

// Where packed images may come from.
struct ImageFetchPolicy {
    // file:// images are read only from inside these folders (the app's own image folders).
    QStringList imageRoots;
    // A larger download or file is not read to the end.
    qint64 maxBytes = 32 * 1024 * 1024;
    int timeoutMs = 30000;
};

// The bytes (none on any failure) and the HTTP status of a download (0 when none arrived).
struct ImageFetchOutcome {
    std::optional<QByteArray> bytes;
    int httpStatus = 0;
};
// A download ends at once when stop fires, with CancelledError.
Task<ImageFetchOutcome> fetchImage(QString url, ImageFetchPolicy policy, std::shared_ptr<AbortSignal> stop = nullptr);
// The image's bytes, or none for every kind of failure (bad URL, a folder outside the roots,
// network error, time-out, non-2xx status, empty or oversized body).
Task<std::optional<QByteArray>> fetchImageBytes(QString url, ImageFetchPolicy policy);

} // namespace tallisk
