#pragma once

#include "services/session_memory/session_memory.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class ReadFileState;

// Stand-in for the subagent runner's request until the shared one is wired here: the fields of
// a subagent run, plus what a forked notes agent needs (the conversation as its context, the
// copied read-file state, the one file it may edit).
struct SessionMemoryAgentRun {
    QString agentId;
    QStringList toolNames;
    QString prompt;
    QString systemPrompt;
    int maxTurns = 50;
    QList<MessagePtr> forkContextMessages;
    std::shared_ptr<ReadFileState> readFileState;
    QString editablePath;
    QString sessionId;
};
using SessionMemoryAgentRunner = std::function<Task<QString>(SessionMemoryAgentRun run)>;

// The extraction runner over a subagent runner: a "session-memory" agent with Read and Edit only,
// at most 50 turns, whose Edit may touch only the notes file.
SessionMemoryRunner sessionMemoryRunnerFor(SessionMemoryAgentRunner agentRunner, std::function<QString()> systemPrompt);

} // namespace tallisk
