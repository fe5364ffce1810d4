#pragma once

// The first look at a Bash command: either it reduces to simple commands the rest of the engine
// can analyse (the gate passes), or only exact-command rules and the deny and ask rules of every
// command the line may run still count, and anything else is a question to the user.

#include "utils/permissions/permission_rule.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tallisk {

struct BashAstGatePassed {
    bool operator==(const BashAstGatePassed&) const = default;
};

struct BashAstGateTerminal {
    std::string behavior; // "allow", "deny" or "ask"
    std::string message;
    std::optional<std::string> layer;
    std::optional<PermissionRule> rule; // only for exact-command verdicts
    // An ask that no mode, allow rule or classifier settles.
    bool bypassImmune = false;
    // The ask of a line the walk could not analyse: the path checks still come first.
    bool unanalysed = false;
    bool operator==(const BashAstGateTerminal&) const = default;
};

using BashAstGateResult = std::variant<BashAstGatePassed, BashAstGateTerminal>;

BashAstGateResult checkBashAstGate(const std::string& command, const PermissionRules& rules);

} // namespace tallisk
