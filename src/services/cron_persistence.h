#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// One scheduled prompt.
struct CronTask {
    QString id;
    QString cron;
    QString prompt;
    qint64 createdAt = 0;
    bool recurring = false;
    bool durable = false; // not stored: every task read from the file is durable
    std::optional<qint64> lastFiredAt;
    // The conversation that created the task: its prompts go there, not to whichever
    // conversation happens to be open.
    std::optional<QString> sessionId;

    bool operator==(const CronTask&) const = default;
    Json toJson() const;
    static std::optional<CronTask> fromJson(const Json& json);
};

// The durable tasks of one user in "scheduled_tasks.json" of the user's cron folder.
class FileCronPersistence {
public:
    explicit FileCronPersistence(QString userId) : userId_(std::move(userId)) {}

    const QString& userId() const { return userId_; }
    QString filePath() const;

    // The valid tasks of the file; none for a missing file. A file that cannot be read as a
    // whole (not UTF-8, not JSON, not the expected shape) is moved aside first, so the next
    // write starts a new file instead of replacing it.
    Task<QList<CronTask>> readTasks();
    // Replaces the file atomically with these tasks in this order; errors reach the caller.
    Task<void> writeTasks(QList<CronTask> tasks);

private:
    QString userId_;
};

} // namespace tallisk
