#include "app/state/analytics_events.h"

#include "feature_flags.h"
#include "platform/backend/backend_auth.h"
#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "utils/error.h"

#include <random>

namespace tallisk {

std::optional<double> shouldSampleEvent(const QString& eventName)
{
    const Json config = featureFlagJson(QStringLiteral("d_event_sampling_config"));
    if (!config.is_object())
        return std::nullopt;
    const auto entry = config.find(eventName.toStdString());
    if (entry == config.end() || !entry->is_object() || !entry->contains("sample_rate") || !(*entry)["sample_rate"].is_number())
        return std::nullopt;
    const double rate = (*entry)["sample_rate"].get<double>();
    if (rate >= 1)
        return std::nullopt;
    if (rate <= 0)
        return 0.0;
    std::mt19937_64 generator{std::random_device{}()};
    const double draw = std::uniform_real_distribution<double>(0.0, 1.0)(generator);
    return rate > draw ? rate : 0.0;
}

Task<void> logAnalyticsEvent(BackendClient* client, QString eventName, Json metadata)
{
    const std::optional<double> rate = shouldSampleEvent(eventName);
    if (rate && *rate == 0)
        co_return;
    if (!metadata.is_object())
        metadata = Json::object();
    if (rate)
        metadata["sample_rate"] = *rate;
    if (!client)
        co_return;
    const std::optional<BackendSession>& session = client->auth().session();
    const QString userId = session ? session->userId() : QString();
    if (userId.isEmpty())
        co_return;
    BackendQuery query = client->from(QStringLiteral("analytics_events"));
    query.insert(Json{{"user_id", userId.toStdString()}, {"event_name", eventName.toStdString()}, {"metadata", std::move(metadata)}});
    try {
        co_await query.execute();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        // Analytics never reach the caller's work.
    }
}

} // namespace tallisk
