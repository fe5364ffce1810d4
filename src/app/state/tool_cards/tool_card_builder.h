#pragma once

#include "app/state/tool_cards/tool_card_result.h"
#include "utils/json.h"

#include <optional>

namespace tallisk {

// How one tool's card draws its result row. The tool itself runs below the app and hands up
// only its name, input and result map; none from a builder means the generic row.
class ToolCardBuilder {
public:
    virtual ~ToolCardBuilder() = default;

    virtual std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const
    {
        return std::nullopt;
    }
    virtual std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const
    {
        return std::nullopt;
    }
    virtual std::optional<ToolCardResult> buildToolUseRejectedMessage(const Json& input, bool verbose) const
    {
        return std::nullopt;
    }
};

} // namespace tallisk
