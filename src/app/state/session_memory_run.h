#pragma once

#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace tallisk {

class ReadFileState;
class StateContainer;

// What the session memory module asks for: one subagent that keeps a conversation's session
// memory file up to date.
struct SessionMemoryRunRequest {
    std::shared_ptr<ReadFileState> clonedReadFileState;
    QString memoryPath;
    QList<MessagePtr> messages;
    QString sessionId;
    QString userPrompt;
    QString systemPrompt;
};

// Runs it with Read and an Edit that may change only the memory file, over the endpoint,
// project and permissions of the conversation it is for (never of whichever conversation was
// opened last). Does nothing without a subagent runner, a user or an endpoint.
Task<void> runSessionMemory(StateContainer& container, SessionMemoryRunRequest request);

} // namespace tallisk
