/*
 * Works out the two auto-mode settings from the user, local and managed layers, each read on its
 * own instead of from the merged document. The project layer is not a parameter, so the user
 * argument has to be the user's own document: merged settings would carry a project's opt-in
 * along.
 */
#include "utils/settings/trusted_auto_permission_settings.h"

namespace tallisk {

namespace {

// Only a real boolean equal to expected matches; a missing key or the text "true" matches neither
// true nor false.
bool memberIs(const std::optional<Json>& layer, const char* key, bool expected)
{
    if (!layer || !layer->is_object())
        return false;
    auto it = layer->find(key);
    return it != layer->end() && it->is_boolean() && it->get<bool>() == expected;
}

bool optedIn(const std::optional<Json>& layer)
{
    if (!layer || !layer->is_object())
        return false;
    auto it = layer->find("permissions");
    if (it == layer->end() || !it->is_object())
        return false;
    return memberIs(std::optional<Json>(std::in_place, *it), "autoModeOptIn", true);
}

} // namespace

TrustedAutoPermissionSettings resolveTrustedAutoPermissionSettings(const UserSettings& user, const std::optional<Json>& local,
                                                                   const std::optional<Json>& managed)
{
    TrustedAutoPermissionSettings out;
    out.autoModeOptIn = user.permissions.autoModeOptIn || optedIn(local) || optedIn(managed);
    // One layer's false is enough to switch this off, and a true elsewhere cannot switch it on
    // again.
    out.useAutoModeDuringPlan = !(memberIs(managed, "use_auto_mode_during_plan", false) || !user.useAutoModeDuringPlan
                                  || memberIs(local, "use_auto_mode_during_plan", false));
    return out;
}

} // namespace tallisk
