#pragma once

#include "utils/json.h"

#include <QtCore/QtGlobal>

#include <climits>
#include <optional>

namespace tallisk {

// The number the model gave under key with any fraction dropped, within [min, max]; none when
// absent or null. Anything else (a text, a value out of range, 1e300, NaN) is a ToolArgumentError
// naming the key and its range: a number is never wrapped, clamped or silently read as "no limit".
qint64 toolInputInteger(const Json& value, const char* key, qint64 min, qint64 max);
std::optional<qint64> toolInputInteger(const Json& input, const char* key, qint64 min, qint64 max,
                                       std::nullopt_t absent);
std::optional<int> toolInputInt(const Json& input, const char* key, int min = 0, int max = INT_MAX);

// The same number for a label: none when absent or not an acceptable number, never an error.
std::optional<int> toolInputIntForLabel(const Json& input, const char* key, int min = 0, int max = INT_MAX);

} // namespace tallisk
