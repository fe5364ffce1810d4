#pragma once

#include "memdir/memory_agent_runner.h"
#include "utils/model/chat_endpoint.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class SessionCostAccumulator;
class ToolRegistry;

// Stand-in for the subagent runner until the composition root binds memory runs to it: a turn
// engine of its own with the tools it is given and no permission prompts, so the tools' own
// path and content gates are what confine it.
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
};

MemoryAgentRunner engineMemoryAgentRunner(EngineMemoryAgentOptions options);

} // namespace tallisk
