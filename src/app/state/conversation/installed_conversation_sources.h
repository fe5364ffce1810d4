#pragma once

#include "app/state/conversation/conversation_sources.h"
#include "app/state/memory_providers.h"
#include "utils/state/provider.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class MemoryService;
class StateContainer;
class ToolCardBuilder;

// The sources of the subsystems that are in the application: projects and their permission
// layers, the search, fetch, language-server and PowerShell tools, memory and instructions, the
// project file and agent memory syncs, and per-conversation task state.
std::shared_ptr<ConversationSources> buildConversationSources(StateContainer& container);

// Start-up, before the first conversation is built: overrides the stand-in sources and the
// memory sync's view of the notes, hands scheduled prompts to their conversations, and keeps
// the agents' project in step with the active project.
void installConversationSources(StateContainer& container);

// The result card of an agent tool of these subsystems by its name; none: the generic row.
const ToolCardBuilder* agentToolCardBuilder(const QString& toolName);

} // namespace tallisk
