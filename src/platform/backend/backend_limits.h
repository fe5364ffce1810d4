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

// A row that every signed-in user reads (a published recipe or bundle, a dictionary entry, a
// community note): the title of one, in UTF-16 code units, and any other text of it. One peer's
// row reaches every user's screens, and a label lays its text out whole at every resize.
inline constexpr qsizetype kCommunityTitleMaxChars = 200;
inline constexpr qsizetype kCommunityTextMaxChars = 16384;

// A structured value of such a row (a recipe's steps, a bundle's body) as JSON text, in bytes.
inline constexpr qsizetype kCommunityJsonMaxBytes = 256 * 1024;

// The elements of any list inside such a value (a soil mix's components, a treatment's steps).
// Its bytes alone still let a peer list ten thousand tiny parts, and a page shows a recipe's
// parts whole; real recipes hold a dozen.
inline constexpr qsizetype kCommunityListMaxItems = 100;

// One such row whole, in bytes of its answer: each column within its bound could still make a
// row of several structured values at their bound, and one user's few rows would then fill the
// pages every other user pulls.
inline constexpr qsizetype kCommunityRowMaxBytes = 512 * 1024;

// The content of one file of a shared project, in UTF-16 code units: every member pulls it. The
// file sync makes rows of files up to 16 MiB, which never hold more code units than bytes.
inline constexpr qsizetype kSharedProjectFileMaxChars = 16 * 1024 * 1024;

// The rows of one read, in bytes of the answer: past it the backend ends the page early (after
// one row at least), so that no pull holds more than this in memory at once.
inline constexpr qsizetype kPulledPageMaxBytes = 16 * 1024 * 1024;

// Friend messages pulled per page: as many of the largest message (its text escaped six bytes
// a character, its payload, the other columns) as fit in one page's bytes, so that the
// backend never ends a message page early.
inline constexpr int kFriendMessagePageRows = int(kPulledPageMaxBytes / (6 * kFriendMessageMaxChars + kFriendMessagePayloadMaxBytes + 4096));

} // namespace tallisk
