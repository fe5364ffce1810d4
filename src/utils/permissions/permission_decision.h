#pragma once

// The answer of a permission check, as a tool or the permission engine gives it.

#include "types/permission_mode.h"
#include "utils/json.h"
#include "utils/permissions/permission_update.h"
#include "utils/shown_text.h"

#include <QtCore/QString>

#include <optional>
#include <variant>

namespace tallisk {

struct PermissionDecisionReason {
    QString type; // "rule", "mode", "safetyCheck", "hook", "asyncAgent" or "other"
    std::optional<QString> hookName;
    std::optional<QString> reason;
    std::optional<PermissionRule> rule;
    std::optional<PermissionMode> mode;
    std::optional<QString> behavior;  // of the matching rule
    std::optional<QString> source;    // layer name of the matching rule
    std::optional<QString> hookEvent; // "PreToolUse" or "PermissionRequest"
    std::optional<bool> classifierApprovable;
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

// One way out of plan mode that the approval card offers as a button.
struct PlanExitApproval {
    QString label;
    PermissionMode mode = PermissionMode::acceptEdits;
    bool operator==(const PlanExitApproval&) const = default;
};

// A phrase the user types on the card to confirm: the answer puts what was typed into the call's
// `argument`, and only one of `accepted` lets the card be confirmed.
struct TypedConfirmation {
    QString argument;
    QString phrase; // as the card asks for it, in the interface language
    QStringList accepted;
    bool operator==(const TypedConfirmation&) const = default;
};

struct PermissionAskConfirm {
    QString title;
    QString message;
    // message as the card draws it, when it has a catalog template; message stays English.
    std::optional<ShownText> shownMessage;
    std::optional<QString> confirmLabel;
    std::optional<QString> cancelLabel;
    std::optional<QString> description;
    std::optional<PermissionDecisionReason> reason;
    std::optional<Json> updatedInput;
    // Absent and empty differ: absent means nobody offered any.
    std::optional<std::vector<PermissionUpdate>> suggestions;
    std::optional<QString> blockedPath;
    bool destructive = false;
    std::optional<QString> planFilePath;
    // Buttons besides confirm and cancel; empty for everything but the plan approval.
    std::vector<PlanExitApproval> extraChoices;
    std::optional<TypedConfirmation> typed;
    bool operator==(const PermissionAskConfirm&) const = default;
};

// The user answers questions instead of confirming.
struct PermissionAskChoice {
    std::vector<Json> questions;
    std::optional<PermissionDecisionReason> reason;
    std::optional<Json> updatedInput;
    std::optional<std::vector<PermissionUpdate>> suggestions;
    std::optional<QString> blockedPath;
    bool operator==(const PermissionAskChoice&) const = default;
};

struct PermissionDeny {
    QString message;
    std::optional<PermissionDecisionReason> reason;
    std::optional<QString> suggestion;
    std::optional<Json> updatedInput;
    bool operator==(const PermissionDeny&) const = default;
};

using PermissionDecision =
    std::variant<PermissionAllow, PermissionPassthrough, PermissionAskConfirm, PermissionAskChoice, PermissionDeny>;

} // namespace tallisk
