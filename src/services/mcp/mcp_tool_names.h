#pragma once

#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Server names made by the model vendor's hosted connectors start with this; their names are
// tidied further so that the tool names stay readable.
inline constexpr const char* kHostedConnectorPrefix = "zavezerozo.ai ";

// Every character outside a-z, A-Z, 0-9, "_" and "-" becomes "_"; where that leaves only
// underscores or doubles one (a name in Chinese), characters beyond ASCII are spelt "u" + hex.
QString normalizeNameForMcp(const QString& name);
// "mcp__" + normalised server: how the permission rules name every tool of the server.
QString mcpServerRuleName(const QString& serverName);
// "mcp__" + normalised server + "__".
QString getMcpPrefix(const QString& serverName);
QString buildMcpToolName(const QString& serverName, const QString& toolName);

struct McpNameInfo {
    QString serverName;
    std::optional<QString> toolName;
    bool operator==(const McpNameInfo&) const = default;
};

// mcp__srv gives (srv, none); mcp__srv__a__b gives (srv, a__b); anything else none.
std::optional<McpNameInfo> mcpInfoFromString(const QString& toolName);

} // namespace tallisk
