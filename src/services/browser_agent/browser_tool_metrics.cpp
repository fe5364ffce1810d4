/*
 * Turns browser tool calls into metric records in two stages. BrowserToolMetrics builds a pending
 * record when a call ends, classifying its result with browserOutcomeOf; completeBrowserMetric
 * later adds the sizes and snapshot flags that depend on the text given to the model.
 * BrowserPendingMetricTable can hold the pending record in between, keyed by a digest of the
 * result map. BrowserAgentMetrics keeps and prints finished records while its predicate says so.
 */
#include "services/browser_agent/browser_tool_metrics.h"

#include "feature_flags.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDebug>
#include <QtCore/QRegularExpression>

namespace tallisk {

namespace {

// Anything but the exact text "compact" counts as standard, including a missing key and arguments
// that are no object.
QString compactOrStandard(const Json& args)
{
    return args.is_object() && args.value("resultMode", Json()) == "compact" ? QStringLiteral("compact") : QStringLiteral("standard");
}

std::optional<QString> errorOf(const Json& data)
{
    if (!data.is_object() || !data.contains("error") || data["error"].is_null())
        return std::nullopt;
    return QString::fromStdString(data["error"].get<std::string>()); // throws for a non-text
}

// A digest rather than the text itself: result maps carry whole page snapshots.
QByteArray digestOf(const Json& map)
{
    return QCryptographicHash::hash(toJsonBytes(map), QCryptographicHash::Sha256);
}

} // namespace

// At 64 entries the oldest is dropped before the new one is appended. Equal keys are not merged:
// each put adds its own entry.
void BrowserPendingMetricTable::put(const Json& key, BrowserPendingMetric metric)
{
    if (entries_.size() >= kCapacity)
        entries_.removeFirst();
    entries_.append({digestOf(key), std::move(metric)});
}

// Scans from the front, where the oldest entries sit, so two puts under equal maps come back in
// the order they went in. The early return on an empty table saves serializing and hashing the
// key.
std::optional<BrowserPendingMetric> BrowserPendingMetricTable::take(const Json& key)
{
    if (entries_.isEmpty())
        return std::nullopt;
    const QByteArray digest = digestOf(key);
    for (qsizetype i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == digest)
            return entries_.takeAt(i).second;
    return std::nullopt;
}

void BrowserPendingMetricTable::setRawChars(const Json& key, qint64 chars)
{
    if (entries_.isEmpty())
        return;
    const QByteArray digest = digestOf(key);
    for (auto& [d, metric] : entries_)
        if (d == digest && !metric.rawChars)
            metric.rawChars = chars;
}

// The switch has no default; a value outside the enumerators falls through to "ok".
QString browserAgentOutcomeName(BrowserAgentOutcome outcome)
{
    switch (outcome) {
    case BrowserAgentOutcome::ok: return QStringLiteral("ok");
    case BrowserAgentOutcome::failed: return QStringLiteral("failed");
    case BrowserAgentOutcome::cancelled: return QStringLiteral("cancelled");
    case BrowserAgentOutcome::timedOut: return QStringLiteral("timedOut");
    case BrowserAgentOutcome::pending: return QStringLiteral("pending");
    case BrowserAgentOutcome::blocked: return QStringLiteral("blocked");
    case BrowserAgentOutcome::takeover: return QStringLiteral("takeover");
    }
    return QStringLiteral("ok");
}

QString toString(BrowserAgentOutcome outcome)
{
    return QStringLiteral("BrowserAgentOutcome.") + browserAgentOutcomeName(outcome);
}

// Optional fields without a value are written as JSON null, so the set of keys stays the same for
// every record.
Json BrowserAgentRecord::toJson() const
{
    Json j = Json::object();
    j["operation"] = operation;
    j["platform"] = platform;
    j["resultMode"] = resultMode;
    j["outcome"] = browserAgentOutcomeName(outcome);
    j["errorCode"] = errorCode ? Json(*errorCode) : Json();
    j["durationMs"] = durationMs;
    j["resultChars"] = resultChars ? Json(*resultChars) : Json();
    j["rawResultChars"] = rawResultChars ? Json(*rawResultChars) : Json();
    j["snapshotIncluded"] = snapshotIncluded;
    j["snapshotProduced"] = snapshotProduced;
    return j;
}

bool browserCancelledCode(const std::optional<QString>& code)
{
    static const QStringList codes{QStringLiteral("Interrupted"), QStringLiteral("NotShared"), QStringLiteral("PageClosed"),
                                   QStringLiteral("UserCancelled"), QStringLiteral("Unavailable")};
    return code && codes.contains(*code);
}

// The order of the checks decides when several apply: failed pages first, then ok false, then
// status, then timedOut. A result with status "pending" and timedOut true is therefore pending. A
// missing "ok" compares as null and does not count as a failure.
BrowserAgentOutcome browserOutcomeOf(const QString& toolName, const Json& data)
{
    if (!data.is_object())
        return toolName == QLatin1String("browser_request_takeover") ? BrowserAgentOutcome::takeover : BrowserAgentOutcome::ok;
    // Unlike errorOf, a code that is no text gives nullopt here instead of throwing, so
    // {"ok":false,"error":7} is classed as failed.
    const auto codeOf = [](const Json& m) -> std::optional<QString> {
        return m.is_object() && m.contains("error") && m["error"].is_string() ? std::optional(QString::fromStdString(m["error"].get<std::string>()))
                                                                              : std::nullopt;
    };
    const Json pages = data.value("pageResults", Json());
    if (pages.is_array() && jsonInt(data, "failedCount") > 0) {
        qint64 failed = 0;
        bool allCancelled = true;
        for (const Json& p : pages)
            if (p.is_object() && p.value("ok", Json()) == false) {
                ++failed;
                allCancelled = allCancelled && browserCancelledCode(codeOf(p));
            }
        // Cancelled needs every page of the batch to have failed with a cancelling code. Two pages
        // with Interrupted out of count 2 are cancelled; one of two, or Timeout beside PageClosed,
        // is failed. A missing count reads as -1, which no tally equals.
        return failed == jsonInt(data, "count", -1) && allCancelled ? BrowserAgentOutcome::cancelled : BrowserAgentOutcome::failed;
    }
    if (data.value("ok", Json()) == false)
        return browserCancelledCode(codeOf(data)) ? BrowserAgentOutcome::cancelled : BrowserAgentOutcome::failed;
    const QString status = jsonString(data, "status");
    if (status == QLatin1String("pending"))
        return BrowserAgentOutcome::pending;
    if (status == QLatin1String("blocked"))
        return BrowserAgentOutcome::blocked;
    if (jsonBool(data, "timedOut"))
        return BrowserAgentOutcome::timedOut;
    return toolName == QLatin1String("browser_request_takeover") ? BrowserAgentOutcome::takeover : BrowserAgentOutcome::ok;
}

QString BrowserToolMetrics::metricResultMode() const
{
    return toolName_ == QLatin1String("browser_evaluate") || toolName_ == QLatin1String("browser_wait_for") ? lastResultMode_
                                                                                                          : QStringLiteral("standard");
}

std::optional<BrowserPendingMetric> BrowserToolMetrics::recordOutcome(const Json& args, const Json& data, qint64 elapsedMs)
{
    // Set before the record is built because metricResultMode reads it. It sits outside the try,
    // so the mode is remembered even when the record cannot be built.
    lastResultMode_ = compactOrStandard(args);
    try {
        BrowserPendingMetric pending;
        BrowserAgentRecord& r = pending.record;
        r.operation = toolName_;
        r.resultMode = metricResultMode();
        r.outcome = browserOutcomeOf(toolName_, data);
        r.durationMs = elapsedMs;
        r.snapshotIncluded = data.is_object() && data.value("snapshotIncluded", Json()) == true;
        r.errorCode = errorOf(data);
        return pending;
    } catch (...) {
        // Reached for instance when errorOf meets an "error" that is no text; the caller gets no
        // metric instead of an exception.
        return std::nullopt;
    }
}

// Leaves lastResultMode_ untouched, and snapshotIncluded keeps its default false, so a completed
// failure reports no snapshot either.
std::optional<BrowserPendingMetric> BrowserToolMetrics::recordFailure(const Json& args, qint64 elapsedMs, const QString& code) const
{
    BrowserPendingMetric pending;
    BrowserAgentRecord& r = pending.record;
    r.operation = toolName_;
    // The failing call's own mode, for every tool.
    r.resultMode = compactOrStandard(args);
    r.outcome = browserCancelledCode(code) ? BrowserAgentOutcome::cancelled : BrowserAgentOutcome::failed;
    r.durationMs = elapsedMs;
    r.errorCode = code;
    return pending;
}

BrowserAgentRecord completeBrowserMetric(const BrowserPendingMetric& pending, const Json& resultData, const QString& modelText)
{
    // With the multiline option ^ matches at the start of each line, so the heading may follow
    // other text, but an indented one does not match.
    static const QRegularExpression snapshotLine(QStringLiteral("^Snapshot:"), QRegularExpression::MultilineOption);
    BrowserAgentRecord r = pending.record;
    // The pending flag says that the result carried a snapshot. It becomes snapshotProduced, while
    // snapshotIncluded is narrowed to whether the model's text still shows it.
    const bool carried = pending.record.snapshotIncluded;
    r.snapshotProduced = carried;
    r.snapshotIncluded = carried && resultData.is_object() && resultData.value("ok", Json()) == true && snapshotLine.match(modelText).hasMatch();
    r.resultChars = modelText.size();
    // Without a recorded raw length the text is taken as uncut and both sizes agree. With rawChars
    // 5000 and a text of 15 characters, the record holds 15 and 5000.
    r.rawResultChars = pending.rawChars.value_or(modelText.size());
    return r;
}

BrowserAgentMetrics& BrowserAgentMetrics::instance()
{
    static BrowserAgentMetrics metrics;
    return metrics;
}

bool BrowserAgentMetrics::defaultEnabled()
{
    return isAiPromptLogEnabled();
}

BrowserAgentMetrics::BrowserAgentMetrics(std::function<bool()> enabled) : enabled_(std::move(enabled)) {}

// The predicate is asked on every call, so switching the flag takes effect at the next record; an
// empty predicate counts as off. Records already kept stay when it turns off. At 50 the oldest
// goes first: durations 0 to 50 recorded in turn leave 1 to 50.
void BrowserAgentMetrics::record(const BrowserAgentRecord& record)
{
    try {
        if (!enabled_ || !enabled_())
            return;
        if (records_.size() >= kCapacity)
            records_.removeFirst();
        records_.append(record);
        qDebug().noquote() << QStringLiteral("[browser_agent.metric] ") + toJsonText(record.toJson());
    } catch (...) {
        qDebug().noquote() << QStringLiteral("[browser_agent.metric] dropped");
    }
}

} // namespace tallisk
