#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The terminal-style result row of a Bash call: stdout, stderr and a cwd-reset warning as
// segments, or one info line when there is no output.
class BashToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

} // namespace tallisk
