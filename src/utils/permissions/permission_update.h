#pragma once

// The permission rules and updates that the rule suggestions produce. Only the kinds the bash
// analysis needs so far; the permission engine adds the other destinations and update types.

#include "utils/json.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallisk {

// One rule: a tool name and, for Bash, either an exact command or a prefix followed by ":*".
struct PermissionRule {
    std::string toolName;
    std::optional<std::string> ruleContent;
    bool operator==(const PermissionRule&) const = default;
    Json toJson() const;
};

// The local settings layer of one project (wire destination "localSettings").
struct LocalSource {
    std::string projectId;
    bool operator==(const LocalSource&) const = default;
};

struct AddRulesUpdate {
    LocalSource destination;
    std::string behavior; // "allow", "deny" or "ask"
    std::vector<PermissionRule> rules;
    bool operator==(const AddRulesUpdate&) const = default;
    // {"type": "addRules", "rules": [...], "behavior": ..., "destination": "localSettings"}
    Json toJson() const;
};

using PermissionUpdate = std::variant<AddRulesUpdate>;

Json toJson(const PermissionUpdate& update);

} // namespace tallisk
