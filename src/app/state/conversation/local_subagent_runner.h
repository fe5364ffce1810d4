#pragma once

#include "app/state/conversation/conversation_sources.h"

namespace tallisk {

class LocalAgentRunner;
class StateContainer;

// A runner over the context's clients, tools and permissions and the conversation's hooks and
// background tasks; throws kAgentNeedsClientMessage without a chat client.
std::shared_ptr<LocalAgentRunner> newLocalAgentRunner(StateContainer& container, const SubagentRunContext& context);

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
