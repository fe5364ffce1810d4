#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class PreferenceStore;

// Process-wide feature flags: loaded from the backend table "feature_flags", kept to the rows
// that target this platform and this user's rollout bucket, cached in the preferences, and
// answered synchronously from any subsystem.

// The rows of the enabled flags (key, value, target_platforms, rollout_percentage); start-up
// fills it from the backend client.
using FeatureFlagSource = std::function<Task<Json>()>;
void setFeatureFlagSource(FeatureFlagSource source);
// Where the cache lives; the process preferences unless set.
void setFeatureFlagPreferences(PreferenceStore* store);

// Never fails: a failed load keeps answering from what is known.
Task<void> loadFeatureFlags();
Task<void> onFeatureFlagsAuthChanged(std::optional<QString> userId);

// The first non-null value among build-time overrides, local overrides, the evaluated values
// and the disk cache; null when none has one.
Json featureFlagJson(const QString& key);
// A value of another type than asked for gives the default; it does not fall through.
template <typename T>
T getFeatureValue(const QString& key, T defaultValue)
{
    const Json value = featureFlagJson(key);
    if (value.is_null())
        return defaultValue;
    try {
        if constexpr (std::is_same_v<T, bool>) {
            return value.is_boolean() ? value.get<bool>() : defaultValue;
        } else if constexpr (std::is_same_v<T, QString>) {
            return value.is_string() ? QString::fromStdString(value.get<std::string>()) : defaultValue;
        } else if constexpr (std::is_same_v<T, Json>) {
            return value;
        } else {
            return value.get<T>();
        }
    } catch (const Json::exception&) {
        return defaultValue;
    }
}
bool isFeatureEnabled(const QString& key);
Json featureFlagValues();

using FeatureFlagsListenerId = int;
// Called after the evaluated values changed, in the order added.
FeatureFlagsListenerId addFeatureFlagsListener(std::function<void()> listener);
void removeFeatureFlagsListener(FeatureFlagsListenerId id);

// The rollout bucket (0 to 99) of a user for a key.
int featureFlagRolloutBucket(const QString& userId, const QString& key);

struct AutoDreamConfig {
    std::optional<int> maxTurns;
    int minHours = 24;
    int minSessions = 5;
    bool operator==(const AutoDreamConfig&) const = default;
};

bool isAiPromptLogEnabled();
bool isAutoModeEnabled();
bool isBypassPermissionsEnabled();
bool isSendUserFileEnabled();
bool isMemoryDetailUiEnabled();
bool isHookProgressDiagEnabled();
bool isMemoryExtractEnabled();
bool isAutoMemoryEnabled();
bool isTokenBudgetEnabled();
bool isAutoDreamEnabled();
AutoDreamConfig getAutoDreamConfig();

// Process-local overrides (nothing in the application sets them) and a fresh state.
void setFeatureFlagLocalOverride(const QString& key, const Json& value);
void resetFeatureFlagsForTests();

} // namespace tallisk
