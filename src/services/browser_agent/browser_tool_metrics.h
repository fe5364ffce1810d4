#pragma once

#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

enum class BrowserAgentOutcome { ok, failed, cancelled, timedOut, pending, blocked, takeover };
// The bare name, as records write it.
QString browserAgentOutcomeName(BrowserAgentOutcome outcome);
// "BrowserAgentOutcome.ok".
QString toString(BrowserAgentOutcome outcome);

// One metric of one browser tool call.
struct BrowserAgentRecord {
    QString operation;
    QString platform = QStringLiteral("windows");
    QString resultMode = QStringLiteral("standard");
    BrowserAgentOutcome outcome = BrowserAgentOutcome::ok;
    std::optional<QString> errorCode;
    qint64 durationMs = 0;
    // Null until the model-facing text is known.
    std::optional<qint64> resultChars;
    std::optional<qint64> rawResultChars;
    bool snapshotIncluded = false;
    bool snapshotProduced = false;

    // Exactly the ten keys, in this order.
    Json toJson() const;
};

// A record as the call left it, waiting for the text the model receives.
struct BrowserPendingMetric {
    BrowserAgentRecord record;
    // Set once, by the result formatter, to the formatted text's length.
    std::optional<qint64> rawChars;
};

// Pending metrics found again by the JSON text of the map they wait on: a copy of that map finds
// them, and equal maps of two calls queue in call order. Bounded, so a map that never reaches the
// model drops out with the oldest.
class BrowserPendingMetricTable {
public:
    static constexpr int kCapacity = 64;

    void put(const Json& key, BrowserPendingMetric metric);
    // The oldest metric waiting on an equal map, removed.
    std::optional<BrowserPendingMetric> take(const Json& key);
    // Sets the raw length of every metric waiting on an equal map that has none yet.
    void setRawChars(const Json& key, qint64 chars);
    qsizetype size() const { return entries_.size(); }

private:
    QList<std::pair<QByteArray, BrowserPendingMetric>> entries_;
};

// The codes that end a call because the user, the page or the service went away.
bool browserCancelledCode(const std::optional<QString>& code);
BrowserAgentOutcome browserOutcomeOf(const QString& toolName, const Json& data);

// The metric side of one browser tool: builds the pending record of each call and remembers the
// result mode of the last successful one. Never throws; a record that cannot be built is none.
class BrowserToolMetrics {
public:
    explicit BrowserToolMetrics(QString toolName) : toolName_(std::move(toolName)) {}

    std::optional<BrowserPendingMetric> recordOutcome(const Json& args, const Json& data, qint64 elapsedMs);
    std::optional<BrowserPendingMetric> recordFailure(const Json& args, qint64 elapsedMs, const QString& code) const;
    // The last call's mode for the tools whose results have a compact form; "standard" for the rest.
    QString metricResultMode() const;

private:
    QString toolName_;
    QString lastResultMode_ = QStringLiteral("standard");
};

// The final record once the model's text of a result is known.
BrowserAgentRecord completeBrowserMetric(const BrowserPendingMetric& pending, const Json& resultData, const QString& modelText);

// The newest 50 records of the process, kept and printed to the debug log only while the
// prompt log flag is on; never written to a file.
class BrowserAgentMetrics {
public:
    static constexpr int kCapacity = 50;
    static BrowserAgentMetrics& instance();
    // The prompt log feature flag.
    static bool defaultEnabled();

    explicit BrowserAgentMetrics(std::function<bool()> enabled = defaultEnabled);
    // Never throws.
    void record(const BrowserAgentRecord& record);
    const QList<BrowserAgentRecord>& records() const { return records_; }

private:
    std::function<bool()> enabled_;
    QList<BrowserAgentRecord> records_;
};

} // namespace tallisk
