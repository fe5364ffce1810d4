#pragma once

#include "agents/subagent_definition.h"
#include "query_engine/agent_event.h"
#include "types/message.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class LocalAgentRunner;
class TaskRegistry;

using LocalAgentRunnerFactory = std::function<std::shared_ptr<LocalAgentRunner>()>;

// How to resume a background subagent, as the Agent tool registers it for each one it starts.
struct AgentResumeDeps {
    LocalAgentRunnerFactory createRunner;
    std::function<AgentEventCallback()> currentEventSink;
    // The conversation's agent types, so that a resumed agent keeps its own tool rules; none:
    // only the built-in types are known.
    std::function<std::optional<SubagentDefinition>(const QString& agentType)> findDefinition;
};

// The definition a resumed agent of that type runs under.
SubagentDefinition resumeDefinitionFor(const std::optional<QString>& agentType,
                                       const std::function<std::optional<SubagentDefinition>(const QString&)>& findDefinition);

// The sidechain's messages; a missing file or unreadable lines give fewer, never an error, and a
// link, a FIFO or a device at its name none. Blocking: on a worker.
QList<MessagePtr> readSidechain(const QString& file);
// Drops trailing tool traffic and empty assistant messages.
QList<MessagePtr> sanitizeHistoryForResume(const QList<MessagePtr>& messages);

// Restarts a finished subagent in the background under the same id with message as its prompt.
Task<void> resumeAgentBackground(QString agentId, AgentEventCallback eventSink, QString message,
                                 LocalAgentRunnerFactory runnerFactory, TaskRegistry* registry,
                                 std::function<std::optional<SubagentDefinition>(const QString&)> findDefinition = {});

} // namespace tallisk
