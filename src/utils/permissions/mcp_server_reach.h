#pragma once

#include "utils/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace tallisk {

// A tool that takes an MCP server from the model: the servers a call reaches, each as its rules
// name it ("mcp__<server>"), so that a server's deny and ask rules judge the call too.
class McpServerReach {
public:
    virtual ~McpServerReach() = default;
    virtual QStringList mcpServersReached(const Json& input) const = 0;
    // The server's own tool names the call stands for ("mcp__<server>__<name>"), so that a rule
    // written for one of them judges the call as it would the tool itself.
    virtual QStringList mcpToolNamesReached(const Json& input) const { return {}; }
    // Told, each time the servers of a call are judged, which call that was: a reach that
    // depends on more than the input (the servers connected now) is kept for that call, so it
    // runs over exactly the servers that were judged.
    virtual void reachJudgedFor(const QString& toolUseId, const Json& input) const {}
};

} // namespace tallisk
