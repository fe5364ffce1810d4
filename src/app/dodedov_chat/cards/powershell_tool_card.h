#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The result row of a PowerShell call: its output as the body, or a summary line when it printed
// nothing.
class PowerShellToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

} // namespace tallisk
