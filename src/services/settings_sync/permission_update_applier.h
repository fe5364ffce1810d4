#pragma once

#include "utils/async/task.h"
#include "utils/permissions/permission_update.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tallisk {

class SettingsStore;
class UserSettingsController;

// What a running conversation offers the applier.
struct SessionPermissionTarget {
    std::function<void(const AddRulesUpdate&)> addRules; // skips rules the session already has
    std::function<void(PermissionMode)> changeMode;      // may throw when the mode is refused
    std::function<void(const QStringList&)> addDirectories;
    std::function<void()> notifyChanged;
};

// Writes permission updates where they belong: the user document, a project's own or personal
// layer, or the running conversation.
class PermissionUpdateApplier {
public:
    struct Services {
        std::function<UserSettingsController*()> controller;
        std::function<std::shared_ptr<SettingsStore>()> store;
        std::function<QString()> userId;
        std::function<std::optional<SessionPermissionTarget>(const QString& sessionId)> session;
        // After a project layer was written: its derived values are stale.
        std::function<void(const QString& projectId, SettingSource layer)> layerWritten;
        // The managed settings, the user's or the project's switch turn bypassPermissions off.
        std::function<bool(const QString& projectId)> bypassDisabled;
    };

    explicit PermissionUpdateApplier(Services services) : services_(std::move(services)) {}

    Task<void> apply(PermissionUpdate update, QString sessionId = {});
    Task<void> applyAll(std::vector<PermissionUpdate> updates);
    // An edited rule: the removal and the addition land in one write of their layer, so the
    // old rule never goes without the new one. Both must name the same user or project layer.
    Task<void> replaceRules(RemoveRulesUpdate remove, AddRulesUpdate add);
    Task<void> applyRuntime(PermissionUpdate update, QString sessionId);

private:
    Task<void> addRules(AddRulesUpdate update, QString sessionId);
    Task<void> removeRules(RemoveRulesUpdate update);
    Task<void> setMode(SetModeUpdate update, QString sessionId);
    Task<void> setAutoModeRules(SetAutoModeRulesUpdate update);
    Task<void> mutateUserRules(std::function<PermissionRuleSet(const PermissionRuleSet&)> change);
    Task<void> mutateProjectLayerRules(QString projectId, SettingSource layer,
                                       std::function<PermissionRuleSet(const PermissionRuleSet&)> change);

    Services services_;
};

// The rules of a layer's "permissions" member; throws when a list is present but not a list.
PermissionRuleSet permissionRuleSetOfLayer(const Json& permissions);
// The given rules whose normalised identity is not yet in the behavior's list, in order.
std::vector<PermissionRule> dedupRules(const PermissionRuleSet& set, const std::string& behavior,
                                       const std::vector<PermissionRule>& rules);
PermissionRuleSet withRulesAdded(const PermissionRuleSet& set, const std::string& behavior,
                                 const std::vector<PermissionRule>& rules);
PermissionRuleSet withRulesRemoved(const PermissionRuleSet& set, const std::string& behavior,
                                   const std::vector<PermissionRule>& rules);

} // namespace tallisk
