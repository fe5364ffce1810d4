#pragma once

#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_tool_names.h"
#include "tool.h"
#include "utils/permissions/mcp_server_reach.h"

#include <functional>
#include <optional>

namespace tallisk {

// Stands in for the tools of a remote MCP server that refused us for lack of authorisation: the
// model calls it to start the OAuth flow in the user's browser.
class McpAuthTool : public DataOnlyAiTool, public McpServerReach {
public:
    using StartAction = std::function<Task<void>()>;

    // ruleNames: how the rules name the server; by default "mcp__<server>".
    McpAuthTool(QString serverName, McpTransport transport, std::optional<QString> url, StartAction start,
                QStringList ruleNames = {});

    QString name() const override;
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json& input) const override;
    std::optional<QString> renderToolUseMessage(const Json& input, bool verbose) const override;
    int maxResultSizeChars() const override { return 10000; }
    std::optional<QString> formatToolResult(const Json& data) const override;
    PermissionDecision checkPermissions(const Json& input) const override;
    std::optional<QString> toAutoClassifierInput(const Json& input) const override { return serverName_; }
    bool readOnly() const override { return false; }
    ToolEffect effect() const override { return ToolEffect::changes; }
    bool isConcurrencySafe(const Json&) const override { return false; }
    QStringList mcpServersReached(const Json&) const override { return ruleNames_; }

    const QString& serverName() const { return serverName_; }

protected:
    Task<Json> executeData(Json input) override;

private:
    QString location() const;

    QString serverName_;
    QStringList ruleNames_;
    McpTransport transport_;
    std::optional<QString> url_;
    StartAction start_;
};

// "stdio", "sse", "http" or "ws".
QString mcpTransportName(McpTransport transport);

} // namespace tallisk
