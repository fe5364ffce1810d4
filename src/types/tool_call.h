#pragma once

#include "utils/json.h"

#include <QtCore/QString>

namespace tallisk {

// One tool call the model asked for. The arguments stay the JSON text as received; "{}"
// means none.
struct ToolCall {
    QString id;
    QString name;
    QString arguments = QStringLiteral("{}");

    bool operator==(const ToolCall&) const = default;

    Json toJson() const;
    // An entry of "tool_calls" in an OpenAI-style chat message.
    Json toOpenAiJson() const;
    // Throws std::invalid_argument when "id", "function" or its "name" is missing or mistyped.
    static ToolCall fromOpenAiJson(const Json& obj);
};

} // namespace tallisk
