#pragma once

#include "utils/json.h"
#include "utils/json_limits.h"

#include <QtCore/QByteArray>

#include <optional>

namespace tallisk::localbackend {

// JSON sent by a client (bodies, filter values, JSON columns, realtime frames, token parts):
// none when it is not JSON or nests deeper than kMaxJsonDepth, the application's own limit.
std::optional<Json> parseClientJson(const QByteArray& bytes);

} // namespace tallisk::localbackend
