#pragma once

#include "services/session_memory/session_memory.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class StateContainer;
class TaskScope;

// One update of a conversation's notes: the "session-memory" agent with Read and an Edit that
// may change only the notes file, over the endpoint, project and permissions of the
// conversation it is for (never of whichever conversation was opened last). Does nothing
// without a subagent runner, a user or an endpoint. True once an Edit of the notes landed.
Task<bool> runSessionMemory(StateContainer& container, SessionMemoryRunRequest request);

// Hands the notes module the runner, the signed-in user and each conversation's project;
// conversations are known by their project once their turn driver was built. A notes run goes
// in the conversation's sideRuns and stops with them.
void installConversationSessionMemory(StateContainer& container, const QString& conversationId, const QString& projectId,
                                      std::weak_ptr<TaskScope> sideRuns);

} // namespace tallisk
