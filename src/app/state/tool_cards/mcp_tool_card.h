#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The result row of every MCP tool: unwrapped JSON, a side-field summary, a compact card for
// a message sent to a chat service, and a token estimate the card warns about.
class McpToolCardBuilder : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

// The text a card shows of a result at most: laying out more would hold the loop. The rest is
// told by a note and stays in the result the model reads.
inline constexpr qsizetype kMcpCardShownChars = 20000;

// The card's warning for a large response, or none.
std::optional<QString> mcpLargeResponseWarning(const ToolCardResult& card);

} // namespace tallisk
