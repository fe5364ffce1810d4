/*
 * Moves a local subagent's task state from registration to its end and turns that end into a text
 * for the conversation. A run is registered as background or foreground, reports progress and
 * texts while it works, and is then completed, failed or killed; whichever end comes first stays.
 * Changes go through the task registry by agent id, while a separate process-wide table holds the
 * signal a foreground run waits on. Notification comes last, because it is refused until the
 * status is terminal.
 */
#include "tasks/local_agent/local_agent_lifecycle.h"

#include "agents/subagent_definition.h"
#include "tasks/stop_task.h"
#include "tasks/task_registry.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>

namespace tallisk {

// The state starts out pending; registering it is what sets it to running. Both isAsync and
// isBackgrounded come from isBackground here, but a foreground registration later rewrites only
// isBackgrounded.
std::shared_ptr<LocalAgentTaskState> newLocalAgentTaskState(const SubagentDefinition& definition, QString description,
                                                            bool isBackground, QString outputFile, QString prompt,
                                                            QString id, std::optional<QString> model,
                                                            std::optional<QString> toolUseId)
{
    auto state = std::make_shared<LocalAgentTaskState>(std::move(description), std::move(id), std::move(outputFile),
                                                       std::move(toolUseId));
    state->status = TaskStatus::pending;
    state->prompt = std::move(prompt);
    state->agentType = definition.agentType;
    state->model = std::move(model);
    state->isAsync = isBackground;
    state->isBackgrounded = isBackground;
    return state;
}

namespace {

// Foreground runs by agent id: completing one lets its run stop waiting.
QHash<QString, Completer<void>>& backgroundSignals()
{
    // A function-local static, so the table is shared by all registries in the process and keyed
    // by agent id alone.
    static QHash<QString, Completer<void>> table;
    return table;
}

// Null without a registry, for an id the registry gives nothing for, and for a task of another
// kind, because the dynamic cast then yields null.
std::shared_ptr<LocalAgentTaskState> agentTask(TaskRegistry* registry, const QString& id)
{
    return registry ? std::dynamic_pointer_cast<LocalAgentTaskState>(registry->get(id)) : nullptr;
}

// Without a registry the update is silently skipped. Callers pass lambdas that capture locals by
// reference, so the update has to run before this returns.
void updateAgent(TaskRegistry* registry, const QString& id, const std::function<void(LocalAgentTaskState&)>& update)
{
    if (registry)
        registry->updateTaskState<LocalAgentTaskState>(id, update);
}

} // namespace

// The status is set before the state is handed over, so the registry receives it already running.
void registerAsyncAgent(TaskRegistry* registry, std::shared_ptr<LocalAgentTaskState> state)
{
    state->status = TaskStatus::running;
    if (registry)
        registry->registerTask(std::move(state));
}

ForegroundHandle registerAgentForeground(TaskRegistry* registry, std::shared_ptr<LocalAgentTaskState> state)
{
    state->isBackgrounded = false;
    state->status = TaskStatus::running;
    // Copied first, because the move below leaves state empty and the signal lookup still needs
    // the id.
    const QString id = state->id;
    if (registry)
        registry->registerTask(std::move(state));
    return ForegroundHandle{backgroundSignalFor(id)};
}

// Finds or creates the signal, so asking for an id for the first time inserts an entry. That entry
// stays in the table until the agent is unregistered or killed.
SharedFuture<void> backgroundSignalFor(const QString& agentId)
{
    auto& table = backgroundSignals();
    auto it = table.find(agentId);
    if (it == table.end())
        it = table.insert(agentId, Completer<void>());
    return it->future();
}

// Drops the entry without completing it; killAsyncAgent is the one that completes a signal.
void unregisterAgentForeground(const QString& agentId)
{
    backgroundSignals().remove(agentId);
}

void completeAgentTask(TaskRegistry* registry, const AgentToolResult& result, const QString& agentId)
{
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) {
        // A task that already ended keeps its first outcome: completing a killed agent changes
        // neither its status nor its end time, and stores no result.
        if (isTerminalTaskStatus(s.status))
            return;
        s.status = TaskStatus::completed;
        s.endTime = QDateTime::currentDateTimeUtc();
        s.result = result;
    });
}

void failAgentTask(const QString& error, TaskRegistry* registry, const QString& agentId)
{
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) {
        // The same first-end-wins rule as in completeAgentTask, so an error that arrives after
        // completion is not recorded.
        if (isTerminalTaskStatus(s.status))
            return;
        s.status = TaskStatus::failed;
        s.endTime = QDateTime::currentDateTimeUtc();
        s.error = error;
    });
}

// Raises the abort flag, marks the task killed, then releases a waiting foreground run. The id is
// taken by value because a coroutine may outlive the caller's argument.
Task<void> killAsyncAgent(QString agentId, TaskRegistry* registry)
{
    const auto state = agentTask(registry, agentId);
    if (!state)
        co_return;
    // Set before the status check, so the flag goes up even if the task has already ended; a run
    // polling it sees the stop.
    state->abort.abort();
    updateAgent(registry, agentId, [](LocalAgentTaskState& s) {
        if (isTerminalTaskStatus(s.status))
            return;
        s.status = TaskStatus::killed;
        s.endTime = QDateTime::currentDateTimeUtc();
    });
    auto& table = backgroundSignals();
    auto it = table.find(agentId);
    if (it != table.end()) {
        // The completer is copied out and its entry erased before completion, so code woken by the
        // signal finds the table already without this agent, and a change it makes there cannot
        // disturb the iterator.
        Completer<void> completer = *it;
        table.erase(it);
        completer.complete();
    }
}

void ensureLocalAgentKillerRegistered()
{
    // The initialiser of a static local runs once, even with concurrent callers, so repeated calls
    // register the killer a single time.
    static const bool registered = [] {
        registerTaskKiller(TaskType::localAgent, &killAsyncAgent);
        return true;
    }();
    (void)registered;
}

void updateAgentProgress(const QString& agentId, const AgentProgress& progress, TaskRegistry* registry)
{
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) { s.progress = progress; });
}

void appendMessageToLocalAgent(const QString& agentId, const QString& text, TaskRegistry* registry)
{
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) {
        s.messages.append(text);
        while (s.messages.size() > LocalAgentTaskState::kMaxMessages)
            s.messages.removeFirst();
    });
}

void queuePendingMessage(const QString& agentId, const QString& message, TaskRegistry* registry)
{
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) { s.pendingMessages.append(message); });
}

QStringList drainPendingMessages(const QString& agentId, TaskRegistry* registry)
{
    const auto state = agentTask(registry, agentId);
    if (!state || state->pendingMessages.isEmpty())
        return {};
    QStringList drained;
    // The exchange takes the queue and leaves it empty in one update, so a message is handed out
    // once and in the order it was queued.
    updateAgent(registry, agentId, [&](LocalAgentTaskState& s) { drained = std::exchange(s.pendingMessages, {}); });
    return drained;
}

QString escapeNotificationText(const QString& text)
{
    QString out = text;
    // The ampersand has to go first: done after the others, it would turn the &lt; made from <
    // into &amp;lt;.
    out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
    out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
    out.replace(QLatin1Char('\''), QStringLiteral("&apos;"));
    return out;
}

QString renderTaskNotification(const TaskNotificationFields& f)
{
    QString out = QStringLiteral("<task-notification>\n");
    const auto element = [&out](const char* name, const QString& value) {
        // Both values go into one arg call, which substitutes in a single pass; a value that
        // itself contains %1 is therefore left as it is.
        out += QStringLiteral("  <%1>%2</%1>\n").arg(QLatin1String(name), escapeNotificationText(value));
    };
    element("task-id", f.taskId);
    element("task-type", taskTypeWireName(f.taskType));
    // Absent and empty are treated alike: the element is left out. The output file, in contrast,
    // is written even when empty.
    if (f.toolUseId && !f.toolUseId->isEmpty())
        element("tool-use-id", *f.toolUseId);
    element("output-file", f.outputFile);
    element("status", taskStatusName(f.status));
    element("summary", f.summary);
    if (f.result && !f.result->isEmpty())
        element("result", *f.result);
    if (f.usageOf)
        out += QStringLiteral("  <usage><total_tokens>%1</total_tokens><tool_uses>%2</tool_uses><duration_ms>%3</duration_ms></usage>\n")
                   .arg(f.usageOf->totalTokens)
                   .arg(f.usageOf->toolUseCount)
                   .arg(f.usageOf->durationMs);
    if (f.exitCode)
        out += QStringLiteral("  <exit-code>%1</exit-code>\n").arg(*f.exitCode);
    out += QStringLiteral("</task-notification>");
    return out;
}

void enqueueAgentNotification(TaskRegistry* registry, const QString& agentId)
{
    const auto state = agentTask(registry, agentId);
    // Three ways out: no such agent, already notified, or still running. Calling this before the
    // end is recorded therefore sends nothing and leaves the later notification possible.
    if (!state || state->notified || !isTerminalTaskStatus(state->status))
        return;
    QString summary = QStringLiteral("Agent \"") + state->description + QLatin1Char('"');
    switch (state->status) {
    case TaskStatus::completed:
        summary += QStringLiteral(" completed");
        break;
    case TaskStatus::killed:
        summary += QStringLiteral(" was stopped");
        break;
    case TaskStatus::failed:
        summary += QStringLiteral(" failed: ") + state->error.value_or(QStringLiteral("unknown"));
        break;
    default:
        summary += QStringLiteral(" running");
        break;
    }
    TaskNotificationFields f;
    f.taskId = state->id;
    f.taskType = TaskType::localAgent;
    f.toolUseId = state->toolUseId;
    f.outputFile = state->outputFile;
    f.status = state->status;
    f.summary = summary;
    // A real result wins. A killed agent without one offers its newest text instead, while a
    // failed one has its error in the summary.
    if (state->result)
        f.result = state->result->content;
    else if (state->status == TaskStatus::killed && !state->messages.isEmpty())
        f.result = state->messages.last();
    f.usageOf = state->result;
    const QString text = renderTaskNotification(f);
    if (const TaskNotificationSink& sink = taskNotificationSink())
        sink(state->sessionId, text);
    updateAgent(registry, agentId, [](LocalAgentTaskState& s) { s.notified = true; });
}

} // namespace tallisk
