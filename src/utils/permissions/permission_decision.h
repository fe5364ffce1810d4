#pragma once

// The answer of a permission check. Only the kinds the tool contract needs so far; the
// permission engine fills in the rest.

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>
#include <variant>

namespace tallisk {

struct PermissionDecisionReason {
    QString type; // "hook" for hook decisions
    std::optional<QString> hookName;
    std::optional<QString> reason;
    bool operator==(const PermissionDecisionReason&) const = default;
};

struct PermissionAllow {
    std::optional<PermissionDecisionReason> reason;
    std::optional<Json> updatedInput;
    bool operator==(const PermissionAllow&) const = default;
};

// The tool has no opinion; the engine decides.
struct PermissionPassthrough {
    QString message;
    std::optional<Json> updatedInput;
    bool operator==(const PermissionPassthrough&) const = default;
};

struct PermissionAskConfirm {
    QString title;
    QString message;
    std::optional<QString> confirmLabel;
    std::optional<QString> cancelLabel;
    std::optional<QString> description;
    std::optional<PermissionDecisionReason> reason;
    std::optional<Json> updatedInput;
    bool operator==(const PermissionAskConfirm&) const = default;
};

struct PermissionDeny {
    QString message;
    std::optional<PermissionDecisionReason> reason;
    std::optional<QString> suggestion;
    std::optional<Json> updatedInput;
    bool operator==(const PermissionDeny&) const = default;
};

using PermissionDecision = std::variant<PermissionAllow, PermissionPassthrough, PermissionAskConfirm, PermissionDeny>;

} // namespace tallisk
