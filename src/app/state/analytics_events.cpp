/*
 * Thins out analytics events by a configured rate and stores the kept ones as backend rows.
 * Sampling comes first, so a dropped event costs neither a session lookup nor scrubbing; then a
 * signed-in user is required, and the cleaned metadata is inserted.
 */
#include "app/state/analytics_events.h"

#include "feature_flags.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/diagnostics/diagnostic_redaction.h"
#include "utils/error.h"
#include "utils/json_limits.h"

#include <random>

namespace tallisk {

namespace {

// Read afresh at every event, so a changed flag applies at once.
Json samplingConfig()
{
    const Json config = featureFlagJson(QStringLiteral("d_event_sampling_config"));
    // A flag of the wrong type counts as an empty configuration, which sends events unsampled.
    return config.is_object() ? config : Json::object();
}

double freshDraw()
{
    // A generator per draw leaves no state to share between callers.
    std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Texts lose credential shapes; what nests deeper than any reader takes is left out.
Json scrubbed(const Json& value, const DiagnosticRedaction& redaction, int depth)
{
    if (value.is_string())
        return redaction.scrub(QString::fromStdString(value.get<std::string>())).toStdString();
    if (!value.is_structured())
        return value;
    // Only objects and arrays become null at the limit; plain values at that depth were returned
    // above.
    if (depth >= kMaxJsonDepth)
        return Json();
    Json out = value.is_object() ? Json::object() : Json::array();
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (value.is_object())
            out[it.key()] = scrubbed(it.value(), redaction, depth + 1);
        else
            out.push_back(scrubbed(it.value(), redaction, depth + 1));
    }
    return out;
}

} // namespace

std::optional<double> shouldSampleEvent(const QString& eventName, const SampleDraw& draw)
{
    const Json config = samplingConfig();
    const auto entry = config.find(eventName.toStdString());
    if (entry == config.end() || !entry->is_object())
        return std::nullopt;
    const auto rate = entry->find("sample_rate");
    if (rate == entry->end() || !rate->is_number())
        return std::nullopt;
    const double r = rate->get<double>();
    if (r >= 1)
        return std::nullopt;
    if (r <= 0)
        return 0.0;
    const double drawn = draw ? draw() : freshDraw();
    // The draw can be 0 but not 1, so the strict comparison keeps exactly the share r: at 0.25, a
    // draw of 0.2 is kept and 0.25 is dropped.
    return r > drawn ? r : 0.0;
}

Task<void> logEvent(BackendClient* client, QString eventName, Json metadata, SampleDraw draw)
{
    const std::optional<double> rate = shouldSampleEvent(eventName, draw);
    if (rate && *rate == 0)
        co_return;
    if (!client)
        co_return;
    const std::optional<BackendSession>& session = client->auth().session();
    const QString userId = session ? session->userId() : QString();
    if (userId.isEmpty())
        co_return;
    static const DiagnosticRedaction redaction{QString()};
    // The envelope (the list of rows, the row) counts toward the depth a reader takes.
    Json sent = metadata.is_object() ? scrubbed(metadata, redaction, 2) : Json::object();
    // Set after scrubbing, so it replaces any "sample_rate" of the caller's.
    if (rate)
        sent["sample_rate"] = *rate;
    BackendQuery query = client->from(QStringLiteral("analytics_events"));
    query.insert(Json{{"user_id", userId.toStdString()}, {"event_name", eventName.toStdString()}, {"metadata", std::move(sent)}});
    try {
        co_await query.execute();
    } catch (const CancelledError&) {
        // Cancellation has to reach the awaiting caller, so it is caught ahead of the general
        // handler that swallows failures.
        throw;
    } catch (const std::exception&) {
        // Analytics never reach the caller's work.
    }
}

} // namespace tallisk
