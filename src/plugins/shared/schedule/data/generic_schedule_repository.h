/*
 * Serves the schedule interface from two tables, one for tasks and one for completions. The watch
 * methods deliver lists through a callback and hand back a QObject the caller owns, while reads
 * and changes are coroutines to be awaited. The two private helpers take the table name as a
 * parameter, so one write path and one removal path can serve both kinds of row.
 */
#pragma once

#include "plugins/shared/schedule/types/schedule_models.h"

namespace tallisk {

// Just pointers to these are held, so declarations are enough here.
class BackendClient;
class GenericSyncService;
class LocalDatabase;

// Inline, so that all sources including this header share one object per table name.
inline const QString kSchedulesTable = QStringLiteral("g_user_schedules");
inline const QString kScheduleCompletionsTable = QStringLiteral("g_user_schedule_completions");

// Every domain's schedule but the orchard's, in the local generic rows: a change is written there
// together with its queued push, then pushed (only written locally without a sync service).
class GenericScheduleRepository : public ScheduleRepository {
public:
    using Readiness = std::function<Task<void>(QString table)>;

    // The client is kept as a plain pointer: it is not owned here and must outlive the repository,
    // whereas the database and the sync service are shared.
    GenericScheduleRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, Readiness ready)
        : client_(client), db_(std::move(db)), sync_(std::move(sync)), ready_(std::move(ready))
    {
    }

    std::unique_ptr<QObject> watchAllTasks(QString persona, std::function<void(QList<ScheduleTask>)> onList) override;
    std::unique_ptr<QObject> watchAllCompletions(QString persona, std::function<void(QList<ScheduleCompletion>)> onList) override;
    Task<QList<ScheduleTask>> tasksForDomain(QString persona, std::optional<QString> associatedId) override;
    Task<QList<ScheduleCompletion>> completionsForDomain(QString persona, std::optional<QString> associatedId) override;
    Task<ScheduleTask> createTask(QString persona, QString title, QDateTime dueDate, std::optional<QString> notes,
                                  std::optional<qint64> repeatEveryDays, std::optional<QString> associatedId) override;
    Task<void> archiveTask(QString taskId) override;
    Task<ScheduleCompletion> upsertCompletion(QString persona, QString sourceId, QString occurrenceKey, QString status,
                                              std::optional<QString> associatedId, std::optional<QString> notes) override;
    Task<void> clearCompletion(QString persona, QString sourceId, QString occurrenceKey, std::optional<QString> associatedId) override;

private:
    Task<void> write(QString table, Json row);
    Task<void> remove(QString table, QString id);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    Readiness ready_;
};

} // namespace tallisk
