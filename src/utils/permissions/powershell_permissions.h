#pragma once

// Whether one PowerShell command of the agent may run without asking, must be confirmed, or is
// refused: the PowerShell rules, PowerShell's own parse, the security checks, provider and UNC
// arguments, git safety, path constraints, the read-only analysis and acceptEdits mode.

#include "utils/async/task.h"
#include "utils/permissions/permission_context.h"
#include "utils/powershell/powershell_parser.h"

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

enum class PsBehavior { allow, ask, deny, passthrough };

struct PsDecision {
    PsBehavior behavior = PsBehavior::passthrough;
    QString detail;
    std::optional<QString> userMessage;
    std::optional<PermissionDecisionReason> decisionReason;
    std::optional<ShownText> shownMessage; // userMessage as the user's screen draws it
    static PsDecision passthrough();
};

struct PsMatchedRule {
    PermissionRule rule;
    std::string layer;
};

struct PsMatchingRules {
    std::vector<PsMatchedRule> deny;
    std::vector<PsMatchedRule> ask;
    std::vector<PsMatchedRule> allow;
};

enum class PsMatchMode { exact, prefix };

// The PowerShell rules of the context that match the command, each list in layer order.
PsMatchingRules psMatchingRulesForInput(const QString& command, const QvPermissionContext& context, PsMatchMode mode);
PsDecision powershellToolCheckExactMatchPermission(const QString& command, const QvPermissionContext& context);
PsDecision powershellToolCheckPermission(const QString& command, const QvPermissionContext& context);

// Waits only for the parse; no outcome leaves the decision to the engine's later steps.
Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, QvPermissionContext context);
Task<std::optional<PermissionOutcome>> powershellToolHasPermission(QString command, QvPermissionContext context,
                                                                   PowerShellParser& parser);
// The decision over a command already parsed.
std::optional<PermissionOutcome> powershellDecisionForParsed(const QString& command, const ParsedPowerShellCommand& parsed,
                                                             const QvPermissionContext& context);

} // namespace tallisk
