/*
 * Runs a table of user, local and managed values through the resolver and compares both resulting
 * flags. A null text stands for a missing layer.
 */
#include "utils/settings/trusted_auto_permission_settings.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

std::optional<Json> layerFromText(const char* text)
{
    if (!text)
        return std::nullopt;
    return std::optional<Json>(std::in_place, parseJson(QByteArray(text)));
}

TEST(TrustedAutoPermissionSettingsTest, OnlyTrustedLayersCount)
{
    struct Case {
        bool userOptIn;
        bool userDuringPlan;
        const char* local;
        const char* managed;
        TrustedAutoPermissionSettings expected;
    };
    const Case cases[] = {
        {false, true, nullptr, nullptr, {false, true}},
        {true, true, nullptr, nullptr, {true, true}},
        {false, true, R"j({"permissions":{"autoModeOptIn":true}})j", nullptr, {true, true}},
        {false, true, R"j({"permissions":{"autoModeOptIn":"true"}})j", nullptr, {false, true}},
        {false, true, R"j({"autoModeOptIn":true})j", nullptr, {false, true}},
        {false, true, nullptr, R"j({"permissions":{"autoModeOptIn":true}})j", {true, true}},
        {false, true, R"j({"use_auto_mode_during_plan":false})j", nullptr, {false, false}},
        {false, false, R"j({"use_auto_mode_during_plan":true})j", nullptr, {false, false}},
        {false, true, nullptr, R"j({"use_auto_mode_during_plan":false})j", {false, false}},
        {false, true, R"j([1])j", R"j("x")j", {false, true}},
    };
    // The cases cover an opt-in from each of the three layers, then near misses: the text "true"
    // instead of a boolean, and the key at the top level instead of under "permissions". A local
    // true does not undo the user's false for plan mode, and layers that are an array or a text
    // count as saying nothing.
    for (const Case& c : cases) {
        UserSettings user;
        user.permissions.autoModeOptIn = c.userOptIn;
        user.useAutoModeDuringPlan = c.userDuringPlan;
        EXPECT_EQ(resolveTrustedAutoPermissionSettings(user, layerFromText(c.local), layerFromText(c.managed)), c.expected)
            << (c.local ? c.local : "-") << " " << (c.managed ? c.managed : "-");
    }
}

} // namespace
} // namespace tallisk
