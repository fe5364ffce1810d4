#pragma once

#include "types/tool_call.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <variant>

namespace tallisk {

// The next piece of answer text; never empty.
struct LlmTextDelta {
    QString text;
    bool operator==(const LlmTextDelta&) const = default;
};

// The next piece of reasoning text; never empty. `replacesEarlier`: an earlier attempt's
// reasoning was delivered and that attempt was dropped, so this text starts the reasoning anew.
struct LlmReasoningDelta {
    QString text;
    bool replacesEarlier = false;
    bool operator==(const LlmReasoningDelta&) const = default;
};

struct LlmToolCallReady {
    ToolCall toolCall;
    bool operator==(const LlmToolCallReady&) const = default;
};

// Always the last event of a successful stream. `raw` is the final message the client
// assembled, with the token usage under "usage" when the provider sent one.
struct LlmStreamDone {
    QString finishReason;
    Json raw = Json::object();
    bool operator==(const LlmStreamDone&) const = default;
};

// One event of a model reply, whichever protocol the model speaks.
using LlmStreamEvent = std::variant<LlmTextDelta, LlmReasoningDelta, LlmToolCallReady, LlmStreamDone>;

// The closed set of finish reasons diagnostics use; "other" for anything else or none.
QString diagnosticFinishReason(const std::optional<QString>& finishReason);

} // namespace tallisk
