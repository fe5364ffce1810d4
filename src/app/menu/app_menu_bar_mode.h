#pragma once

#include "utils/async/task.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

namespace tallisk {

// Labels always shown, or only while revealed or while a menu is open.
enum class AppMenuBarMode { visible, autoHide };
QString toString(AppMenuBarMode mode); // "AppMenuBarMode.visible"

// The mode, kept under "window_menu_bar_mode" by its value name.
class AppMenuBarModeStore {
public:
    static constexpr const char* kKey = "window_menu_bar_mode";
    AppMenuBarModeStore() = delete;
    // A missing or unknown stored text keeps visible.
    static void ensureInitialized();
    static AppMenuBarMode mode();
    // Holds the mode first; the write's failure reaches the caller.
    static Task<void> update(AppMenuBarMode mode);
};

// Publishes only after the store wrote the mode.
class AppMenuBarModeNotifier : public Notifier<AppMenuBarMode> {
public:
    AppMenuBarModeNotifier() : Notifier<AppMenuBarMode>(AppMenuBarModeStore::mode()) {}
    Task<void> update(AppMenuBarMode mode);
    Task<void> toggle();
};

extern const Provider<AppMenuBarModeNotifier> appMenuBarModeProvider;

struct AppTitleBarSettings {
    bool showLayoutControls = true;
    bool operator==(const AppTitleBarSettings&) const = default;
};

// Kept under "title_bar_layout_controls".
class AppTitleBarSettingsStore {
public:
    static constexpr const char* kKey = "title_bar_layout_controls";
    AppTitleBarSettingsStore() = delete;
    static void ensureInitialized();
    static AppTitleBarSettings settings();
    static Task<void> update(AppTitleBarSettings settings);
};

class AppTitleBarSettingsNotifier : public Notifier<AppTitleBarSettings> {
public:
    AppTitleBarSettingsNotifier() : Notifier<AppTitleBarSettings>(AppTitleBarSettingsStore::settings()) {}
    Task<void> toggleLayoutControls();
};

extern const Provider<AppTitleBarSettingsNotifier> appTitleBarSettingsProvider;

} // namespace tallisk
