#pragma once

#include "app/state/conversation/conversation_sources.h"
#include "query_engine/attachment_texts.h"
#include "types/message.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace tallisk {

class StateContainer;

struct McpBlocks {
    QList<McpInstructionBlock> instructions;
    QList<McpFailureBlock> failures;
    QStringList stdioServers;
};

inline constexpr int kMcpInstructionsMaxChars = 2048;

// The instruction, failure and local-process lists of the connected and failing servers.
McpBlocks buildMcpBlocks(const QList<McpServerState>& servers);

// The facts of the machine, project, model and MCP servers for this loop iteration. Reads only
// what is in memory; the one disk access is the check for a ".git" folder.
EnvSnapshot buildEnvSnapshot(StateContainer& container, const QString& conversationId, const ResolvedProject& project,
                             const QList<MessagePtr>& history);

} // namespace tallisk
