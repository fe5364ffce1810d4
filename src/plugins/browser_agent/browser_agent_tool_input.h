#pragma once

// How the browser tool's parts read a call's input and show a value.

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

namespace browser_tool_input {

// Set to something other than null.
bool present(const Json& input, const char* key);
bool given(const Json& input, const char* key);
QString str(const Json& input, const char* key);
bool isTrue(const Json& input, const char* key);
// The trimmed text, cut to n characters with an ellipsis; none for an empty or missing one.
std::optional<QString> clip(const Json& input, const char* key, int n);
// A text as it is, any other value as JSON.
QString valueText(const Json& value);

} // namespace browser_tool_input

} // namespace tallisk
