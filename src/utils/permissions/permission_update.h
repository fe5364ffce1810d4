#pragma once

// Rule sources and permission updates: what an always-allow answer or a mode switch asks the
// settings applier to change, and the JSON form hooks receive as "permission_suggestions".

#include "types/permission_mode.h"
#include "utils/json.h"
#include "utils/permissions/permission_rule.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallisk {

// The user's settings (wire destination "userSettings").
struct UserSource {
    bool operator==(const UserSource&) const = default;
};
// A project's shared settings ("projectSettings").
struct ProjectSource {
    std::string projectId;
    bool operator==(const ProjectSource&) const = default;
};
// The local settings layer of one project ("localSettings").
struct LocalSource {
    std::string projectId;
    bool operator==(const LocalSource&) const = default;
};
// The current conversation ("session"); never written to a file.
struct SessionSource {
    bool operator==(const SessionSource&) const = default;
};
using PermissionRuleSource = std::variant<UserSource, ProjectSource, LocalSource, SessionSource>;

std::string permissionRuleSourceWireName(const PermissionRuleSource& source);

struct AddRulesUpdate {
    PermissionRuleSource destination;
    std::string behavior; // "allow", "deny" or "ask"
    std::vector<PermissionRule> rules;
    bool operator==(const AddRulesUpdate&) const = default;
    // {"type": "addRules", "rules": [...], "behavior": ..., "destination": ...}
    Json toJson() const;
};

struct RemoveRulesUpdate {
    PermissionRuleSource destination;
    std::string behavior;
    std::vector<PermissionRule> rules;
    bool operator==(const RemoveRulesUpdate&) const = default;
    Json toJson() const;
};

struct SetModeUpdate {
    PermissionRuleSource destination;
    PermissionMode mode = PermissionMode::defaultMode;
    bool operator==(const SetModeUpdate&) const = default;
    Json toJson() const;
};

// Made only by the auto-mode rules card and handed straight to the applier: it has no wire form.
struct SetAutoModeRulesUpdate {
    std::vector<std::string> settings;
    // The classifier's texts that replace the user's whole auto-mode rules.
    std::vector<std::string> allow;
    std::vector<std::string> softDeny;
    std::vector<std::string> environment;
    bool operator==(const SetAutoModeRulesUpdate&) const = default;
    [[noreturn]] Json toJson() const;
};

struct AddSessionDirectoriesUpdate {
    std::vector<std::string> paths;
    bool operator==(const AddSessionDirectoriesUpdate&) const = default;
    Json toJson() const;
};

using PermissionUpdate =
    std::variant<AddRulesUpdate, RemoveRulesUpdate, SetModeUpdate, SetAutoModeRulesUpdate, AddSessionDirectoriesUpdate>;

// Throws UnsupportedPermissionUpdate for a SetAutoModeRulesUpdate.
Json toJson(const PermissionUpdate& update);
inline Json permissionUpdateToJson(const PermissionUpdate& update) { return toJson(update); }
inline Json permissionRuleToJson(const PermissionRule& rule) { return rule.toJson(); }

class UnsupportedPermissionUpdate : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

} // namespace tallisk
