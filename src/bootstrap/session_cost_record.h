#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

class Clock;

// Cost and token totals of one conversation session; stored as a JSON object.
struct SessionCostRecord {
    double totalCostUSD = 0;
    qint64 totalAPIDuration = 0;
    qint64 lastDuration = 0;
    qint64 totalInputTokens = 0;
    qint64 totalOutputTokens = 0;
    qint64 totalCacheReadTokens = 0;
    qint64 totalCacheCreationTokens = 0;
    qint64 totalLinesAdded = 0;
    qint64 totalLinesRemoved = 0;
    Json modelUsage = Json::object(); // per model name, that model's usage
    QDateTime startedAt;

    bool operator==(const SessionCostRecord&) const = default;

    // Zeroes every total and stamps the start time.
    void reset(const Clock& clock);
    // Takes over all totals and the model usage of another record; keeps the start time.
    void restoreFrom(const SessionCostRecord& other);
    qint64 totalDurationMs(const Clock& clock) const;

    static QString encode(const SessionCostRecord& record);
    // None when the text is not a JSON object or a total is not a number.
    static std::optional<SessionCostRecord> decode(const QString& text);
};

} // namespace tallisk
