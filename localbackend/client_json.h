#pragma once

#include "utils/json.h"
#include "utils/json_limits.h"

#include <QtCore/QByteArray>

#include <optional>

namespace tallisk::localbackend {

// What one value sent by a client may cost to build, in scalars, with each array or object
// weighing eight: room for a write of ten thousand rows of a few dozen columns, or a stored
// array of a million numbers, and a tree of at most about a hundred megabytes.
inline constexpr qint64 kMaxClientJsonCost = 3'000'000;

// JSON sent by a client (bodies, filter values, JSON columns, realtime frames, token parts):
// none when it is not JSON, nests deeper than kMaxJsonDepth, the application's own limit, or
// would cost more than kMaxClientJsonCost to build.
std::optional<Json> parseClientJson(const QByteArray& bytes);

} // namespace tallisk::localbackend
