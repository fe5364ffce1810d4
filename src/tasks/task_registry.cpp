/*
 * Keeps a conversation's tasks by id from registration to removal. Registering opens a diagnostic
 * operation; each applied update passes through afterUpdate, which closes the operation on a
 * terminal status and starts the timer that later removes the task. After dispose, lookups answer
 * empty, and registrations and updates are ignored.
 */
#include "tasks/task_registry.h"

#include "utils/delay_timer.h"
#include "utils/failures.h"

namespace tallisk {

TaskRegistry::TaskRegistry(std::optional<QString> sessionId) : sessionId_(std::move(sessionId)) {}

TaskRegistry::~TaskRegistry()
{
    dispose();
}

QHash<QString, std::shared_ptr<TaskStateBase>> TaskRegistry::snapshot() const
{
    return disposed_ ? QHash<QString, std::shared_ptr<TaskStateBase>>() : tasks_;
}

std::shared_ptr<TaskStateBase> TaskRegistry::get(const QString& id) const
{
    if (disposed_)
        return nullptr;
    return tasks_.value(id);
}

bool TaskRegistry::hasRunningTask() const
{
    for (const auto& t : snapshot())
        if (!isTerminalTaskStatus(t->status))
            return true;
    return false;
}

void TaskRegistry::registerTask(std::shared_ptr<TaskStateBase> state)
{
    if (disposed_ || !state)
        return;
    if (tasks_.contains(state->id))
        throw StateError(QStringLiteral("Task already registered: ") + state->id);
    if (sessionId_)
        state->sessionId = sessionId_;
    tasks_.insert(state->id, state);
    Json fields{{"task_id", state->id}, {"phase", taskTypeWireName(state->type)}, {"stage", taskStatusName(state->status)}};
    if (sessionId_)
        fields["session_id"] = *sessionId_;
    const DiagnosticOperation op = Diagnostics::startOperation(QStringLiteral("task.runtime"), fields);
    // A task that has already ended gets its operation closed at once. Its eviction timer starts
    // only with a later update.
    if (isTerminalTaskStatus(state->status))
        op.finish(taskStatusName(state->status));
    else
        operations_.insert(state->id, op);
    Q_EMIT changed();
}

void TaskRegistry::afterUpdate(const QString& id, TaskStatus before)
{
    // A shared copy, so the task outlives a listener of changed() that evicts it.
    const auto task = tasks_.value(id);
    if (task) {
        const auto op = operations_.constFind(id);
        if (isTerminalTaskStatus(task->status)) {
            // A further update of an ended task finds no operation left, so none is finished
            // twice.
            if (op != operations_.cend()) {
                op->finish(taskStatusName(task->status));
                operations_.erase(op);
            }
        } else if (task->status != before && op != operations_.cend()) {
            op->checkpoint(taskStatusName(task->status));
        }
    }
    Q_EMIT changed();
    // changed() may have disposed of the registry.
    if (!disposed_ && task && isTerminalTaskStatus(task->status))
        scheduleEviction(id);
}

void TaskRegistry::scheduleEviction(const QString& id)
{
    // Every terminal update restarts the wait: completed at 0 s and marked notified at 2 s, a task
    // leaves at 7 s.
    if (DelayTimer* old = evictionTimers_.take(id))
        delete old;
    // A listener of changed() may have evicted the task already.
    if (!tasks_.contains(id))
        return;
    auto* timer = new DelayTimer(this);
    timer->setSingleShot(true);
    // A coarse timer may fire up to 5% early; a finished task stays its full 5 s.
    timer->setTimerType(Qt::PreciseTimer);
    connect(timer, &DelayTimer::timeout, this, [this, id] {
        const auto task = tasks_.value(id);
        if (task && isTerminalTaskStatus(task->status))
            evictTask(id);
    });
    evictionTimers_.insert(id, timer);
    timer->start(kEvictionDelayMs);
}

void TaskRegistry::evictTask(const QString& id)
{
    // This may run inside the timer's own timeout signal, where a plain delete would destroy the
    // sender in the middle of its emit.
    if (DelayTimer* timer = evictionTimers_.take(id))
        timer->deleteLater();
    if (disposed_ || !tasks_.remove(id))
        return;
    Q_EMIT changed();
}

void TaskRegistry::dispose()
{
    // The destructor calls this too, so a second call must do nothing.
    if (disposed_)
        return;
    for (DelayTimer* t : std::as_const(evictionTimers_))
        delete t;
    evictionTimers_.clear();
    // Closes the operations of tasks still open; the tasks keep their status.
    for (const DiagnosticOperation& op : std::as_const(operations_))
        op.finish(QStringLiteral("disposed"));
    operations_.clear();
    disposed_ = true;
    tasks_.clear();
}

} // namespace tallisk
