#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// The owner's notes about a friend: the JSON object in a friendship's "remark_info".
inline constexpr int kFriendRemarkMaxPhotos = 5;
inline constexpr int kFriendRequestGreetingMaxLength = 50;

// Blank, undecodable or non-object text is the empty object.
Json parseFriendRemarkInfo(const QString& stored);
// A present value in its text form (a number gives its digits); missing or null gives "".
QString friendRemarkText(const Json& remark, const char* key);
// The greeting to show: the first non-blank of the six names it may be stored under.
QString resolveFriendRequestGreeting(const Json& remark);
// The request form's own reading: "requestMessage", and only when that is missing or null,
// "verifyMessage"; trimmed.
QString friendRequestFormGreeting(const Json& remark);
// A list keeps each non-empty entry as it is; a text splits at "," into trimmed parts.
QStringList friendRemarkPhones(const Json& remark);
// Only a list of texts counts; the request form keeps the first five non-blank ones.
QStringList friendRemarkPhotos(const Json& remark);
QStringList friendRequestFormPhotos(const Json& remark);

// What the two forms write, in their key order.
Json friendRequestRemark(const QString& greeting, const QString& memo, const QStringList& photos);
Json friendRemarkEditorRemark(const QStringList& phones, const QString& wechatId, const QString& memo, const QStringList& photos);
// The object of a remark photo in the attachment bucket.
QString friendRemarkPhotoObjectPath(const QString& userId, const QString& friendId, qint64 uploadedAtMs);

// The stored object with the written keys laid over it: a form writes only what it edits, so
// the other form's keys stay.
Json mergeFriendRemark(const Json& stored, const Json& written);

} // namespace tallisk
