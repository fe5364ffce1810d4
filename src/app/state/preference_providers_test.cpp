/*
 * Checks the preference stores, notifiers and image cache providers against a recording preference
 * store that can be told to refuse writes. The stores keep their values in process-wide statics,
 * so the tests set a known mode first and do not rely on a fresh start.
 */
#include "app/state/preference_providers.h"

#include "app/app_quit.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "tests/support/async_test.h"
#include "tests/support/recording_preferences.h"
#include "tests/support/temp_app_root.h"
#include "utils/image/image_cache_manager.h"
#include "utils/state/state_container.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using test::runTask;

class PreferenceProvidersTest : public ::testing::Test {
protected:
    test::RecordingPreferences prefs;
    // The app keeps a plain pointer to prefs, so TearDown has to clear it before the fixture's
    // member is destroyed.
    void SetUp() override { setAppPreferences(&prefs); }
    void TearDown() override { setAppPreferences(nullptr); }
};

TEST_F(PreferenceProvidersTest, StoredNamesMustMatchExactly)
{
    struct Case {
        const char* stored;
        ChatDisplayMode mode;
    } cases[] = {{"quiet", ChatDisplayMode::quiet}, {"Verbose", ChatDisplayMode::normal}, {"verbose", ChatDisplayMode::verbose}};
    for (const Case& c : cases) {
        prefs.setString(QString::fromLatin1(ChatDisplayModeStore::kKey), QString::fromLatin1(c.stored));
        // Unknown text leaves the mode as it is, so without this reset "Verbose" would still show
        // quiet from the case before.
        runTask(ChatDisplayModeStore::update(ChatDisplayMode::normal));
        // The reset also wrote "normal" under the same key, so the text under test is stored
        // again.
        prefs.setString(QString::fromLatin1(ChatDisplayModeStore::kKey), QString::fromLatin1(c.stored));
        ChatDisplayModeStore::ensureInitialized();
        EXPECT_EQ(ChatDisplayModeStore::mode(), c.mode) << c.stored;
    }
    // The close behaviour is matched by case as well: "Quit" falls back to ask.
    prefs.setString(QString::fromLatin1(CloseBehaviorStore::kKey), QStringLiteral("Quit"));
    EXPECT_EQ(CloseBehaviorStore::read(), CloseBehavior::ask);
    ShowTopBarCreditsStore::ensureInitialized();
    EXPECT_FALSE(ShowTopBarCreditsStore::enabled()) << "absent means hidden";
}

TEST_F(PreferenceProvidersTest, AFailedWriteKeepsTheNewValueInTheStoreButNotInTheStateHolder)
{
    // Must precede the first read of the provider, whose notifier copies the store's mode when
    // built.
    runTask(ChatDisplayModeStore::update(ChatDisplayMode::normal));
    StateContainer c;
    ChatDisplayModeNotifier& mode = c.read(chatDisplayModeProvider);
    runTask(mode.update(ChatDisplayMode::quiet));
    EXPECT_EQ(mode.value(), ChatDisplayMode::quiet);
    EXPECT_EQ(prefs.getString(QString::fromLatin1(ChatDisplayModeStore::kKey)), QStringLiteral("quiet"));

    // From here on writes throw. The store has changed its memory by then, while the notifier has
    // not reached set(), so the two differ on purpose.
    prefs.refuse = true;
    EXPECT_THROW(runTask(mode.update(ChatDisplayMode::verbose)), PreferenceStoreError);
    EXPECT_EQ(mode.value(), ChatDisplayMode::quiet);
    EXPECT_EQ(ChatDisplayModeStore::mode(), ChatDisplayMode::verbose);
    // The credits store takes the value before writing too, so it reports true despite the
    // exception.
    EXPECT_THROW(runTask(ShowTopBarCreditsStore::update(true)), PreferenceStoreError);
    EXPECT_TRUE(ShowTopBarCreditsStore::enabled());
    c.dispose();
}

TEST_F(PreferenceProvidersTest, ImageCacheLimitShowsTheClampedValueAndClearingMeasuresAgain)
{
    test::TempAppRoot root;
    TalliskImageCacheManager::setPreferences(&prefs);
    StateContainer c;
    ImageCacheMaxEntriesNotifier& limit = c.read(imageCacheMaxEntriesProvider);
    runTask(limit.update(50));
    EXPECT_EQ(limit.value(), 100);
    runTask(limit.update(20000));
    EXPECT_EQ(limit.value(), 10000);

    // Reads the provider anew each time, because clearing the cache replaces the notifier; a kept
    // reference would point at the old one.
    const auto measured = [&c] { return c.read(imageCacheDiskUsageProvider).value().kind == AsyncValue<qint64>::Kind::data; };
    // The measurement runs in a task, and its value may be dereferenced only once the kind is
    // data.
    ASSERT_TRUE(test::waitUntil(measured));
    const qint64 before = *c.read(imageCacheDiskUsageProvider).value().value;
    // A file the cache does not own stays; the new measurement sees it.
    QDir().mkpath(TalliskImageCacheManager::cacheFolder());
    // The sum below is exact because the test puts no photo in the cache: emptying removes nothing
    // that was counted before, and the stray file adds its 4096 bytes.
    QFile stray(QDir(TalliskImageCacheManager::cacheFolder()).filePath(QStringLiteral("stray.bin")));
    ASSERT_TRUE(stray.open(QIODevice::WriteOnly));
    stray.write(QByteArray(4096, 'x'));
    stray.close();
    runTask(clearImageCache(c));
    // The first read after clearing starts a new measurement, so the test has to wait once more.
    ASSERT_TRUE(test::waitUntil(measured));
    EXPECT_EQ(*c.read(imageCacheDiskUsageProvider).value().value, before + 4096);
    QFile::remove(stray.fileName());
    c.dispose();
    // The manager was given the address of prefs, which ends with the fixture.
    TalliskImageCacheManager::setPreferences(nullptr);
}

} // namespace
} // namespace tallisk
