#pragma once

#include "utils/json.h"

#include <QtCore/QByteArray>

#include <optional>

namespace tallisk::localbackend {

// Deeper input is refused before it is parsed: writing a value back out recurses once per level.
inline constexpr int kMaxJsonDepth = 512;

// JSON sent by a client (bodies, filter values, JSON columns, realtime frames, token parts):
// none when it is not JSON or nests deeper than kMaxJsonDepth.
std::optional<Json> parseClientJson(const QByteArray& bytes);

// Whether arrays and objects in the text nest deeper than depth (strings are skipped).
bool nestsDeeperThan(const QByteArray& text, int depth);

} // namespace tallisk::localbackend
