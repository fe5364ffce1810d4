#pragma once

#include "app/components/app_dialogs.h"
#include "services/dodedov_chat/chat_display_mode.h"
#include "utils/async/task.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

class StateContainer;

QString chatDisplayModeName(ChatDisplayMode mode); // "quiet", "normal", "verbose"

// How much of a conversation the chat shows, kept under "chat_display_mode" by its name.
class ChatDisplayModeStore {
public:
    static constexpr const char* kKey = "chat_display_mode";
    ChatDisplayModeStore() = delete;
    // A stored text that names no mode exactly leaves normal.
    static void ensureInitialized();
    static ChatDisplayMode mode();
    // Current at once; the write's failure reaches the caller.
    static Task<void> update(ChatDisplayMode mode);
};

// Whether the top bar shows the usage credits, under "show_top_bar_credits".
class ShowTopBarCreditsStore {
public:
    static constexpr const char* kKey = "show_top_bar_credits";
    ShowTopBarCreditsStore() = delete;
    static void ensureInitialized();
    static bool enabled();
    static Task<void> update(bool enabled);
};

// The state holders below change only after their store wrote the value.
class ChatDisplayModeNotifier : public Notifier<ChatDisplayMode> {
public:
    ChatDisplayModeNotifier() : Notifier<ChatDisplayMode>(ChatDisplayModeStore::mode()) {}
    Task<void> update(ChatDisplayMode mode);
};

class CloseBehaviorNotifier : public Notifier<CloseBehavior> {
public:
    CloseBehaviorNotifier();
    Task<void> update(CloseBehavior behavior);
};

// The photo cache's entry limit, clamped to 100 to 10,000 by the cache manager.
class ImageCacheMaxEntriesNotifier : public Notifier<int> {
public:
    ImageCacheMaxEntriesNotifier();
    Task<void> update(int value);
};

// The bytes the photo cache uses on disk, measured when built.
class ImageCacheDiskUsage : public AsyncNotifier<qint64> {
public:
    ImageCacheDiskUsage();

private:
    TaskScope scope_;
};

extern const Provider<ChatDisplayModeNotifier> chatDisplayModeProvider;
extern const Provider<CloseBehaviorNotifier> closeBehaviorProvider;
extern const Provider<ImageCacheMaxEntriesNotifier> imageCacheMaxEntriesProvider;
extern const Provider<ImageCacheDiskUsage> imageCacheDiskUsageProvider;

// Empties the photo cache, then measures it again.
Task<void> clearImageCache(StateContainer& container);

} // namespace tallisk
