/*
 * Starts an agent again in the background under its old id, with its earlier conversation as
 * history. The definition is chosen from the old task's type, the stored sidechain is read on a
 * worker pool and trimmed to a point from which a new user message can follow, and a fresh task
 * state replaces the old one before the runner starts. The registry may disappear at any
 * suspension, so it is watched through a guard that is tested again before the registry is used.
 */
#include "tasks/local_agent/agent_resume.h"

#include "agents/subagent_definitions.h"
#include "services/subagent/local_agent_runner.h"
#include "services/sync/dodedov_chat/session_paths.h"
#include "services/sync/dodedov_chat/sidechain_reader.h"
#include "tasks/local_agent/local_agent_lifecycle.h"
#include "tasks/task_output.h"
#include "tasks/task_registry.h"
#include "tool_registry.h"
#include "utils/async/future.h"
#include "utils/exception_text.h"
#include "utils/async/on_worker.h"
#include "utils/error.h"

#include <QtConcurrent/QtConcurrent>
#include <QtCore/QPointer>

namespace tallisk {

// The caller's lookup is asked first and wins over a built-in of the same name; a missing,
// excluded or unknown type ends at "general-purpose".
SubagentDefinition resumeDefinitionFor(const std::optional<QString>& agentType,
                                       const std::function<std::optional<SubagentDefinition>(const QString&)>& findDefinition)
{
    const QList<SubagentDefinition> builtIns = builtInSubagentDefinitions(true);
    const auto builtIn = [&](const QString& type) -> std::optional<SubagentDefinition> {
        for (const SubagentDefinition& d : builtIns)
            if (d.agentType == type)
                return d;
        return std::nullopt;
    };
    // A fork's "every tool" and the memory agent's internal role do not carry over.
    if (agentType && *agentType != u"fork" && *agentType != u"session-memory") {
        if (findDefinition)
            if (std::optional<SubagentDefinition> own = findDefinition(*agentType))
                return *own;
        if (std::optional<SubagentDefinition> own = builtIn(*agentType))
            return *own;
    }
    // The built-in list must keep a "general-purpose" entry, since this dereference relies on it.
    return *builtIn(QStringLiteral("general-purpose"));
}

QList<MessagePtr> readSidechain(const QString& file)
{
    // The one sidechain reader: bounded, line by line, and a damaged file is told.
    std::optional<SidechainRead> read = readSidechainFile(file);
    return read ? read->messages : QList<MessagePtr>{};
}

QList<MessagePtr> sanitizeHistoryForResume(const QList<MessagePtr>& messages)
{
    QList<MessagePtr> out = messages;
    // Peels tool results and the calls behind them off the end until something else is last. A
    // history of user, assistant with a call, and result shrinks to just the user message.
    while (!out.isEmpty()) {
        const MessagePtr& last = out.last();
        if (const auto* a = dynamic_cast<const AssistantMessage*>(last.get()); a && a->hasToolCalls()) {
            out.removeLast();
            continue;
        }
        if (const auto* u = dynamic_cast<const UserMessage*>(last.get()); u && u->toolCallId) {
            out.removeLast();
            continue;
        }
        break;
    }
    QList<MessagePtr> kept;
    for (const MessagePtr& m : out) {
        if (const auto* a = dynamic_cast<const AssistantMessage*>(m.get())) {
            // A reply counts if it holds non-blank text, non-blank thinking or a tool call. Tool
            // calls must count even without text, or the results that follow them would lose their
            // call.
            bool substance = false;
            for (const ContentBlock& block : a->contentBlocks) {
                if (const auto* t = std::get_if<TextBlock>(&block); t && !t->text.trimmed().isEmpty())
                    substance = true;
                else if (const auto* th = std::get_if<ThinkingBlock>(&block); th && !th->thinking.trimmed().isEmpty())
                    substance = true;
                else if (std::holds_alternative<ToolUseBlock>(block))
                    substance = true;
            }
            if (!substance)
                continue;
        }
        kept << m;
    }
    return kept;
}

Task<void> resumeAgentBackground(QString agentId, AgentEventCallback eventSink, QString message,
                                 LocalAgentRunnerFactory runnerFactory, TaskRegistry* registry,
                                 std::function<std::optional<SubagentDefinition>(const QString&)> findDefinition)
{
    // Becomes null when the registry is destroyed, which can happen while this coroutine is
    // suspended.
    QPointer<TaskRegistry> guard(registry);
    const auto old = std::dynamic_pointer_cast<LocalAgentTaskState>(registry ? registry->get(agentId) : nullptr);
    // An agent that is still running is left alone, so one id does not get two runs.
    if (old && old->status == TaskStatus::running)
        co_return;
    const SubagentDefinition definition =
        resumeDefinitionFor(old ? std::optional<QString>(old->agentType) : std::nullopt, findDefinition);

    const std::shared_ptr<LocalAgentRunner> runner = runnerFactory();
    const QString sidechain = SessionPaths::sidechainFile(runner->userId, runner->projectId, runner->sessionId, agentId);
    // The file is read on the blocking pool, so the calling thread is free while the coroutine
    // waits.
    QFuture<QList<MessagePtr>> reading = QtConcurrent::run(blockingWorkPool(), &readSidechain, sidechain);
    QList<MessagePtr> history = sanitizeHistoryForResume(co_await awaitFuture(std::move(reading)));
    history << std::make_shared<UserMessage>(message);

    runner->onEvent = eventSink;
    runner->isBackground = true;
    runner->isForeground = false;

    QString outputFile = old ? old->outputFile : QString();
    if (outputFile.isEmpty())
        outputFile = co_await taskOutputPath(runner->userId, runner->sessionId, agentId);
    if (!guard)
        co_return;
    const QString description = old && !old->description.isEmpty() ? old->description : QStringLiteral("(resumed)");
    const auto state = newLocalAgentTaskState(definition, description, true, outputFile, message, agentId);
    // The new state carries the same id, so the old entry is evicted before it is registered.
    registry->evictTask(agentId);
    registerAsyncAgent(registry, state);

    const QStringList available = runner->toolRegistry ? runner->toolRegistry->toolNames() : QStringList();
    QStringList toolNames = filterAgentTools(definition, available);
    // An empty list would mean every tool; a definition that grants none must stay without.
    const bool grantsNone = toolNames.isEmpty() && !available.isEmpty();

    LocalAgentRunOptions o;
    o.maxTurns = definition.maxTurns;
    o.isAborted = state->abort.test();
    // The callbacks hold the guard, not the raw pointer, because they may fire after the registry
    // is gone; they then pass on null.
    o.onDrainPendingMessages = [guard, agentId] { return drainPendingMessages(agentId, guard.data()); };
    o.onMessageAppend = [guard, agentId](const QString& text) { appendMessageToLocalAgent(agentId, text, guard.data()); };
    o.onProgressUpdate = [guard, agentId](const AgentProgress& p) { updateAgentProgress(agentId, p, guard.data()); };
    o.resumedHistory = history;
    if (grantsNone)
        o.exactToolSchemas = QList<Json>();

    std::optional<AgentToolResult> result;
    std::optional<QString> error;
    bool aborted = false;
    try {
        // This ends in one of three ways: a result, an error text, or aborted set with neither of
        // them.
        result = co_await runner->run(agentId, toolNames, message, definition.systemPrompt(), std::move(o));
    } catch (const SubagentAbortedException&) {
        aborted = true;
    } catch (...) {
        error = exceptionText(std::current_exception());
    }
    if (!guard)
        co_return;
    // An abort is neither completed nor failed here, but its notification is still queued below.
    if (result)
        completeAgentTask(guard.data(), *result, agentId);
    else if (!aborted)
        failAgentTask(*error, guard.data(), agentId);
    enqueueAgentNotification(guard.data(), agentId);
}

} // namespace tallisk
