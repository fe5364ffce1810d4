/*
 * Tracks one memory-consolidation run as an entry in a TaskRegistry. startDreamTask registers the
 * entry as running, addDreamTurn adds progress, and a completion, failure or kill closes it. After
 * registration these functions change the entry only inside updateTaskState callbacks, found by
 * task id, and the first terminal status stays. dreamTaskHooksFor wraps the functions so that a
 * caller can report without knowing the registry.
 */
#include "tasks/dream/dream_task.h"

#include "tasks/stop_task.h"
#include "tasks/task_registry.h"
#include "utils/i18n/i18n.h"

#include <memory>

namespace tallisk {

DreamTaskState::DreamTaskState(QString id, TurnCancelToken token)
    : TaskStateBase(I18N_NOOP(QStringLiteral("Consolidating memories")), std::move(id), QString(), std::nullopt, TaskType::dream),
      cancelToken(std::move(token))
{
}

QString startDreamTask(TurnCancelToken cancelToken, std::function<Task<void>()> rollback, TaskRegistry* registry,
                       int sessionsToReview)
{
    auto state = std::make_shared<DreamTaskState>(generateTaskId(TaskType::dream), std::move(cancelToken));
    state->status = TaskStatus::running;
    // Set before registration, so the registry never receives a dream entry that still counts as
    // not notified.
    state->notified = true;
    state->sessionsReviewing = sessionsToReview;
    state->rollback = std::move(rollback);
    // Copied before the move below, which may leave state null.
    const QString id = state->id;
    registry->registerTask(std::move(state));
    return id;
}

void addDreamTurn(const QString& taskId, const QString& text, int toolUseCount, const QStringList& writtenPaths,
                  TaskRegistry* registry)
{
    registry->updateTaskState<DreamTaskState>(taskId, [&](DreamTaskState& t) {
        QStringList fresh;
        // Checks the stored paths and this call's own, so {"a.md", "a.md"} adds one entry.
        for (const QString& p : writtenPaths)
            if (!t.writtenPaths.contains(p) && !fresh.contains(p))
                fresh << p;
        if (text.isEmpty() && toolUseCount == 0 && fresh.isEmpty())
            return;
        // A new path alone adds no turn. With 30 turns held, an append makes 31 and remove(0, 1)
        // drops the oldest.
        if (!text.isEmpty() || toolUseCount != 0) {
            t.turns.append(DreamTurn{text, toolUseCount});
            if (t.turns.size() > DreamTaskState::kMaxTurns)
                t.turns.remove(0, t.turns.size() - DreamTaskState::kMaxTurns);
        }
        t.writtenPaths += fresh;
    });
}

namespace {
void finishDream(const QString& taskId, TaskRegistry* registry, TaskStatus status)
{
    registry->updateTaskState<DreamTaskState>(taskId, [status](DreamTaskState& t) {
        // A late report must not overwrite the status or end time of a task that already ended.
        if (isTerminalTaskStatus(t.status))
            return;
        t.status = status;
        t.endTime = QDateTime::currentDateTime();
        t.notified = true;
    });
}
} // namespace

void completeDreamTask(const QString& taskId, TaskRegistry* registry)
{
    finishDream(taskId, registry, TaskStatus::completed);
}

void failDreamTask(const QString& taskId, TaskRegistry* registry)
{
    finishDream(taskId, registry, TaskStatus::failed);
}

Task<void> killDreamTask(QString taskId, TaskRegistry* registry)
{
    if (!std::dynamic_pointer_cast<DreamTaskState>(registry->get(taskId)))
        co_return;
    std::function<Task<void>()> rollback;
    // The callback is no coroutine and cannot co_await, so it copies rollback out to be awaited
    // afterwards. For an ended task the copy stays empty: nothing is cancelled or rolled back.
    registry->updateTaskState<DreamTaskState>(taskId, [&rollback](DreamTaskState& t) {
        if (isTerminalTaskStatus(t.status))
            return;
        t.abort();
        rollback = t.rollback;
        t.status = TaskStatus::killed;
        t.endTime = QDateTime::currentDateTime();
        t.notified = true;
    });
    if (rollback)
        co_await rollback();
}

DreamTaskHooks dreamTaskHooksFor(TaskRegistry* registry)
{
    // Each hook captures the raw registry pointer, so the registry must outlive the hooks.
    DreamTaskHooks hooks;
    hooks.start = [registry](int sessions, std::optional<qint64>, TurnCancelToken token, std::function<Task<void>()> rollback) {
        return startDreamTask(std::move(token), std::move(rollback), registry, sessions);
    };
    hooks.complete = [registry](const QString& id) { completeDreamTask(id, registry); };
    hooks.fail = [registry](const QString& id, const QString&) { failDreamTask(id, registry); };
    hooks.addTurn = [registry](const QString& id, const QString& text, int count, const QStringList& paths) {
        addDreamTurn(id, text, count, paths, registry);
    };
    return hooks;
}

void ensureDreamKillerRegistered()
{
    // The static's initialiser runs once, even with concurrent callers; the comma expression only
    // gives it a value.
    static const bool once = (registerTaskKiller(TaskType::dream, killDreamTask), true);
    (void)once;
}

} // namespace tallisk
