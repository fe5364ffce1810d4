#pragma once

#include "utils/json.h"

#include <QtCore/QStringList>

namespace tallisk {

// A tool that takes an MCP server from the model: the servers a call reaches, each as its rules
// name it ("mcp__<server>"), so that a server's deny and ask rules judge the call too.
class McpServerReach {
public:
    virtual ~McpServerReach() = default;
    virtual QStringList mcpServersReached(const Json& input) const = 0;
};

} // namespace tallisk
