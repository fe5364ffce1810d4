#pragma once

#include "tool.h"

#include <functional>
#include <optional>

namespace tallisk {

// What the plan-mode tools reach of their conversation; every callback is asked anew per call.
struct PlanModeCallbacks {
    // Throws kNoUserForToolsMessage as a state error while nobody is signed in.
    std::function<QString()> userId;
    std::function<QString()> projectId;
    std::function<QString()> conversationId;
    std::function<void()> enterPlanMode;
    std::function<PermissionMode()> currentMode;
    std::function<void(std::optional<PermissionMode>)> exitPlanMode;
    std::function<bool()> bypassOffered;
    // Whether this conversation has a tool search that can load deferred tools. Without one the
    // tools go out whole, so a persona without the search can still plan.
    std::function<bool()> toolSearchAvailable;
};

// The two buttons of the plan approval card.
PlanExitApproval acceptEditsApproval();
PlanExitApproval bypassApproval();

class PlanModeToolBase : public DataOnlyAiTool {
public:
    explicit PlanModeToolBase(PlanModeCallbacks callbacks) : cb_(std::move(callbacks)) {}
    bool shouldDefer() const override { return cb_.toolSearchAvailable && cb_.toolSearchAvailable(); }
    bool isConcurrencySafe(const Json&) const override { return false; }
    QString planFilePath() const;

protected:
    PlanModeCallbacks cb_;
};

// "EnterPlanMode": switches the conversation to plan mode and names its plan file.
class EnterPlanModeTool : public PlanModeToolBase {
public:
    using PlanModeToolBase::PlanModeToolBase;
    QString name() const override { return QStringLiteral("EnterPlanMode"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool readOnly() const override { return true; }
    ToolEffect effect() const override { return ToolEffect::reads; }
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    Task<Json> executeData(Json input) override;
};

// "ExitPlanMode": asks the user to approve the plan file, then leaves plan mode for the mode
// the user picked and hands the approved plan back.
class ExitPlanModeTool : public PlanModeToolBase {
public:
    using PlanModeToolBase::PlanModeToolBase;
    QString name() const override { return QStringLiteral("ExitPlanMode"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isEnabled(const CapabilityContext& capabilityContext) const override;
    bool isActive(const SessionToolContext& sessionToolContext) const override;
    Task<ToolValidation> validateInput(const Json& input) override;
    PermissionDecision checkPermissions(const Json& input) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;

protected:
    Task<Json> executeData(Json input) override;
};

// The plan file's text; none when it is missing or unreadable.
std::optional<QString> readPlanFile(const QString& path);

} // namespace tallisk
