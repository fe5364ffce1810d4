#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// The kinds of friend message this system writes; readers accept any other without failing.
namespace friend_kind {
inline const QString text = QStringLiteral("text");
inline const QString image = QStringLiteral("image");
inline const QString audio = QStringLiteral("audio");
inline const QString rtcCall = QStringLiteral("rtc_call");
} // namespace friend_kind

// user_seq of a local row that is not delivered yet.
inline constexpr qint64 kFriendMessageSending = -1;
inline constexpr qint64 kFriendMessageFailed = -2;
// The lifetime of a medium's signed URL, and so of "download_expires_at".
inline constexpr qint64 kFriendMediaUrlSeconds = 1209600;

// The payload text as an object: anything else, or text that does not decode, is empty.
Json decodeFriendPayload(const QString& payloadText);

// Readers that never fail on a missing or mistyped key.
std::optional<double> friendPayloadDimension(const Json& payload, const char* key);
// An integer as it is, another number truncated, text parsed (0 when that fails), else 0.
qint64 friendPayloadDuration(const Json& payload);
QString friendPayloadObjectPath(const Json& payload);
std::optional<QDateTime> friendPayloadDownloadExpiresAt(const Json& payload);
// The bubble's reading: true, a non-zero number, or the text "true" or "1".
bool friendPayloadIsStickerLoose(const Json& payload);
// Adding a received sticker to the favourites takes only JSON true.
bool friendPayloadIsStickerStrict(const Json& payload);

// "download_expires_at" of a medium sent at `sentAt`: fourteen days on, UTC with a "Z".
QString friendDownloadExpiresAtText(const QDateTime& sentAt);
// The content of a call signal: "视频通话" for video, "音频通话" otherwise.
QString friendCallContent(const QString& callType);
// A missing call type reads as audio.
QString friendCallType(const Json& payload);

// A new UUID version 4 in its plain text form.
QString newFriendUuid();

} // namespace tallisk
