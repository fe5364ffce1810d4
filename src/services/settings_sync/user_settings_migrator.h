#pragma once

#include "utils/async/task.h"

namespace tallisk {

class PreferenceStore;
class UserSettingsController;

// Moves preferences that older versions kept on the device into the settings document, once.
class UserSettingsMigrator {
public:
    static constexpr const char* kImageCacheEntryCapKey = "image_cache_entry_cap";

    // Without a loaded document the preferences stay for a later start.
    static Task<void> migrateLocalPrefs(PreferenceStore* preferences, UserSettingsController* controller);
};

} // namespace tallisk
