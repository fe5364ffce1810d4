#pragma once

#include <QtCore/QtGlobal>

namespace tallisk {

// Limits the backend enforces and the application keeps on its side too, so that what one
// sends the other takes.

// The text of one friend message, in UTF-16 code units. A message is laid out whole in its
// bubble, again at every resize; a cap keeps that a few milliseconds.
inline constexpr qsizetype kFriendMessageMaxChars = 16384;

// The payload of one friend message as JSON text, in bytes: an object's path, its size and a
// small thumbnail.
inline constexpr qsizetype kFriendMessagePayloadMaxBytes = 64 * 1024;

} // namespace tallisk
