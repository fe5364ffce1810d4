#pragma once

#include <functional>

#include "app/state/model_providers.h"
#include "utils/json.h"
#include "utils/hooks/hook_config.h"
#include "utils/permissions/permission_rule.h"
#include "utils/settings/trusted_auto_permission_settings.h"
#include "utils/settings/user_settings.h"
#include "utils/state/notifier.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"
#include "utils/state/async_value.h"

#include <memory>
#include <optional>

class QTimer;

namespace tallisk {

class BackendClient;

class PermissionUpdateApplier;
class SettingsStore;
class UserSettingsController;

// The signed-in account's settings controller: rebuilt with the user and the backend client,
// following sign-in events and the realtime changes of the user's profile row.
extern const Provider<std::shared_ptr<UserSettingsController>> userSettingsControllerProvider;
// Tells the user that settings keys changed here gave way to another device's later change, in
// whichever of the application's windows is there (none has the focus after a reconnect).
void showSettingsSetAside(const QStringList& keys);
// The same for the profile row's columns ("display_name", "avatar_url").
void showProfileSetAside(const QStringList& columns);
// Now in the backend's clock as far as the client knows it (ms since the epoch), for dating
// changes as another device's are dated.
std::function<qint64()> backendNowMs(BackendClient* client);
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

// The rules of the managed settings' permissions.
extern const Provider<Selection<PermissionRuleSet>> managedPermissionsProvider;

// A project's own permission layer: its project and local layers, the user document left out.
extern const ProviderFamily<AsyncNotifier<PermissionsSettings>, QString> projectPermissionsProvider;
// The project's local layer as stored; none without one.
extern const ProviderFamily<AsyncNotifier<std::optional<Json>>, QString> trustedAutoLocalSettingsProvider;
extern const ProviderFamily<AsyncNotifier<TrustedAutoPermissionSettings>, QString> trustedAutoPermissionSettingsProvider;
// The hooks of every layer of a project, tagged with their source; empty while signed out.
extern const ProviderFamily<AsyncNotifier<HooksConfig>, QString> projectHooksProvider;

// The effective enabled-plugins map of a project (plugin id -> boolean); tells its readers only
// when the map's content changes.
class EnabledPluginsNotifier : public AsyncNotifier<Json> {
public:
    // Follows the project's effective settings without being rebuilt with them.
    EnabledPluginsNotifier(StateContainer* container, Provider<AsyncNotifier<UserSettings>> effective);

private:
    void refresh();

    StateContainer* container_;
    Provider<AsyncNotifier<UserSettings>> effective_;
};
extern const ProviderFamily<EnabledPluginsNotifier, QString> effectiveEnabledPluginsProvider;

// Read at once, never waiting: the defaults while the document or the local layer is not there.
TrustedAutoPermissionSettings readTrustedAutoPermissionSettings(StateContainer& container, const QString& projectId);

// Whether bypassPermissions is switched off by the user document, the project's permissions
// (when given) or the managed settings; read at once.
bool readBypassPermissionsModeDisabled(StateContainer& container, const std::optional<PermissionsSettings>& project = std::nullopt);
// The same with the project's permission layer as it is now.
bool readBypassPermissionsModeDisabled(StateContainer& container, const QString& projectId);

} // namespace tallisk
