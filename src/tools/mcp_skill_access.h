#pragma once

#include "tools/invoke_skill_tool.h"
#include "tools/mcp_resource_tools.h"

#include <memory>

namespace tallisk {

// How the Skill tool reaches the MCP servers of a conversation: the manager's live clients, and
// the names each server's rules are written for. A server no longer live is reported as such.
std::shared_ptr<SkillMcpAccess> mcpSkillAccess(McpManagerGetter manager);

} // namespace tallisk
