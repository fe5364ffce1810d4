#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>
#include <variant>

namespace tallisk {

enum class EffortLevel { low, medium, high, max };

struct EffortLevelValue {
    EffortLevel level;
    bool operator==(const EffortLevelValue&) const = default;
};

// An explicit thinking-token budget.
struct EffortNumericValue {
    qint64 effort;
    bool operator==(const EffortNumericValue&) const = default;
};

using EffortValue = std::variant<EffortLevelValue, EffortNumericValue>;

// A level name (any case, untrimmed) or a whole number, given as JSON; nothing otherwise.
std::optional<EffortValue> parseEffortValue(const Json& value);
// The messages API's thinking budget: low none, medium 4096, high 16000, max 32000, a number as is.
std::optional<qint64> effortThinkingBudget(const std::optional<QString>& effort);
// The chat-completions "reasoning_effort": medium, or high for high and max.
std::optional<QString> effortReasoningLevel(const std::optional<QString>& effort);

} // namespace tallisk
