#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The result row of "install_plugin": what was installed, or that the install failed.
class InstallPluginToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    // The tool's own failure map reaches the card as an error result when it is not wrapped.
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

} // namespace tallisk
