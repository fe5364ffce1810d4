/*
 * Holds user preferences in two layers: static stores that read and write the app preferences, and
 * notifiers that the providers hand to the interface. A notifier takes its first value from its
 * store or manager when built. Its update() passes the new value down first and changes its own
 * state afterwards, so an exception on the way leaves the notifier as it was. The size of the
 * image cache is measured by a task each time its provider is built.
 */
#include "app/state/preference_providers.h"

#include "app/app_quit.h"
#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/image/image_cache_manager.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {
// One value for the whole process, created at first use, so it outlives containers and notifiers.
ChatDisplayMode& currentMode()
{
    static ChatDisplayMode mode = ChatDisplayMode::normal;
    return mode;
}

bool& creditsShown()
{
    static bool shown = false;
    return shown;
}
} // namespace

QString chatDisplayModeName(ChatDisplayMode mode)
{
    switch (mode) {
    case ChatDisplayMode::quiet: return QStringLiteral("quiet");
    case ChatDisplayMode::normal: return QStringLiteral("normal");
    case ChatDisplayMode::verbose: return QStringLiteral("verbose");
    }
    // Reached only by a value outside the enumeration.
    return {};
}

void ChatDisplayModeStore::ensureInitialized()
{
    // An absent or unknown text matches no name and leaves the current mode untouched. The
    // comparison is case-sensitive: "Verbose" is not "verbose".
    const std::optional<QString> stored = appPreferences().getString(QString::fromLatin1(kKey));
    for (ChatDisplayMode m : {ChatDisplayMode::quiet, ChatDisplayMode::normal, ChatDisplayMode::verbose})
        if (stored == chatDisplayModeName(m))
            currentMode() = m;
}

ChatDisplayMode ChatDisplayModeStore::mode()
{
    return currentMode();
}

Task<void> ChatDisplayModeStore::update(ChatDisplayMode mode)
{
    // Memory comes first, so if setString() throws, the new mode still holds for the rest of the
    // run.
    currentMode() = mode;
    appPreferences().setString(QString::fromLatin1(kKey), chatDisplayModeName(mode));
    co_return;
}

void ShowTopBarCreditsStore::ensureInitialized()
{
    creditsShown() = appPreferences().getBool(QString::fromLatin1(kKey)).value_or(false);
}

bool ShowTopBarCreditsStore::enabled()
{
    return creditsShown();
}

Task<void> ShowTopBarCreditsStore::update(bool enabled)
{
    creditsShown() = enabled;
    appPreferences().setBool(QString::fromLatin1(kKey), enabled);
    co_return;
}

Task<void> ChatDisplayModeNotifier::update(ChatDisplayMode mode)
{
    // An exception from the store leaves here before set(), so observers keep seeing the old mode.
    co_await ChatDisplayModeStore::update(mode);
    set(mode);
}

CloseBehaviorNotifier::CloseBehaviorNotifier() : Notifier<CloseBehavior>(CloseBehaviorStore::read()) {}

Task<void> CloseBehaviorNotifier::update(CloseBehavior behavior)
{
    // The store's update is a plain call; the coroutine form lets callers await it like the other
    // notifiers.
    CloseBehaviorStore::update(behavior);
    set(behavior);
    co_return;
}

ImageCacheMaxEntriesNotifier::ImageCacheMaxEntriesNotifier() : Notifier<int>(TalliskImageCacheManager::maxEntries()) {}

Task<void> ImageCacheMaxEntriesNotifier::update(int value)
{
    // The manager may clamp the value, so the state is read back from it: 50 becomes 100 and 20000
    // becomes 10000.
    co_await TalliskImageCacheManager::updateMaxEntries(value);
    set(TalliskImageCacheManager::maxEntries());
}

ImageCacheDiskUsage::ImageCacheDiskUsage()
{
    // The task writes to this object, which is why its scope is a member and not a local.
    scope_.spawn(
        [this]() -> Task<void> {
            co_await scope_.enter();
            set(AsyncValue<qint64>::data(co_await TalliskImageCacheManager::diskUsageBytes()));
        },
        "image_cache.disk_usage");
}

// The notifier copies the store's mode when first read, so
// ChatDisplayModeStore::ensureInitialized() has to run earlier for the stored mode to show.
const Provider<ChatDisplayModeNotifier> chatDisplayModeProvider(QStringLiteral("chatDisplayModeProvider"),
                                                                [](StateContainer&) { return ChatDisplayModeNotifier(); });
const Provider<CloseBehaviorNotifier> closeBehaviorProvider(QStringLiteral("closeBehaviorProvider"),
                                                            [](StateContainer&) { return CloseBehaviorNotifier(); });
const Provider<ImageCacheMaxEntriesNotifier> imageCacheMaxEntriesProvider(
    QStringLiteral("imageCacheMaxEntriesProvider"), [](StateContainer&) { return ImageCacheMaxEntriesNotifier(); });
const Provider<ImageCacheDiskUsage> imageCacheDiskUsageProvider(QStringLiteral("imageCacheDiskUsageProvider"),
                                                                [](StateContainer&) { return ImageCacheDiskUsage(); });

Task<void> clearImageCache(StateContainer& container)
{
    // Invalidating before the files are gone could let a new measurement count them.
    co_await TalliskImageCacheManager::emptyCache();
    container.invalidate(imageCacheDiskUsageProvider);
}

} // namespace tallisk
