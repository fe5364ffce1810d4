#pragma once

// What the permission confirmation card shows, worked out from the pending permission: the
// card's input, the kind of body, the filtered texts and the labels of its buttons. Pure
// functions, so every rule can be checked without a window.

#include "app/chat_session/chat_state.h"
#include "utils/json.h"
#include "utils/permissions/permission_decision.h"
#include "utils/shown_text.h"

#include <QtCore/QString>
#include <QtGui/QColor>

#include <optional>
#include <vector>

namespace tallisk {

class PermissionRequest;
class ToolRegistry;

// The card's input: the projection of the controller plus what the card reads of the request
// itself (its suggestions in card form, the plan approvals and the tool's display name).
struct PermissionCardInput {
    QString id;
    QString toolName;
    QString inputJson;
    QString toolDisplayName;
    std::optional<QString> llmDescription;
    bool fromSubagent = false;
    QString title;
    QString description;
    std::optional<ShownText> shownDescription; // the template and values description was made of
    QString confirmLabel;
    QString cancelLabel;
    bool destructive = false;
    std::optional<QString> riskLevel;
    std::optional<QString> riskExplanation;
    std::optional<QString> riskHint;
    Json suggestions = Json::array(); // maps: type, source {kind, project_id}, bucket, rules, mode, paths
    std::optional<QString> path;
    std::vector<PlanExitApproval> planApprovals;
    std::optional<QString> planFilePath;
};

// request and registry may be null; then the card offers no suggestions and no plan approvals
// and names an MCP tool from its registered name alone.
PermissionCardInput permissionCardInput(const PendingPermission& pending, const PermissionRequest* request, const ToolRegistry* registry);
// One suggested update in the card's map form.
Json permissionSuggestionMap(const PermissionUpdate& update);

enum class PermissionRisk { high, medium, low, none };
PermissionRisk permissionRisk(const std::optional<QString>& riskLevel);

enum class PermissionBodyKind { shell, mcp, browser, file, plain };

struct BrowserPrompt {
    QString title;
    QString description;
    std::optional<QString> code;
    std::optional<QString> url;
};

// The card's reading of one input: each value as the card's rules define it.
class PermissionCardModel {
public:
    explicit PermissionCardModel(PermissionCardInput input);

    const PermissionCardInput& input() const { return in_; }
    const std::optional<Json>& arguments() const { return arguments_; }
    bool isShellTool() const;
    bool isMcp() const;
    bool isExitPlanMode() const { return in_.toolName == u"ExitPlanMode"; }
    std::optional<QString> bashCommand() const;
    std::optional<QString> filePath() const;
    bool isOutsideReadPrompt() const;
    std::optional<BrowserPrompt> browserPrompt() const;
    PermissionBodyKind bodyKind() const;
    bool isDangerous() const;
    QRgb accent() const;

    QString visibleReason(const std::optional<QString>& text) const;
    QString visibleSuggestion() const;
    // description for ExitPlanMode, else the filtered description.
    QString visibleMainText() const;
    // Shown only when it says something the main text does not.
    QString visibleExplanation() const;
    QString mcpDisplayName() const;
    QString headerTitle() const;

    bool hasRichButtons() const;
    QString authorizationButtonLabel() const;
    QString authorizationSummary() const;
    bool editablePrefix() const;
    QString computePrefixSeed() const;

private:
    PermissionCardInput in_;
    std::optional<Json> arguments_;
};

// A known label (English or Chinese) translated, any other unchanged.
QString permissionLabel(const QString& label);
QString authorizationAction(const Json& suggestion, const QString& toolName);
QString authorizationScope(const Json& suggestion);
// "Accept Edits" for acceptEdits and so on; any other value as its text.
QString permissionModeDisplayName(const QString& mode);

} // namespace tallisk
