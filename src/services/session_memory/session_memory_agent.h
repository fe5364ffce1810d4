#pragma once

#include "services/forked_agent_run.h"
#include "services/session_memory/session_memory.h"

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// The extraction runner over a subagent runner: a "session-memory" agent with Read and Edit only,
// at most 50 turns, whose Edit may touch only the notes file.
SessionMemoryRunner sessionMemoryRunnerFor(ForkedAgentRunner agentRunner, std::function<QString()> systemPrompt);

} // namespace tallisk
