#pragma once

#include "memdir/memory_agent_runner.h"
#include "utils/model/chat_endpoint.h"
#include "utils/permissions/permission_context.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class HookDispatcher;
class HookRegistry;
class SessionCostAccumulator;
class ToolRegistry;

// Stand-in for the subagent runner until the composition root binds memory runs to it: a turn
// engine of its own with the tools it is given, decided by the conversation's permission context
// (its deny rules hold); nobody is there to answer a question, so what would ask is refused.
struct EngineMemoryAgentOptions {
    std::function<std::optional<ChatEndpoint>()> endpointProvider;
    // A fresh registry per run (its own read-file state): Read, Write, Edit, Delete, Glob, Grep
    // and read-only Bash, with the memory gates.
    std::function<std::shared_ptr<ToolRegistry>()> toolRegistry;
    // "memory_extract" or "dream".
    QString usageKind;
    QString userId;
    QString projectId;
    QString sessionId;
    std::shared_ptr<SessionCostAccumulator> costAccumulator;
    // The conversation's context at each decision; none leaves only the tools' own gates.
    std::function<std::optional<QvPermissionContext>()> permissionContextProvider;
    // The user's hooks, as a subagent runs them: a PreToolUse hook that blocks stops a Write here too.
    std::shared_ptr<const HookDispatcher> hookDispatcher;
    std::shared_ptr<const HookRegistry> hookRegistry;
};

MemoryAgentRunner engineMemoryAgentRunner(EngineMemoryAgentOptions options);

} // namespace tallisk
