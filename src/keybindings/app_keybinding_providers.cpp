/*
 * Holds the state that keybinding decisions read. One notifier folds the supplied inputs, the
 * scoped keys and the menu bar mode into a single AppContextKeys value and rebuilds it whole on
 * each change signal; the other publishes what a keybindings store has loaded and keeps a watcher
 * on that store.
 */
#include "keybindings/app_keybinding_providers.h"

#include "app/menu/app_menu_bar_mode.h"
#include "utils/state/state_container.h"

namespace tallisk {

AppContextKeysNotifier::AppContextKeysNotifier(StateContainer& c) : container(c)
{
    // Both sources are built before this notifier and disposed after it.
    QObject::connect(&container.read(appScopedContextKeysProvider), &AppScopedContextKeysNotifier::changed, this,
                     [this] { recompute(); });
    QObject::connect(&container.read(appMenuBarModeProvider), &NotifierBase::changed, this, [this] { recompute(); });
    // The signals report only later changes, so the first value has to be computed here.
    recompute();
}

void AppContextKeysNotifier::setInputs(const AppContextKeyInputs& inputs)
{
    if (inputs == current)
        return;
    current = inputs;
    recompute();
}

void AppContextKeysNotifier::recompute()
{
    AppContextKeys keys;
    keys.isSignedIn = current.isSignedIn;
    keys.hasActiveSession = current.hasActiveSession;
    keys.codingWorkspaceOpen = current.codingPanelOpen;
    // With the panel closed, the explorer is not visible and the chat is, whatever the two hidden
    // flags say; with it open, each flag decides for its own part.
    keys.explorerVisible = current.codingPanelOpen && !current.explorerHidden;
    keys.chatVisible = !current.codingPanelOpen || !current.chatHidden;
    keys.breadcrumbsEnabled = current.breadcrumbsEnabled;
    keys.menuBarVisible = container.read(appMenuBarModeProvider).value() == AppMenuBarMode::visible;
    keys.isUpdateBusy = current.isUpdateBusy;
    keys.availableUpdateVersion = current.availableUpdateVersion;
    keys.scoped = container.read(appScopedContextKeysProvider).value();
    set(std::move(keys));
}

const Provider<AppScopedContextKeysNotifier> appScopedContextKeysProvider(
    QStringLiteral("appScopedContextKeysProvider"), [](StateContainer&) { return AppScopedContextKeysNotifier(); });

const Provider<AppContextKeysNotifier> appContextKeysProvider(
    QStringLiteral("appContextKeysProvider"),
    [](StateContainer& container) { return AppContextKeysNotifier(container); });

AppUserKeybindingsNotifier::AppUserKeybindingsNotifier(const std::optional<QString>& path)
{
    if (path)
        watchFile(*path);
}

// Members are destroyed in reverse order of declaration, so the watcher goes before the store it
// was built on.
AppUserKeybindingsNotifier::~AppUserKeybindingsNotifier() = default;

void AppUserKeybindingsNotifier::watchFile(const QString& path)
{
    // The old watcher must go before the next line destroys the store it was built on.
    watcher.reset();
    store = std::make_unique<AppUserKeybindingsStore>(path);
    store->onChanged = [this](const AppUserKeybindingsState& state) { set(state); };
    store->ensureLoaded();
    set(store->state());
    // Created only after the first load, so the loaded state is already published when watching
    // starts.
    watcher = std::make_unique<AppUserKeybindingsWatcher>(*store);
    watcher->start();
}

const Provider<AppUserKeybindingsNotifier> appUserKeybindingsProvider(
    QStringLiteral("appUserKeybindingsProvider"),
    [](StateContainer&) { return AppUserKeybindingsNotifier(appUserKeybindingsPath()); });

} // namespace tallisk
