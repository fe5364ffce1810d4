/*
 * Keeps the menu bar mode and the title bar's layout controls switch in process-wide values backed
 * by the app preferences. Each ensureInitialized() copies the stored choice into the held value
 * and must run before the first read that should see it; earlier reads get the defaults. Changes
 * made through the notifiers go to the store first and then to the notifier's own value.
 */
#include "app/menu/app_menu_bar_mode.h"

#include "platform/app_preferences.h"
#include "platform/preference_store.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {
AppMenuBarMode& heldMode()
{
    static AppMenuBarMode mode = AppMenuBarMode::visible;
    return mode;
}

AppTitleBarSettings& heldSettings()
{
    static AppTitleBarSettings settings;
    return settings;
}

QString valueName(AppMenuBarMode mode)
{
    return mode == AppMenuBarMode::visible ? QStringLiteral("visible") : QStringLiteral("autoHide");
}
} // namespace

QString toString(AppMenuBarMode mode)
{
    // The prefixed form, such as "AppMenuBarMode.autoHide", is not what is stored: the preference
    // holds the bare "autoHide".
    return QStringLiteral("AppMenuBarMode.") + valueName(mode);
}

void AppMenuBarModeStore::ensureInitialized()
{
    const std::optional<QString> stored = appPreferences().getString(QString::fromLatin1(kKey));
    // Only an exact "autoHide" hides the bar; a missing or unknown value gives visible.
    heldMode() = stored == valueName(AppMenuBarMode::autoHide) ? AppMenuBarMode::autoHide : AppMenuBarMode::visible;
}

AppMenuBarMode AppMenuBarModeStore::mode()
{
    return heldMode();
}

Task<void> AppMenuBarModeStore::update(AppMenuBarMode mode)
{
    heldMode() = mode;
    appPreferences().setString(QString::fromLatin1(kKey), valueName(mode));
    co_return;
}

Task<void> AppMenuBarModeNotifier::update(AppMenuBarMode mode)
{
    // The store changes first, so a listener woken by the notifier already reads the new mode
    // there.
    co_await AppMenuBarModeStore::update(mode);
    set(mode);
}

Task<void> AppMenuBarModeNotifier::toggle()
{
    co_await update(value() == AppMenuBarMode::visible ? AppMenuBarMode::autoHide : AppMenuBarMode::visible);
}

const Provider<AppMenuBarModeNotifier> appMenuBarModeProvider(
    QStringLiteral("appMenuBarModeProvider"), [](StateContainer&) { return AppMenuBarModeNotifier(); });

void AppTitleBarSettingsStore::ensureInitialized()
{
    // Without a stored value the held settings keep their defaults.
    if (const auto stored = appPreferences().getBool(QString::fromLatin1(kKey)))
        heldSettings() = {*stored};
}

AppTitleBarSettings AppTitleBarSettingsStore::settings()
{
    return heldSettings();
}

Task<void> AppTitleBarSettingsStore::update(AppTitleBarSettings settings)
{
    heldSettings() = settings;
    appPreferences().setBool(QString::fromLatin1(kKey), settings.showLayoutControls);
    co_return;
}

Task<void> AppTitleBarSettingsNotifier::toggleLayoutControls()
{
    const AppTitleBarSettings next{!value().showLayoutControls};
    co_await AppTitleBarSettingsStore::update(next);
    set(next);
}

const Provider<AppTitleBarSettingsNotifier> appTitleBarSettingsProvider(
    QStringLiteral("appTitleBarSettingsProvider"), [](StateContainer&) { return AppTitleBarSettingsNotifier(); });

} // namespace tallisk
