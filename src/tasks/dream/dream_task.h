#pragma once

#include "tasks/task.h"
#include "utils/async/task.h"
#include "utils/hooks/turn_cancel_token.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

class TaskRegistry;

struct DreamTurn {
    QString text;
    int toolUseCount = 0;
    bool operator==(const DreamTurn&) const = default;
};

// A memory-consolidation run in the task panel. It never sends a task notification.
class DreamTaskState : public TaskStateBase {
public:
    static constexpr int kMaxTurns = 30;

    DreamTaskState(QString id, TurnCancelToken cancelToken);

    int sessionsReviewing = 0;
    QStringList writtenPaths;
    QList<DreamTurn> turns; // the newest kMaxTurns
    // The consolidator's undo of its lock, called when the task is killed.
    std::function<Task<void>()> rollback;
    TurnCancelToken cancelToken;

    void abort() { cancelToken.cancel(); }
};

// What the consolidator reports through; the composition root binds them to a registry.
struct DreamTaskHooks {
    std::function<QString(int sessionsToReview, std::optional<qint64> previousConsolidationMs, TurnCancelToken cancelToken,
                          std::function<Task<void>()> rollback)>
        start;
    std::function<void(const QString& taskId)> complete;
    std::function<void(const QString& taskId, const QString& error)> fail;
    std::function<void(const QString& taskId, const QString& text, int toolUseCount, const QStringList& writtenPaths)> addTurn;
};

// The hooks bound to one conversation's registry, for the consolidator of that conversation.
DreamTaskHooks dreamTaskHooksFor(TaskRegistry* registry);

QString startDreamTask(TurnCancelToken cancelToken, std::function<Task<void>()> rollback, TaskRegistry* registry,
                       int sessionsToReview);
void addDreamTurn(const QString& taskId, const QString& text, int toolUseCount, const QStringList& writtenPaths,
                  TaskRegistry* registry);
void completeDreamTask(const QString& taskId, TaskRegistry* registry);
void failDreamTask(const QString& taskId, TaskRegistry* registry);
// Cancels the run and calls its rollback, unless the task already ended.
Task<void> killDreamTask(QString taskId, TaskRegistry* registry);
void ensureDreamKillerRegistered();

} // namespace tallisk
