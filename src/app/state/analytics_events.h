#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;

// A uniform draw in [0, 1); empty draws from a fresh unseeded generator.
using SampleDraw = std::function<double()>;

// The share of an event's occurrences kept by the "d_event_sampling_config" flag: none sends it
// without a rate, 0 drops this occurrence, anything else is the rate it was kept with.
std::optional<double> shouldSampleEvent(const QString& eventName, const SampleDraw& draw = {});

// One row {user_id, event_name, metadata} in "analytics_events" for the signed-in user, sampled
// per event. Never fails: signed out, dropped by sampling or refused, the event is lost.
// Credential shapes in the metadata's texts are removed before it leaves.
Task<void> logEvent(BackendClient* client, QString eventName, Json metadata, SampleDraw draw = {});

} // namespace tallisk
