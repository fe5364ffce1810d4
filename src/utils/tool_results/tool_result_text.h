#pragma once

#include "utils/json.h"
#include "utils/tool_results/tool_result_line_kind.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// The text of a tool-result message: the tool's formatter for a success, the
// <tool_use_error> text for a failure, a placeholder when there is nothing to say.
QString formatDispatchedToolResult(const QString& toolName, const Json& result,
                                   const std::function<std::optional<QString>(const Json&)>& formatter);
QString encodeToolError(const Json& result, const QString& toolName);
QString encodeToolResult(const Json& map);
// The "data" object of a success, else the map itself.
Json unwrapResultData(const Json& result);
// The result map's "ok" flag; none when it has no boolean one.
std::optional<bool> toolResultOk(const Json& result);

} // namespace tallisk
