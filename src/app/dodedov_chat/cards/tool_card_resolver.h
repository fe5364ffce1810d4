#pragma once

#include "app/state/tool_cards/tool_card_result.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class ToolCardBuilder;
class ToolRegistry;

// The header of a tool card: a title and an optional detail.
struct ToolCardHeader {
    QString title;
    std::optional<QString> detail;
    bool operator==(const ToolCardHeader&) const = default;
};

// What the chat knows about the tools of a conversation. Every member may be empty.
struct ToolCardSources {
    const ToolRegistry* registry = nullptr;
    // A tool's card builder by name; none draws the generic row.
    std::function<const ToolCardBuilder*(const QString& toolName)> cardBuilder;
    // Browser tools draw their own header and failure line.
    std::function<ToolCardHeader(const QString& toolName, const Json& arguments, const Json* result)> browserHeader;
    std::function<ToolCardResult(const Json& result)> browserFailureCard;
};

std::optional<ToolCardHeader> resolveToolCardHeader(const ToolCardSources& sources, const QString& toolName,
                                                    const Json& arguments, const Json* result, bool verbose = false);
std::optional<ToolCardResult> resolveToolCardResult(const ToolCardSources& sources, const QString& toolName,
                                                    const Json& result, const Json& arguments, bool verbose = false);

} // namespace tallisk
