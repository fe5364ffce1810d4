/*
 * Declares an adapter that gives one MCP server tool the AiTool interface, along with the
 * configuration it runs on. The configuration carries no connection of its own: clients come from
 * callbacks on request, so a call can go on with a new client after a reconnect. The coroutines
 * that make the call yield a McpToolCallResult, which buildOutcome turns into the ToolOutcome the
 * agent gets. URL demands in an error's data are parsed by a free function into plain comparable
 * values.
 */
#pragma once

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_content_transform.h"
#include "tool.h"
#include "utils/permissions/former_tool_names.h"

#include <QtCore/QPointer>
#include <QtCore/QString>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class McpProgressReporter;

using McpUrlElicitationWaiter = std::function<Task<QString>(QString serverName, QString message, QString url,
                                                            std::optional<QString> elicitationId)>;

struct McpRemoteToolConfig {
    QString serverName; // as configured
    QStringList formerServerNames;
    McpToolDescriptor descriptor;
    // The live client, or throws.
    std::function<std::shared_ptr<McpClient>()> clientGetter;
    // An open client, reconnecting when the session closed; none: the getter serves.
    std::function<Task<std::shared_ptr<McpClient>>()> ensureConnected;
    // Told of each session failure, including the one that follows a retry, so one execute can
    // report twice before the error propagates.
    std::function<void(const QString& serverName, std::exception_ptr error)> onSessionFailure;
    // Widens what counts as an expired session: a -32000 "Connection closed" error leads to a
    // reconnect only when this is set.
    bool isStreamableHttp = false;
    McpBinaryOutputStore binaryStore;
    std::optional<std::chrono::milliseconds> timeout;
    // Not owned. The QPointer turns null when the reporter is destroyed, so it has to be tested
    // before use.
    QPointer<McpProgressReporter> progressReporter;
    // Resolves to the user's answer: "accept" lets the call be sent again, "decline" ends it with
    // a text result.
    McpUrlElicitationWaiter waitUrlCompletion;
};

// One tool of a connected MCP server as an agent tool: forwards calls as tools/call, reports
// progress, lets the user cancel, answers URL elicitations and recovers once from an expired
// session or credential.
class McpRemoteTool : public AiTool, public FormerToolNames {
public:
    // 1,800,000 ms, which is 30 minutes.
    static constexpr std::chrono::milliseconds kDefaultTimeout{1800000};

    explicit McpRemoteTool(McpRemoteToolConfig config);

    const QString& serverName() const { return config_.serverName; }
    const QString& toolName() const { return config_.descriptor.name; }
    const McpToolDescriptor& descriptor() const { return config_.descriptor; }

    QString name() const override { return name_; }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override;
    QString userFacingName(const Json& input) const override;
    ToolDisplayKind displayKind() const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override;
    bool isMcpTool() const override { return true; }
    QStringList formerNames() const override;
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    // Follows the readOnlyHint annotation, which must be the boolean true; the text "true" does
    // not count.
    bool isConcurrencySafe(const Json& input) const override;
    bool isDestructive(const Json& input) const override;
    int maxResultSizeChars() const override { return -1; }
    Task<ToolOutcome> execute(Json input) override;
    std::optional<QString> formatToolResult(const Json& data) const override;

private:
    Task<McpToolCallResult> callWithUrlElicitation(std::shared_ptr<McpClient> client, Json arguments, AbortSignal signal,
                                                   std::optional<QString> toolUseId);
    Task<McpToolCallResult> callOnce(std::shared_ptr<McpClient> client, Json arguments, AbortSignal signal,
                                     std::optional<QString> toolUseId);
    Task<ToolOutcome> buildOutcome(McpToolCallResult result);
    // Takes the exception_ptr rather than a code, since the decision needs the error's type, code
    // and message.
    bool isSessionExpiry(std::exception_ptr error) const;
    void log(const QString& line) const;

    McpRemoteToolConfig config_;
    QString name_;
};

// The URL elicitations a -32042 error names; empty when it names none that can be used.
struct McpUrlElicitation {
    QString url;
    QString message;
    QString elicitationId;
    bool operator==(const McpUrlElicitation&) const = default;
};
QList<McpUrlElicitation> mcpUrlElicitationsFromErrorData(const std::optional<Json>& data, const QString& serverName);

} // namespace tallisk
