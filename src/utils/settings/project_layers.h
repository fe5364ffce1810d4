#pragma once

#include "utils/async/task.h"
#include "utils/hooks/hook_config.h"
#include "utils/json.h"
#include "utils/permissions/permission_rule.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class SettingsStore;

// A project's two stored layers, each none when the table has no row for it.
struct ProjectLocalLayers {
    std::optional<Json> project;
    std::optional<Json> local;
};

// The project layer, then the local one: never both at once.
Task<ProjectLocalLayers> loadProjectLocalLayers(std::shared_ptr<SettingsStore> store, QString userId, QString projectId);

// The rules of the managed settings' "permissions" object; empty when there is none.
PermissionRuleSet managedPermissionRules(const Json& managed);

// The project's own permission layer: the "permissions" objects of the project and local layers
// merged, the user document left out; the defaults when neither has one.
PermissionsSettings projectPermissionsFromLayers(const ProjectLocalLayers& layers);

// Every layer's hooks tagged with their source, per event in the order user, project, local,
// policy. The managed settings can switch all hooks off, or leave only their own.
HooksConfig hooksBySource(const UserSettings& user, const ProjectLocalLayers& layers, const Json& managed);
// The same, loading the project's layers when both ids are given; without managed settings the
// managed files are read.
Task<HooksConfig> loadHooksBySource(std::shared_ptr<SettingsStore> store, UserSettings user, QString userId, QString projectId,
                                    std::optional<Json> managed);

} // namespace tallisk
