/*
 * Runs the migration three times on one preference and one in-memory store: before the document
 * loads, with a write that fails, and with a write that succeeds. The preference must survive the
 * first two runs.
 */
#include "services/settings_sync/user_settings_migrator.h"

#include "platform/preference_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "tests/support/async_test.h"
#include "tests/support/memory_settings.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;
using test::waitUntil;

TEST(UserSettingsMigratorTest, TheImageCacheCapMovesIntoTheDocumentOnceItIsStored)
{
    auto repo = std::make_shared<test::StoredSettings>();
    InMemoryPreferenceStore prefs;
    prefs.setInt(QStringLiteral("image_cache_entry_cap"), 350);

    // Not loaded yet: nothing moves, the preference stays for a later start.
    repo->loadDelayMs = 300;
    // The load takes 300 ms, so document() is still null in the run below.
    UserSettingsController controller(repo, {});
    runTask(UserSettingsMigrator::migrateLocalPrefs(&prefs, &controller));
    EXPECT_TRUE(prefs.contains(QStringLiteral("image_cache_entry_cap")));

    ASSERT_TRUE(waitUntil([&] { return controller.document() != nullptr; }));
    // Writes out anything loading left to save, so the failure set next meets the migration's own
    // write.
    runTask(controller.flush());
    // A failed write keeps the preference.
    repo->failingSaves = 1;
    EXPECT_ANY_THROW(runTask(UserSettingsMigrator::migrateLocalPrefs(&prefs, &controller)));
    EXPECT_TRUE(prefs.contains(QStringLiteral("image_cache_entry_cap")));

    // The one failing save is used up, so this run stores 350.
    runTask(UserSettingsMigrator::migrateLocalPrefs(&prefs, &controller));
    EXPECT_FALSE(prefs.contains(QStringLiteral("image_cache_entry_cap")));
    EXPECT_EQ(repo->stored["ui"]["image_cache_max_entries"], 350);
}

} // namespace
} // namespace tallisk
