#pragma once

#include "services/browser_agent/browser_agent_service.h"
#include "utils/state/provider.h"

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class StateContainer;

extern const Provider<std::shared_ptr<BrowserAgentService>> browserAgentServiceProvider;

// The browser state of one conversation, read at each request; none once the account's
// container is gone.
std::function<std::optional<QString>()> browserStateTextFor(StateContainer& container, const QString& conversationId);
// What the end of one of the conversation's turns tells the browser agent.
std::function<void()> browserTurnEndFor(StateContainer& container, const QString& conversationId);

} // namespace tallisk
