/*
 * Sends two analytics events through one process-wide callback: the stored totals of the last
 * session, and the durations between start-up checkpoints. reportOnce awaits the exit report
 * before it sends the timings, and a static flag lets it through once per process. The callback
 * sits in a function-local static that setAnalyticsEventSink replaces and send calls, so it has to
 * be set before reporting starts or the events are dropped.
 */
#include "app/startup_analytics.h"

#include "bootstrap/state.h"
#include "services/crash_recovery.h"
#include "services/stats_store.h"

#include <optional>

namespace tallisk {

namespace {
AnalyticsEventSink& sink()
{
    static AnalyticsEventSink s;
    return s;
}

void send(const QString& event, const Json& parameters)
{
    if (sink())
        sink()(event, parameters);
}

std::optional<qint64> checkpointMs(const QList<processstate::ProfileCheckpoint>& report, const char* name)
{
    for (const processstate::ProfileCheckpoint& c : report)
        if (c.name == QLatin1String(name))
            return c.elapsedMs;
    return std::nullopt;
}
} // namespace

void setAnalyticsEventSink(AnalyticsEventSink s)
{
    sink() = std::move(s);
}

const AnalyticsEventSink& analyticsEventSink()
{
    return sink();
}

Task<void> StartupAnalytics::reportOnce(QString signedInUserId)
{
    static bool reported = false;
    if (reported)
        co_return;
    // Set before the first co_await: a second call that arrives while the exit report is suspended
    // returns at once instead of sending both events again.
    reported = true;
    co_await reportExit(std::move(signedInUserId));
    reportStartupPerf();
}

Task<void> StartupAnalytics::reportExit(QString signedInUserId)
{
    const std::optional<QString> sessionId = co_await CrashRecovery::getLastSessionId();
    const std::optional<QString> userId = co_await CrashRecovery::getLastUserId();
    // Stops before the cost lookup unless both stored ids exist and the stored user is the one
    // signing in. The isEmpty check also turns away an empty account id when the stored user id is
    // empty too.
    if (!sessionId || !userId || signedInUserId.isEmpty() || *userId != signedInUserId)
        co_return;
    std::optional<SessionCostRecord> cost;
    try {
        cost = co_await readSessionCost(*sessionId, *userId);
    } catch (const std::invalid_argument&) {
        // Ids that name no file of ours have no record.
    }
    if (!cost)
        co_return;
    send(QStringLiteral("d_exit"), Json{
                                       {"last_session_id", *sessionId},
                                       {"last_session_cost", cost->totalCostUSD},
                                       {"last_session_api_duration", cost->totalAPIDuration},
                                       {"last_session_duration", cost->lastDuration},
                                       {"last_session_total_input_tokens", cost->totalInputTokens},
                                       {"last_session_total_output_tokens", cost->totalOutputTokens},
                                       {"last_session_total_cache_read_input_tokens", cost->totalCacheReadTokens},
                                       {"last_session_total_cache_creation_input_tokens", cost->totalCacheCreationTokens},
                                   });
}

void StartupAnalytics::reportStartupPerf()
{
    const QList<processstate::ProfileCheckpoint> report = processstate::profileReport();
    const std::optional<qint64> start = checkpointMs(report, "init_start");
    const std::optional<qint64> backend = checkpointMs(report, "supabase_ready");
    const std::optional<qint64> complete = checkpointMs(report, "init_complete");
    Json fields = Json::object();
    // With init_start at 100 and supabase_ready at 340 the field is 240. Both durations count from
    // init_start, so without that checkpoint the event still goes out, with an empty object.
    if (start && backend)
        fields["supabase_init_ms"] = *backend - *start;
    if (start && complete)
        fields["init_total_ms"] = *complete - *start;
    send(QStringLiteral("d_startup_perf"), fields);
}

} // namespace tallisk
