#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

// A one-off or recurring task of a domain (the persona).
struct ScheduleTask {
    QString id{};
    QString userId{};
    QString persona{};
    QString title{};
    std::optional<QString> notes{};
    QDateTime dueDate{};
    std::optional<qint64> repeatEveryDays{};
    std::optional<QString> associatedId{};
    std::optional<QDateTime> archivedAt{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    bool operator==(const ScheduleTask&) const = default;

    Json toJson() const;
    QString toString() const;
    // Throws for a missing or wrongly typed required value.
    static ScheduleTask fromRow(const Json& row);
};

// Done or skipped, for one occurrence (its yyyy-MM-dd key) of a task.
struct ScheduleCompletion {
    QString id{};
    QString userId{};
    QString persona{};
    std::optional<QString> associatedId{};
    QString sourceId{};
    QString occurrenceKey{};
    QString status{};
    QDateTime completedAt{};
    std::optional<QString> notes{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    bool operator==(const ScheduleCompletion&) const = default;

    Json toJson() const;
    QString toString() const;
    static ScheduleCompletion fromRow(const Json& row);
};


// The one schedule interface of every domain; the orchard one keeps its tasks elsewhere.
class ScheduleRepository {
public:
    virtual ~ScheduleRepository() = default;
    // Not archived, ascending due date; a single empty list when nobody is signed in.
    virtual std::unique_ptr<QObject> watchAllTasks(QString persona, std::function<void(QList<ScheduleTask>)> onList) = 0;
    virtual std::unique_ptr<QObject> watchAllCompletions(QString persona, std::function<void(QList<ScheduleCompletion>)> onList) = 0;
    virtual Task<QList<ScheduleTask>> tasksForDomain(QString persona, std::optional<QString> associatedId) = 0;
    virtual Task<QList<ScheduleCompletion>> completionsForDomain(QString persona, std::optional<QString> associatedId) = 0;
    virtual Task<ScheduleTask> createTask(QString persona, QString title, QDateTime dueDate, std::optional<QString> notes,
                                          std::optional<qint64> repeatEveryDays, std::optional<QString> associatedId) = 0;
    virtual Task<void> archiveTask(QString taskId) = 0;
    virtual Task<ScheduleCompletion> upsertCompletion(QString persona, QString sourceId, QString occurrenceKey, QString status,
                                                      std::optional<QString> associatedId, std::optional<QString> notes) = 0;
    virtual Task<void> clearCompletion(QString persona, QString sourceId, QString occurrenceKey, std::optional<QString> associatedId) = 0;
};

} // namespace tallisk
