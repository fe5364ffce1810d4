#pragma once

#include "services/browser_agent/browser_tool_metrics.h"
#include "tool.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class AbortSignal;
class BrowserAgentService;
struct BrowserClipboardApproval;

// One of the 19 browser tools: the instance is bound to a tool name and a conversation (its
// permission scope) and drives that conversation's shared pages through the service.
class BrowserAgentTool : public AiTool {
public:
    BrowserAgentTool(QString name, QString permissionScope, std::shared_ptr<BrowserAgentService> service, QString owner);

    QString name() const override { return name_; }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;

    bool isEnabled(const CapabilityContext& capabilityContext) const override;
    bool isActive(const SessionToolContext& sessionToolContext) const override;

    QString userFacingName(const Json& input) const override;
    std::optional<QString> getToolUseSummary(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose = false) const override;
    std::optional<QString> getActivityDescription(const Json& input) const override;
    ToolDisplayKind displayKind() const override;
    bool isBrowserTool() const override { return true; }

    Task<ToolValidation> validateInput(const Json& input) override;
    PermissionDecision checkPermissions(const Json& input) const override;
    Task<std::optional<PermissionDecision>> checkMandatoryPermissions(const Json& input, std::shared_ptr<AbortSignal> signal) override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;

    bool readOnly() const override;
    ToolEffect effect() const override;
    bool isReadOnlyCall(const Json& input) const override;
    bool isConcurrencySafe(const Json& input) const override;
    bool isDestructive(const Json& input) const override;

    Task<ToolOutcome> execute(Json input) override;
    void observeDispatchFailure(const Json& input, Json& failureMap) override;
    void finishToolCall(const QString& toolUseId) override;

    bool isResultTruncated(const Json& resultMap) const override;
    std::optional<QString> formatToolResult(const Json& data) const override;
    void observeModelContent(const Json& resultMap, const QString& modelText) override;

    // The short English text a user sees for a browser error text ("Code: message").
    static QString userFacingError(const QString& errorText);
    // The tool name permissions are asked under: press_key counts as type, navigate_back as navigate.
    QString operationName() const;

    // The card title of a tool: its name as users see it, without arguments; a name outside the
    // family is shown as it is.
    static QString staticUserFacingName(const QString& toolName);
    // What a card title adds for an input: the clipboard action, the element, the URL's host, the
    // selector or the key, clipped.
    static std::optional<QString> titleParameter(const QString& toolName, const Json& input);
    // A text argument trimmed; none when it is no text or blank; cut to n characters and "…".
    static std::optional<QString> clippedArgument(const Json& input, const char* key, int n);

    qsizetype pendingClipboardApprovalCount() const { return clipboardApprovals_.size(); }
    qsizetype pendingUploadCount() const { return uploadApprovals_.size(); }

private:
    Task<ToolOutcome> executeCall(Json input);
    void recordOutcome(const Json& input, const Json& data, qint64 elapsedMs);
    void recordFailure(const Json& input, qint64 elapsedMs, const QString& code);
    // The model-facing text of a result map, without the metric side.
    QString resultText(const Json& result) const;
    Json scoped(const Json& input) const;
    QString clipboardKey(const Json& input) const;
    // The clipboard action of a key chord the call presses: "paste", "copy" or "cut".
    std::optional<QString> clipboardChordOf(const Json& input) const;
    Task<Json> dispatch(Json input, AbortSignal signal, std::function<Task<void>()> verifyUpload = {});
    Task<ToolOutcome> screenshot(Json input, AbortSignal signal);
    void forgetCallApprovals(const QString& toolUseId, const std::optional<QString>& agentId);

    // File uploads (browser_agent_tool_uploads.cpp).
    QString uploadKey(const Json& input) const;
    // What the user approves: the pending chooser and, per file, its path, real path, size,
    // times and the page's own snapshot of it.
    Task<QString> uploadIdentity(Json input);
    // The selection rules of browser_handle_dialog's "selectFiles"; throws BrowserAgentException.
    void validateUploadFiles(const Json& input) const;
    // The mandatory ask for an upload, with its identity kept under the call's key.
    Task<std::optional<PermissionDecision>> askForUpload(Json input, AbortSignal signal);
    // Consumes the call's upload approval and checks it still holds; gives the re-check run
    // right before the files reach the chooser.
    Task<std::function<Task<void>()>> takeUploadApproval(Json input);
    void forgetUploadApprovals(const QString& toolUseId, const std::optional<QString>& agentId);

    QString permissionScope_;
    // Upload identity by upload key, kept from the mandatory ask until the call runs or ends.
    QHash<QString, QString> uploadApprovals_;
    QHash<QString, std::shared_ptr<const BrowserClipboardApproval>> clipboardApprovals_;
    QString name_;
    std::shared_ptr<BrowserAgentService> service_;
    QString owner_;
    // The error of a failed call, keyed by its input's JSON text; taken by the failure hook.
    QHash<QString, Json> failures_;
    BrowserToolMetrics metrics_{name_};
    // A call's metric waits under its result (or, after a failure, its error) map until the text
    // the model receives is known; a failed call's waits under its input until the error map is
    // built. The formatter, which is const, fills in the raw length.
    mutable BrowserPendingMetricTable pendingMetrics_;
    BrowserPendingMetricTable failureMetrics_;
};

// The factory the browser agent feature makes its tools with.
std::shared_ptr<AiTool> makeBrowserAgentTool(const QString& name, const QString& scope, std::shared_ptr<BrowserAgentService> service,
                                             const QString& owner);

} // namespace tallisk
