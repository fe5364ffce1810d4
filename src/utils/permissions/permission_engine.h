#pragma once

// Whether one tool call of the agent may run, must be confirmed, or is refused: rules of the six
// layers, the tool's own checks, path safety, the Bash analyses, the mode, and in auto mode the
// classifier. Stateless; callers create one per decision.

#include "tool_registry.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/permissions/permission_context.h"
#include "utils/permissions/permission_internal_places.h"

#include <QtCore/QString>

#include <functional>
#include <utility>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallisk {

class AbortSignal;

// Auto mode would have to ask where nobody can be asked; the subagent runner ends the agent.
class AutoModeHeadlessAbort : public Error {
public:
    explicit AutoModeHeadlessAbort(const QString& message);
};

struct PermissionDecideOptions {
    std::optional<QString> agentId;
    // A hook's deny or ask; a mandatory ask or deny of the tool still wins, and so does a deny rule.
    std::optional<PermissionOutcome> forceOutcome;
    // The current context, read again after every wait.
    std::function<QvPermissionContext()> getContext;
    // Where nobody can be asked: who answers instead.
    std::function<Task<PermissionOutcome>(PermissionOutcome ask)> headlessPermissionRequest;
    std::shared_ptr<AbortSignal> signal;
    std::optional<QString> toolUseId;
};

class PermissionEngine {
public:
    explicit PermissionEngine(std::shared_ptr<const ToolRegistry> registry, PermissionInternalPlaces places = {});

    Task<PermissionOutcome> decide(QvPermissionContext context, QString argumentText, QString toolName,
                                   PermissionDecideOptions options = {}) const;

    // After a hook allowed the call: an outcome only when a rule, a safety check or the tool's
    // mandatory check still objects.
    Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(QvPermissionContext context,
                                                                     QString argumentText,
                                                                     std::shared_ptr<AbortSignal> signal,
                                                                     QString toolName, QString toolUseId,
                                                                     std::optional<QString> agentId = std::nullopt) const;

private:
    Task<PermissionOutcome> decideUnstamped(QvPermissionContext context, QString argumentText, QString toolName,
                                            PermissionDecideOptions options) const;
    struct WriteTarget {
        JudgedWrite judged;
        QString landing; // the file named as it is judged; empty unless through a link
        bool operator==(const WriteTarget&) const = default;
    };
    std::optional<WriteTarget> writeTargetNow(const QvPermissionContext& context, const QString& argumentText, const QString& toolName,
                                              const PermissionDecideOptions& options) const;

    std::shared_ptr<const ToolRegistry> registry_;
    PermissionInternalPlaces places_;
};

// The card for a hook's "ask" on a call, made as the engine makes its own; decide then names the
// file a write through a link lands in, as on every card the engine makes.
PermissionAskConfirm hookAskCard(std::shared_ptr<AiTool> tool, const QString& name, const Json& input, const QString& message);

bool canBypassBrowserApproval(const QvPermissionContext& context);
// Bypass switched off by settings reads as default mode; auto mode drops dangerous allow rules.
QvPermissionContext effectivePermissionContext(QvPermissionContext context);

// The reasons a compound Bash command needs review, or nothing.
std::optional<std::string> checkBashOperators(const std::string& command, const std::string& workingDirectory);
std::vector<std::string> compoundSegments(const std::string& command, const std::string& workingDirectory);
bool isUnsafeCompoundCommand(const std::string& command);

// Whether an allow rule covers the command text: also false for a prefix or wildcard rule whose
// uncovered tail holds an option that runs a program or script named on the line.
bool bashAllowRuleCovers(const PermissionRule& rule, const std::string& command);
// The options a prefix rule leaves uncovered because they write, load or run, per program:
// "--name" (taken by any start of it), "-x" (a letter of a cluster) or a single-dash word.
std::vector<std::pair<std::string, std::string>> uncoveredOptionTable();
// The programs whose options a prefix rule covers only where listed, each by its words ("go
// test") with its listed spellings ("--name=" and "-x=" take a value).
struct CoveredOptionList {
    std::string command;
    std::vector<std::string> options;
    bool dashLong = false;
};
std::vector<CoveredOptionList> coveredOptionLists();

// The class name of a decision kind: "PermissionAllow", "PermissionAskConfirm", …
QString permissionDecisionKindName(const PermissionDecision& decision);
bool isPermissionAsk(const PermissionDecision& decision);

} // namespace tallisk
