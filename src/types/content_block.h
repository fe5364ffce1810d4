#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <memory>
#include <optional>
#include <variant>

namespace tallisk {

struct TextBlock {
    QString text;
    bool operator==(const TextBlock&) const = default;
};

struct ThinkingBlock {
    QString thinking;
    bool operator==(const ThinkingBlock&) const = default;
};

struct ToolUseBlock {
    QString toolCallId;
    QString toolName;
    Json arguments = Json::object();
    std::optional<QString> output;
    bool isRunning = false;
    bool needsPermission = false;
    bool operator==(const ToolUseBlock&) const = default;
};

// A block of a kind this build does not know (written by a newer one): kept whole and written
// back unchanged, so the rest of the line still loads.
struct UnknownBlock {
    Json raw;
    bool operator==(const UnknownBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, ThinkingBlock, ToolUseBlock, UnknownBlock>;

Json contentBlockToJson(const ContentBlock& block);
// Throws std::invalid_argument on a mistyped or missing required key.
ContentBlock contentBlockFromJson(const Json& obj);

} // namespace tallisk
