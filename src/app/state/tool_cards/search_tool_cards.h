/*
 * Declares builders that turn a tool's result map into an optional chat row. They hold no state of
 * their own, so one const object can serve many results. An error builder that returns no value
 * has no short row to offer for that failure.
 */
#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

namespace tallisk {

// The chat cards of the Glob, Grep, WebFetch and LSP tools.

class GlobToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

class GrepToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

// Has no error override, so failures take whatever the base class does.
class WebFetchToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
};

class LspToolCard : public ToolCardBuilder {
public:
    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose) const override;
};

} // namespace tallisk
