#pragma once

#include "app/state/conversation_sources.h"

namespace tallisk {

class StateContainer;

// Runs the conversation wiring's subagents on a fresh LocalAgentRunner each: the conversation's
// clients, tools, permissions, hooks and background tasks.
class LocalSubagentRunner final : public SubagentRunner {
public:
    explicit LocalSubagentRunner(StateContainer& container) : c_(&container) {}
    Task<QString> run(SubagentRunContext context, SubagentRunRequest request) override;

private:
    StateContainer* c_;
};

} // namespace tallisk
