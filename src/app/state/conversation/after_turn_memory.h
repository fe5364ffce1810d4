#pragma once

#include "app/state/conversation/conversation_sources.h"
#include "memdir/memory_agent_runner.h"
#include "memdir/memory_write_guard.h"
#include "types/message.h"
#include "utils/async/task.h"
#include "utils/settings/user_settings.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class ReadFileState;
class SessionCostAccumulator;
class StateContainer;
class TaskScope;
class ToolRegistry;

// The tools of a background memory run: Read, Write, Edit and Delete (notes only, through the
// guard), Glob, Grep and a read-only Bash, all over the given read state; Write and Edit go
// through the conversation's secret scan and file history.
std::shared_ptr<ToolRegistry> memoryRunTools(StateContainer& container, const QString& conversationId, const QString& userId,
                                             const ResolvedProject& project, std::shared_ptr<ReadFileState> readState,
                                             const MemoryWriteGuard& guard);

// A memory agent on its own engine over the conversation's model as it is when the run starts,
// its tools decided by the conversation's permission context. usageKind is "memory_extract" or
// "dream"; cost is where its tokens count. A run stops, its model calls included, when owner
// (the conversation's side runs) is cancelled.
MemoryAgentRunner memoryAgentRunnerFor(StateContainer& container, QString conversationId, QString userId, ResolvedProject project,
                                       std::function<std::shared_ptr<ToolRegistry>()> tools, QString usageKind,
                                       std::shared_ptr<SessionCostAccumulator> cost, std::weak_ptr<TaskScope> owner = {});

// The system prompt sections the memory requests share with the conversation: the persona's
// static sections (or the custom prompt alone), then the note guidelines.
Task<QStringList> sharedMemoryPrefix(StateContainer& container, QString conversationId, QString projectId);
// The same with the full memory section of the prompt in place of the guidelines.
Task<QStringList> consolidatorPrefix(StateContainer& container, QString conversationId, QString projectId);

// The after-turn chain of one turn driver: note extraction, then episodes, then consolidation,
// one after the other in sideRuns. Empty while the project has no memory service or nobody is
// signed in.
AfterTurnTrigger buildAfterTurnMemory(StateContainer& container, QString conversationId, ResolvedProject project,
                                      std::weak_ptr<TaskScope> sideRuns);

} // namespace tallisk
