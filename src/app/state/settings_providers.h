#pragma once

#include "app/state/model_providers.h"
#include "utils/json.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"
#include "utils/state/async_value.h"

#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class PermissionUpdateApplier;
class SettingsStore;
class UserSettingsController;

// The signed-in account's settings controller: rebuilt with the user and the backend client,
// following sign-in events and the realtime changes of the user's profile row.
extern const Provider<std::shared_ptr<UserSettingsController>> userSettingsControllerProvider;
// The controller's document; none while it loads or nobody is signed in.
extern const Provider<Selection<std::optional<UserSettings>>> userSettingsProvider;
extern const Provider<std::shared_ptr<SettingsStore>> settingsStoreProvider;
extern const Provider<std::shared_ptr<PermissionUpdateApplier>> permissionUpdateApplierProvider;

// The managed settings (an empty object when there are none), read again every 10 s and
// changed only when their text changed.
class ManagedSettingsNotifier : public Notifier<Json> {
public:
    static constexpr int kRereadMs = 10000;
    explicit ManagedSettingsNotifier(int rereadMs = kRereadMs);

private:
    QString text_;
    QTimer* timer_;
};
extern const Provider<ManagedSettingsNotifier> managedSettingsProvider;

// The user, project, local and managed layers of a project merged into one document. Recomputed
// when the user's document, the managed settings or the project's settings rows change; the
// default document while nobody is signed in.
extern const ProviderFamily<AsyncNotifier<UserSettings>, QString> effectiveSettingsProvider;

// Whether bypassPermissions is switched off by the user document, the project's permissions
// (when given) or the managed settings; read at once.
bool readBypassPermissionsModeDisabled(StateContainer& container, const std::optional<PermissionsSettings>& project = std::nullopt);

} // namespace tallisk
