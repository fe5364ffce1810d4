#pragma once

#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tallisk {

class AbortSignal;
class ReadFileState;

// Stand-in for the subagent runner's request until the shared one is wired here: the fields of
// a subagent run, plus what a forked background agent needs (the conversation as its context,
// a copied read-file state, the one file it may edit).
struct ForkedAgentRun {
    QString agentId;
    QStringList toolNames;
    QString prompt;
    QString systemPrompt;
    int maxTurns = 50;
    QList<MessagePtr> forkContextMessages;
    std::shared_ptr<ReadFileState> readFileState;
    QString editablePath; // empty: the agent edits nothing
    QString sessionId;
    QString usageKind;
    std::shared_ptr<AbortSignal> signal;
};
// Runs the agent to its end on the conversation's chat endpoint; its final text.
using ForkedAgentRunner = std::function<Task<QString>(ForkedAgentRun run)>;

} // namespace tallisk
