#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <optional>

namespace tallisk {

struct PermissionAskConfirm;

// What the user confirmed for one browser tool call: the element on that page state, the
// wording shown, and the call's identity. Made during the permission check, used at most once.
struct BrowserPermissionTarget {
    QString pageId;
    // The navigation generation, ":" and the runtime's fingerprint of the target.
    QString fingerprint;
    QString label;
    QString host;
    bool sensitive = false;
    std::optional<QString> toolUseId;
    std::optional<QString> agentId;
    QString permissionScope;
    QString input;
};

// Whether a text names an action that cannot be undone: paying, ordering, deleting an account.
bool browserSensitiveName(const QString& text);
// Whether a typing input submits: "submit" true, or a key (or chord) ending in Enter.
bool browserIsSubmitting(const Json& input);
// Whether the action of a tool call can be sensitive at all.
bool browserIsApprovalCandidate(const QString& toolName, const Json& input);
// The host a confirmation names: empty for about:blank and files, "local page" when unparsable.
QString browserApprovalHost(const QString& url);
// The one-time, destructive confirmation of a sensitive target: its label, " — " and its host.
PermissionAskConfirm browserSensitiveQuestion(const BrowserPermissionTarget& target);
// The JSON text of everything in an input that decides what the page is asked to do.
QString browserPermissionInput(const QString& toolName, const Json& input);

} // namespace tallisk
