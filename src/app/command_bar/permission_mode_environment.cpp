/*
 * Feeds the permission mode actions from the state container and writes their changes back.
 * Loading resolves a conversation's project, remembers it, waits for the project's permission
 * layers and then takes the same snapshot that currentSettings gives without waiting. The
 * remembered project also decides which layers bindPermissionSubscriptions holds, so a stored
 * conversation should be loaded before it is read or bound. Opting in to Auto mode goes to the
 * user settings, while applying a mode goes through the update applier for one conversation.
 */
#include "app/command_bar/permission_mode_environment.h"

#include "app/state/permission_context_providers.h"
#include "app/state/settings_providers.h"
#include "feature_flags.h"
#include "services/settings_sync/permission_update_applier.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

namespace tallisk {

// The container is not owned and must outlive this object. activeProject has to be callable, as
// projectOf calls it without a check.
StatePermissionModeEnvironment::StatePermissionModeEnvironment(StateContainer& container, std::function<QString()> activeProject)
    : container_(&container), activeProject_(std::move(activeProject))
{
}

QString StatePermissionModeEnvironment::projectOf(const QString& conversationId) const
{
    if (conversationId.isEmpty())
        return activeProject_();
    // Only loadSettings fills this map; a const lookup cannot wait for the resolution itself.
    const auto known = projects_.find(conversationId);
    // Not resolved yet: the project a conversation without one belongs to.
    return known != projects_.end() ? known->second : QStringLiteral("default-sandbox");
}

StatePermissionModeEnvironment::~StatePermissionModeEnvironment() = default;

bool StatePermissionModeEnvironment::isDesktop() const
{
    return true;
}

bool StatePermissionModeEnvironment::flagOn(const QString& key) const
{
    return isFeatureEnabled(key);
}

// Layers the settings: the user's default mode first, then the project's if it names one. A
// project mode of "default" counts as no choice, so the user's mode stays.
PermissionModeSettings StatePermissionModeEnvironment::currentSettings(const QString& conversationId) const
{
    const QString projectId = projectOf(conversationId);
    PermissionModeSettings settings;
    const std::optional<UserSettings>& user = container_->read(userSettingsProvider).value();
    if (user)
        settings.defaultMode = user->permissions.defaultMode;
    const AsyncValue<PermissionsSettings>& project = container_->read(projectPermissionsProvider(projectId)).value();
    // The kind is tested first because value is only dereferenced when data has arrived; a loading
    // or failed layer is passed over.
    if (project.kind == AsyncValue<PermissionsSettings>::Kind::data && project.value->defaultMode != u"default")
        settings.defaultMode = project.value->defaultMode;
    settings.bypassDisabled = readBypassPermissionsModeDisabled(*container_, projectId);
    settings.trusted = readTrustedAutoPermissionSettings(*container_, projectId);
    return settings;
}

// The id is taken by value because the coroutine still needs it after its waits, when a caller's
// reference may be gone.
Task<PermissionModeSettings> StatePermissionModeEnvironment::loadSettings(QString conversationId)
{
    if (!conversationId.isEmpty()) {
        // The conversation's own project, not whichever is active now.
        const ResolvedProject project = co_await resolveConversationProject(*container_, conversationId);
        // Stored before projectOf is called below, which would otherwise answer with the fallback
        // project.
        projects_[conversationId] = project.id();
    }
    const QString projectId = projectOf(conversationId);
    // A layer that never answers (signed out, offline) leaves its defaults in place.
    try {
        (void)co_await firstAsyncData(*container_, projectPermissionsProvider(projectId));
    } catch (const Error&) {
    }
    // A try of its own, so that a failure of the first layer does not skip the wait for this one.
    try {
        (void)co_await firstAsyncData(*container_, trustedAutoLocalSettingsProvider(projectId));
    } catch (const Error&) {
    }
    co_return currentSettings(conversationId);
}

Task<void> StatePermissionModeEnvironment::optInToAutoMode()
{
    std::shared_ptr<UserSettingsController> controller = container_->read(userSettingsControllerProvider);
    if (!controller)
        throw Error(ErrorKind::generic, QStringLiteral("Sign in to enable Auto mode."));
    (void)controller->update([](const UserSettings& current) -> std::optional<UserSettings> {
        // An opt-in already present gives no new document, so repeating the call changes nothing.
        if (current.permissions.autoModeOptIn)
            return std::nullopt;
        UserSettings next = current;
        next.permissions.autoModeOptIn = true;
        return next;
    });
    // Waits for the flush, so the caller goes on only after it has finished, and an error from it
    // reaches the caller.
    co_await controller->flush();
}

Task<void> StatePermissionModeEnvironment::applyMode(QString conversationId, PermissionMode mode)
{
    // The local shared pointer keeps the applier alive while the call below is suspended.
    std::shared_ptr<PermissionUpdateApplier> applier = container_->read(permissionUpdateApplierProvider);
    SetModeUpdate update{SessionSource{}, mode};
    co_await applier->applyRuntime(PermissionUpdate(update), conversationId);
}

void StatePermissionModeEnvironment::bindPermissionSubscriptions(const QString& conversationId)
{
    const QString projectId = projectOf(conversationId);
    std::vector<StateSubscription>& held = held_[conversationId];
    // Binding again replaces the conversation's subscriptions instead of adding to them, which
    // matters when its project has been resolved since. The callbacks are empty because only the
    // subscriptions' lifetime counts.
    held.clear();
    held.push_back(container_->watch(projectPermissionsProvider(projectId), [] {}).subscription);
    held.push_back(container_->watch(trustedAutoLocalSettingsProvider(projectId), [] {}).subscription);
}

} // namespace tallisk
