#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class BackendClient;

// The share of an event's occurrences kept by the "d_event_sampling_config" flag: none sends it
// without a rate, 0 drops this occurrence, anything else is the rate it was kept with.
std::optional<double> shouldSampleEvent(const QString& eventName);

// One row {user_id, event_name, metadata} in "analytics_events" for the signed-in user, sampled
// per event. Never fails: signed out, dropped by sampling or refused, the event is lost.
Task<void> logAnalyticsEvent(BackendClient* client, QString eventName, Json metadata);

} // namespace tallisk
