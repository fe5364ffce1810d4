#pragma once

#include "utils/json.h"
#include "utils/settings/user_settings.h"

#include <optional>

namespace tallisk {

// The auto-mode settings taken only from trusted layers: the user document, the local layer and
// the managed settings. A project's shared layer cannot opt anyone in.
struct TrustedAutoPermissionSettings {
    bool autoModeOptIn = false;
    bool useAutoModeDuringPlan = true;
    bool operator==(const TrustedAutoPermissionSettings&) const = default;
};

// Any trusted layer can opt in, and any can switch auto mode off during plan mode.
TrustedAutoPermissionSettings resolveTrustedAutoPermissionSettings(const UserSettings& user, const std::optional<Json>& local,
                                                                   const std::optional<Json>& managed);

} // namespace tallisk
