/*
 * Moves the device's image cache limit into the settings document: it hands the controller a
 * change, waits until that is stored, then drops the preference.
 */
#include "services/settings_sync/user_settings_migrator.h"

#include "platform/preference_store.h"
#include "services/settings_sync/user_settings_controller.h"

namespace tallisk {

Task<void> UserSettingsMigrator::migrateLocalPrefs(PreferenceStore* preferences, UserSettingsController* controller)
{
    const QString key = QString::fromLatin1(kImageCacheEntryCapKey);
    if (!preferences || !controller || !preferences->contains(key))
        co_return;
    if (!controller->document())
        co_return;
    const std::optional<qint64> cap = preferences->getInt(key);
    controller->update([cap](const UserSettings& doc) -> std::optional<UserSettings> {
        // With no readable number, or a document that already holds it, nothing changes, yet the
        // preference still goes after the flush.
        if (!cap || doc.ui.imageCacheMaxEntries == *cap)
            return std::nullopt;
        UserSettings next = doc;
        next.ui.imageCacheMaxEntries = *cap;
        return next;
    });
    // The preference goes only once the document holding its value is stored.
    co_await controller->flush();
    preferences->remove(key);
}

} // namespace tallisk
