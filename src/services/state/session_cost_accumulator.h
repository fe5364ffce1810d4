#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>
#include <utility>

namespace tallisk {

// The tokens and money of one provider model within a conversation.
struct ModelUsage {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    qint64 webSearchRequests = 0;
    double costUSD = 0;

    bool operator==(const ModelUsage&) const = default;
    Json toJson() const;
    // Throws std::invalid_argument when a present value is not a number.
    static ModelUsage fromJson(const Json& obj);
};

// Running totals of a conversation's model use: money, model time, tokens by kind, lines
// changed, and a per-model breakdown in the order models were first used.
class SessionCostAccumulator {
public:
    SessionCostAccumulator();

    double totalCostUSD() const { return totalCostUSD_; }
    double totalAPIDuration() const { return totalAPIDuration_; }
    qint64 startedAtMs() const { return startedAtMs_; }
    qint64 totalInputTokens() const { return totalInputTokens_; }
    qint64 totalOutputTokens() const { return totalOutputTokens_; }
    qint64 totalCacheReadTokens() const { return totalCacheReadTokens_; }
    qint64 totalCacheCreationTokens() const { return totalCacheCreationTokens_; }
    qint64 totalLinesAdded() const { return totalLinesAdded_; }
    qint64 totalLinesRemoved() const { return totalLinesRemoved_; }
    const QList<std::pair<QString, ModelUsage>>& modelUsage() const { return modelUsage_; }

    qint64 addInputTokens(qint64 n) { return totalInputTokens_ += n; }
    qint64 addOutputTokens(qint64 n) { return totalOutputTokens_ += n; }
    qint64 addCacheReadTokens(qint64 n) { return totalCacheReadTokens_ += n; }
    qint64 addCacheCreationTokens(qint64 n) { return totalCacheCreationTokens_ += n; }
    double addApiDuration(double ms) { return totalAPIDuration_ += ms; }
    void addToTotalLinesChanged(qint64 added, qint64 removed);

    std::optional<ModelUsage> usageForModel(const QString& model) const;
    // Stores usage under model (replacing the earlier record) and adds cost to the total.
    void addToTotalCostState(const ModelUsage& usage, const QString& model, double cost);

    double totalDurationMs() const;

    Json toJson() const;
    QByteArray encode() const;
    // Null when the text is not a JSON object or a field has the wrong type.
    static std::optional<SessionCostAccumulator> decode(const QByteArray& text);
    // Throws std::invalid_argument on a value of the wrong type.
    static SessionCostAccumulator fromJson(const Json& obj);

    struct Totals {
        double totalCostUSD = 0;
        double totalAPIDuration = 0;
        qint64 totalInputTokens = 0;
        qint64 totalOutputTokens = 0;
        qint64 totalCacheReadTokens = 0;
        qint64 totalCacheCreationTokens = 0;
        qint64 totalLinesAdded = 0;
        qint64 totalLinesRemoved = 0;
    };
    void restore(QList<std::pair<QString, ModelUsage>> modelUsage, const Totals& totals, double lastDuration);
    // Copies everything; the session duration goes on from the other's.
    void restoreFrom(const SessionCostAccumulator& other);
    void reset();

private:
    double totalCostUSD_ = 0;
    double totalAPIDuration_ = 0;
    qint64 startedAtMs_ = 0;
    qint64 totalInputTokens_ = 0;
    qint64 totalOutputTokens_ = 0;
    qint64 totalCacheReadTokens_ = 0;
    qint64 totalCacheCreationTokens_ = 0;
    qint64 totalLinesAdded_ = 0;
    qint64 totalLinesRemoved_ = 0;
    QList<std::pair<QString, ModelUsage>> modelUsage_;
};

} // namespace tallisk
