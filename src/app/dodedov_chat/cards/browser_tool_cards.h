#pragma once

#include "app/state/tool_cards/tool_card_builder.h"

#include <QtCore/QString>

namespace tallisk {

struct ToolCardHeader;

// The cards of the browser tools: a one-line result summary, the script's value for a page
// script, and for a failure a short Chinese label over the technical message.
class BrowserToolCards : public ToolCardBuilder {
public:
    explicit BrowserToolCards(QString toolName) : toolName_(std::move(toolName)) {}

    std::optional<ToolCardResult> buildToolResultCard(const Json& resultMap, bool verbose = false) const override;
    std::optional<ToolCardResult> buildToolUseErrorMessage(const Json& resultMap, bool verbose = false) const override;

    // The card of a failed call: the label says whether input may have reached the page and, if
    // not, what kind of trouble the code names.
    static ToolCardResult browserFailureCard(const Json& result);
    // Title: the tool's own name; detail: what the call is about (the typed text, the script's
    // description, the page read), from the input or, when given, the result.
    static ToolCardHeader buildCardHeader(const QString& toolName, const Json& input, const Json* result);

private:
    QString toolName_;
};

// The builder of one of the 19 browser tools; none for any other name.
const ToolCardBuilder* browserToolCardBuilder(const QString& toolName);

} // namespace tallisk
