#pragma once

#include "tool.h"

#include <QtCore/QString>

#include <memory>

namespace tallisk {

class StateContainer;
struct ConversationSources;

// The live MCP servers and their tools, and the registered domains' tools, as a conversation's
// sources: the tools follow the connection manager's snapshots.
void attachMcpAndDomainSources(StateContainer& container, ConversationSources& sources);

// The MCP resource tools by their model-facing names; none for any other name.
std::shared_ptr<AiTool> mcpCoreToolOf(StateContainer* container, const QString& name);

} // namespace tallisk
