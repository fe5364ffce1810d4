#pragma once

#include "keybindings/context_keys.h"
#include "keybindings/user_keybindings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class StateContainer;

// The facts the account's other state supplies; the scoped keys and the menu bar mode are
// merged in by the notifier itself.
struct AppContextKeyInputs {
    bool isSignedIn = false;
    bool hasActiveSession = false;
    bool codingPanelOpen = false;
    bool explorerHidden = false;
    bool chatHidden = false;
    bool breadcrumbsEnabled = false;
    bool isUpdateBusy = false;
    std::optional<QString> availableUpdateVersion;
    bool operator==(const AppContextKeyInputs&) const = default;
};

// The current AppContextKeys, recomputed whenever an input, a scoped key or the menu bar
// mode changes.
class AppContextKeysNotifier : public Notifier<AppContextKeys> {
public:
    explicit AppContextKeysNotifier(StateContainer& container);
    void setInputs(const AppContextKeyInputs& inputs);
    const AppContextKeyInputs& inputs() const { return current; }

private:
    void recompute();
    StateContainer& container;
    AppContextKeyInputs current;
};

extern const Provider<AppScopedContextKeysNotifier> appScopedContextKeysProvider;
extern const Provider<AppContextKeysNotifier> appContextKeysProvider;

// The user keybindings as "keybindings.json" holds them, reloaded when the file changes.
class AppUserKeybindingsNotifier : public Notifier<AppUserKeybindingsState> {
public:
    // Without a path (the app-data root is not settled yet) it stays empty until watchFile.
    explicit AppUserKeybindingsNotifier(const std::optional<QString>& path = std::nullopt);
    ~AppUserKeybindingsNotifier() override;
    // Loads the file at path and reloads it 300 ms after each change.
    void watchFile(const QString& path);

private:
    std::unique_ptr<AppUserKeybindingsStore> store;
    std::unique_ptr<AppUserKeybindingsWatcher> watcher;
};

extern const Provider<AppUserKeybindingsNotifier> appUserKeybindingsProvider;

} // namespace tallisk
