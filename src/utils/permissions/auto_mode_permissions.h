#pragma once

// While auto mode is in effect, allow rules that hand out an interpreter, a shell or subagents
// wholesale would let calls run without the classifier seeing them; they are taken out of the
// user, project and session layers.

#include "utils/permissions/permission_context.h"

#include <optional>
#include <string>
#include <vector>

namespace tallisk {

struct DangerousPermissionInfo {
    PermissionRule rule;
    std::string layer;
    bool operator==(const DangerousPermissionInfo&) const = default;
};

bool isDangerousBashPermission(const std::string& toolName, const std::optional<std::string>& content);
bool isDangerousPowerShellPermission(const std::string& toolName, const std::optional<std::string>& content);
bool isDangerousTaskPermission(const std::string& toolName);
std::vector<DangerousPermissionInfo> findDangerousClassifierPermissions(const PermissionRules& rules);
QvPermissionContext removeDangerousPermissions(const QvPermissionContext& context,
                                               const std::vector<DangerousPermissionInfo>& found);
QvPermissionContext stripDangerousPermissionsForAutoMode(const QvPermissionContext& context);

} // namespace tallisk
