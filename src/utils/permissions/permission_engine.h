#pragma once

#include "utils/async/abort_signal.h"
#include "utils/async/task.h"
#include "utils/permissions/permission_context.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

class AiTool;

// The full permission decision over rules, modes and tool checks, as the tool call pipeline
// asks it.
class PermissionEngine {
public:
    using ContextProvider = std::function<std::optional<QvPermissionContext>()>;
    virtual ~PermissionEngine() = default;

    // With forceOutcome the decision starts from that (hook) outcome.
    virtual Task<PermissionOutcome> decide(QvPermissionContext context, QString inputText, QString toolName,
                                           ContextProvider getContext, QString toolUseId, std::optional<AbortSignal> signal,
                                           std::optional<PermissionOutcome> forceOutcome = std::nullopt) = 0;
    // None: no rule has an objection (used to vet a hook's allow).
    virtual Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(QvPermissionContext context, QString inputText,
                                                                             std::optional<AbortSignal> signal, QString toolName,
                                                                             QString toolUseId) = 0;
    virtual bool canBypassBrowserApproval(const QvPermissionContext& context) const = 0;
    virtual PermissionExplanation explainAsk(const Json& input, const QvPermissionContext& context, const PermissionDecision& ask,
                                             const AiTool& tool, const QString& locale) const = 0;
};

// Stands in until the rule engine is wired: every call is allowed, a forced (hook) outcome
// stands as given, and nothing bypasses browser approval.
class AllowingPermissionEngine final : public PermissionEngine {
public:
    Task<PermissionOutcome> decide(QvPermissionContext context, QString inputText, QString toolName, ContextProvider getContext,
                                   QString toolUseId, std::optional<AbortSignal> signal,
                                   std::optional<PermissionOutcome> forceOutcome = std::nullopt) override;
    Task<std::optional<PermissionOutcome>> checkRuleBasedPermissions(QvPermissionContext context, QString inputText,
                                                                     std::optional<AbortSignal> signal, QString toolName,
                                                                     QString toolUseId) override;
    bool canBypassBrowserApproval(const QvPermissionContext&) const override { return false; }
    PermissionExplanation explainAsk(const Json&, const QvPermissionContext&, const PermissionDecision&, const AiTool&,
                                     const QString&) const override
    {
        return {};
    }
};

} // namespace tallisk
