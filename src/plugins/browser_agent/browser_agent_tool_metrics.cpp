/*
 * Times each browser call and holds its metric until the text given to the model is known. execute
 * wraps executeCall and files the metric under the result on success or under the input on
 * failure. observeModelContent then finds the waiting metric by the result, completes and records
 * it, and tells the service which page snapshots reached the model.
 */
#include "plugins/browser_agent/browser_agent_tool.h"

#include "services/browser_agent/browser_agent_exception.h"
#include "services/browser_agent/browser_agent_service.h"
#include "utils/tool_results/tool_result_text.h"

#include <QtCore/QElapsedTimer>

namespace tallisk {

namespace {

std::optional<QString> metricTextAt(const Json& map, const char* key)
{
    return map.is_object() && map.contains(key) && map[key].is_string() ? std::optional(QString::fromStdString(map[key].get<std::string>()))
                                                                        : std::nullopt;
}

} // namespace

// The input is copied into executeCall, so it is still whole afterwards for use in the metric.
// Each failure is recorded and then thrown on unchanged, so the caller sees the original error.
Task<ToolOutcome> BrowserAgentTool::execute(Json input)
{
    QElapsedTimer watch;
    watch.start();
    try {
        Task<ToolOutcome> running = executeCall(input);
        ToolOutcome outcome = co_await std::move(running);
        recordOutcome(input, outcome.data, watch.elapsed());
        co_return outcome;
    } catch (const BrowserAgentException& e) {
        recordFailure(input, watch.elapsed(), e.code());
        throw;
    } catch (const ToolArgumentError&) {
        recordFailure(input, watch.elapsed(), QStringLiteral("ArgumentError"));
        throw;
    } catch (...) {
        recordFailure(input, watch.elapsed(), QStringLiteral("ExecutionError"));
        throw;
    }
}

// Recording never touches the call's result or error.
void BrowserAgentTool::recordOutcome(const Json& input, const Json& data, qint64 elapsedMs)
{
    try {
        if (std::optional<BrowserPendingMetric> metric = metrics_.recordOutcome(input, data, elapsedMs))
            pendingMetrics_.put(data, std::move(*metric));
    } catch (...) {
    }
}

// There is no result to file a failure under, so the input is the key; it must be the same JSON
// when the metric is fetched.
void BrowserAgentTool::recordFailure(const Json& input, qint64 elapsedMs, const QString& code)
{
    try {
        if (std::optional<BrowserPendingMetric> metric = metrics_.recordFailure(input, elapsedMs, code))
            failureMetrics_.put(input, std::move(*metric));
    } catch (...) {
    }
}

void BrowserAgentTool::observeModelContent(const Json& resultMap, const QString& modelText)
{
    try {
        // The metric was stored under the bare data, so the wrapper has to come off before take
        // can find it.
        const Json data = unwrapResultData(resultMap);
        if (service_ && data.is_object()) {
            const std::optional<QString> key = metricTextAt(data, "deliveredSnapshotKey");
            const std::optional<QString> content = metricTextAt(data, "deliveredSnapshotContent");
            // One page's read reached the model whole; it is not looked for in the text.
            if (key && content)
                service_->confirmSnapshotDelivered(metricTextAt(data, "pageId"), *key, *content);
            // Of a batch read, only the pages whose snapshot survived into the model's text.
            if (data.contains("pageResults") && data["pageResults"].is_array()) {
                for (const Json& entry : data["pageResults"]) {
                    // An entry that is no object gives a null page, for which both texts are
                    // missing, and it is skipped.
                    const Json page = entry.is_object() ? entry.value("data", Json()) : Json();
                    const std::optional<QString> pageKey = metricTextAt(page, "deliveredSnapshotKey");
                    const std::optional<QString> pageContent = metricTextAt(page, "deliveredSnapshotContent");
                    // If three pages were read and shortening cut the third snapshot, only the
                    // first two are confirmed.
                    if (pageKey && pageContent && modelText.contains(*pageContent))
                        service_->confirmSnapshotDelivered(metricTextAt(page, "pageId"), *pageKey, *pageContent);
                }
            }
        }
        if (std::optional<BrowserPendingMetric> metric = pendingMetrics_.take(data))
            BrowserAgentMetrics::instance().record(completeBrowserMetric(*metric, resultMap, modelText));
    } catch (...) {
    }
}

} // namespace tallisk
