#pragma once

#include "types/message.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct AiModel;

// The token usage one model response reports, from either usage form.
struct UsageSnapshot {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheCreationInputTokens = 0;
    qint64 cacheReadInputTokens = 0;
    qint64 webSearchRequests = 0;

    bool operator==(const UsageSnapshot&) const = default;
    qint64 contextTokens() const { return inputTokens + outputTokens + cacheCreationInputTokens + cacheReadInputTokens; }
    // Null for anything but a map with one of the token keys; a present non-number token value
    // throws std::invalid_argument.
    static std::optional<UsageSnapshot> fromRawUsage(const Json& raw);
};

// Rough token counts without a tokenizer: UTF-16 length / 4, halves rounded up.
class TokenEstimator {
public:
    qint64 roughTokenCountForString(const QString& text) const;
    qint64 roughTokenCountForEntry(const Message& message) const;
    qint64 roughTokenCountForMany(const QList<MessagePtr>& messages) const;

private:
    int charsPerToken_ = 4;
};

// When a conversation compacts itself: QV_AUTOCOMPACT_THRESHOLD_TOKENS when it is a positive
// integer, else the context window less the reply room and a fixed margin, never below half
// the window.
class AutoCompactor {
public:
    qint64 autoCompactThreshold(const AiModel& model) const;
    const TokenEstimator& estimator() const { return estimator_; }

private:
    TokenEstimator estimator_;
};

} // namespace tallisk
