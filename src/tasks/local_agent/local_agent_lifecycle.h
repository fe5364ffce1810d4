/*
 * Declares the steps of a subagent task's life and the notification that reports its end. A caller
 * registers a state, feeds it progress and messages by agent id, records one end, and then asks
 * for the notification. The registry pointer may be null, in which case updates and lookups do
 * nothing.
 */
#pragma once

#include "tasks/local_agent/local_agent_state.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace tallisk {

class TaskRegistry;

// Completes when a foreground run is to stop waiting.
struct ForegroundHandle {
    // The future of the agent's entry in the signal table, the same one backgroundSignalFor gives
    // for that id until the entry is removed.
    SharedFuture<void> backgroundSignal;
};

void registerAsyncAgent(TaskRegistry* registry, std::shared_ptr<LocalAgentTaskState> state);
// Clears isBackgrounded whatever the state was created with.
ForegroundHandle registerAgentForeground(TaskRegistry* registry, std::shared_ptr<LocalAgentTaskState> state);
SharedFuture<void> backgroundSignalFor(const QString& agentId);
// For a run that no longer waits; the signal is removed, not completed.
void unregisterAgentForeground(const QString& agentId);

// Has an effect only while the task has not ended, as do failAgentTask and the status change in
// killAsyncAgent.
void completeAgentTask(TaskRegistry* registry, const AgentToolResult& result, const QString& agentId);
void failAgentTask(const QString& error, TaskRegistry* registry, const QString& agentId);
Task<void> killAsyncAgent(QString agentId, TaskRegistry* registry);
void ensureLocalAgentKillerRegistered();

void updateAgentProgress(const QString& agentId, const AgentProgress& progress, TaskRegistry* registry);
void appendMessageToLocalAgent(const QString& agentId, const QString& text, TaskRegistry* registry);
void queuePendingMessage(const QString& agentId, const QString& message, TaskRegistry* registry);
// Returns the queued messages oldest first and empties the queue; an unknown agent gives an empty
// list.
QStringList drainPendingMessages(const QString& agentId, TaskRegistry* registry);

// Hands the finished task's notification to the conversation, once.
void enqueueAgentNotification(TaskRegistry* registry, const QString& agentId);

// The <task-notification> text of a finished task.
struct TaskNotificationFields {
    QString taskId;
    TaskType taskType = TaskType::localAgent;
    std::optional<QString> toolUseId;
    QString outputFile;
    TaskStatus status = TaskStatus::completed;
    QString summary;
    std::optional<QString> result;          // subagents
    std::optional<AgentToolResult> usageOf; // subagents with a result
    std::optional<int> exitCode;            // shells
};
// Optional fields that are unset add no element, and texts are escaped here, so callers pass them
// raw.
QString renderTaskNotification(const TaskNotificationFields& fields);
QString escapeNotificationText(const QString& text);

} // namespace tallisk
