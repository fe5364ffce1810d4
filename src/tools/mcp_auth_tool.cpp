/*
 * Offers the model an argument-free tool that starts an OAuth flow and answers at once. For http
 * and sse, executeData launches the stored start action as a detached task and returns a "started"
 * message; other transports get a refusal as ordinary data. formatToolResult then turns the
 * message field of either reply into the result text. The outcome of the flow does not come back
 * through the tool: an exception from it ends up on stderr.
 */
#include "tools/mcp_auth_tool.h"
#include "utils/log_text.h"

#include "services/mcp/mcp_tool_names.h"
#include "utils/failures.h"

#include <cstdio>

namespace tallisk {

namespace {

// A detached task has no caller to throw to, so any exception from the start action is caught and
// logged here. Both parameters are taken by value: the coroutine frame owns them, and the tool
// object need not outlive the flow.
Task<void> runStart(McpAuthTool::StartAction start, QString serverName)
{
    std::exception_ptr failure;
    try {
        co_await start();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::fprintf(stderr, "%s\n", logSafeText(QStringLiteral("[mcp/%1] tool-triggered OAuth failed: %2").arg(serverName, failureText(failure))).toUtf8().constData());
}

} // namespace

QString mcpTransportName(McpTransport transport)
{
    // Drops the 13 characters of the prefix, so "McpTransport.sse" becomes "sse". The text is not
    // checked for the prefix first.
    return mcpTransportText(transport).mid(QStringLiteral("McpTransport.").size());
}

// The default rule name is built from the member serverName_, because the parameter has already
// been moved from. This depends on serverName_ being declared before ruleNames_ in the class.
McpAuthTool::McpAuthTool(QString serverName, McpTransport transport, std::optional<QString> url, StartAction start,
                         QStringList ruleNames)
    : serverName_(std::move(serverName)), ruleNames_(ruleNames.isEmpty() ? QStringList{mcpServerRuleName(serverName_)} : std::move(ruleNames)),
      transport_(transport), url_(std::move(url)), start_(std::move(start))
{
}

QString McpAuthTool::name() const
{
    return buildMcpToolName(serverName_, QStringLiteral("authenticate"));
}

QString McpAuthTool::location() const
{
    QString l = mcpTransportName(transport_);
    if (url_ && !url_->isEmpty())
        l += QStringLiteral(" at ") + *url_;
    return l;
}

QString McpAuthTool::description() const
{
    return QStringLiteral("The `") + serverName_ + QStringLiteral("` MCP server (") + location() +
           QStringLiteral(") is installed but requires authentication. Call this tool to start the OAuth flow — the user's browser opens for "
                          "authorization. Once the user completes authorization, the server's real tools will become available automatically.");
}

Json McpAuthTool::parametersSchema() const
{
    return Json{{"type", "object"}, {"properties", Json::object()}};
}

QString McpAuthTool::userFacingName(const Json&) const
{
    return serverName_ + QStringLiteral(" - authenticate (MCP)");
}

std::optional<QString> McpAuthTool::renderToolUseMessage(const Json&, bool) const
{
    return QStringLiteral("Authenticate ") + serverName_ + QStringLiteral(" MCP server");
}

std::optional<QString> McpAuthTool::formatToolResult(const Json& data) const
{
    auto it = data.find("message");
    if (it != data.end() && it->is_string() && !it->get<std::string>().empty())
        return QString::fromStdString(it->get<std::string>());
    // Both replies of executeData carry a non-empty message, so the base class formats only data
    // of another shape.
    return DataOnlyAiTool::formatToolResult(data);
}

PermissionDecision McpAuthTool::checkPermissions(const Json&) const
{
    return PermissionAllow{};
}

Task<Json> McpAuthTool::executeData(Json)
{
    if (transport_ == McpTransport::http || transport_ == McpTransport::sse) {
        // The flow waits for the user in the browser; the model is told it started.
        spawnDetached(runStart(start_, serverName_), "mcp authenticate tool");
        Json out = Json::object();
        out["status"] = "started";
        out["message"] = QString(QStringLiteral("The OAuth flow for the ") + serverName_ +
                          QStringLiteral(" MCP server has started — the user's browser was opened for authorization. Tell the user to complete it "
                                         "there; once done, the server's real tools become available automatically."))
                             .toStdString();
        co_return out;
    }
    // The remaining transports, stdio and ws, end here without start_ being called. The refusal is
    // returned as data with ok set to false, not thrown.
    Json out = Json::object();
    out["ok"] = false;
    out["error"] = "McpAuthUnsupported";
    out["message"] = QString(QStringLiteral("Server \"") + serverName_ + QStringLiteral("\" uses ") + mcpTransportName(transport_) +
                      QStringLiteral(" transport which does not support OAuth from this tool. Ask the user to open Settings → MCP and authenticate manually."))
                         .toStdString();
    co_return out;
}

} // namespace tallisk
