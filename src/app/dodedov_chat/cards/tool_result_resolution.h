#pragma once

#include "app/dodedov_chat/cards/tool_card_resolver.h"

#include <optional>

namespace tallisk {

// The card data of a tool call's answer: the structured result when there is one, else the
// answer text read as JSON, else the text itself. None while the call has no answer.
std::optional<ToolCardResult> tryResolveToolResult(const ToolCardSources& sources, const QString& toolName,
                                                   const std::optional<QString>& rawContent, const Json& arguments,
                                                   bool isError, const std::optional<Json>& resultMap, bool verbose);

// The tool's output map for its header: the structured result, else the answer text as a JSON
// object; a result's "data" member when it is wrapped in "ok".
std::optional<Json> extractToolOutput(const std::optional<QString>& rawContent, const std::optional<Json>& resultMap);

} // namespace tallisk
