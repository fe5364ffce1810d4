#pragma once

#include "services/cron_persistence.h"
#include "utils/async/task.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

// The scheduled prompts of the signed-in user, in the order added; durable ones are written
// through the persistence when there is one.
class CronStore {
public:
    explicit CronStore(std::unique_ptr<FileCronPersistence> persistence = nullptr);
    ~CronStore();

    QList<CronTask> list() const { return tasks_; }
    qsizetype length() const { return tasks_.size(); }
    // Durable tasks can be written (a signed-in user's store).
    bool hasPersistence() const { return persistence_ != nullptr; }
    std::optional<CronTask> get(const QString& id) const;
    // Merges the file's tasks; tasks already in memory win. When the file could neither be
    // read nor moved aside, the error reaches the caller and later writes are refused, so
    // the file is never replaced by what memory alone holds.
    Task<void> load();
    // A new id (eight lowercase hexadecimal digits) for the task; durable tasks are written.
    Task<CronTask> add(CronTask task);
    Task<bool> remove(QString id);
    Task<void> markFired(QString id, qint64 atMs);

private:
    Task<void> persist();
    QString newId() const;

    std::unique_ptr<FileCronPersistence> persistence_;
    QList<CronTask> tasks_;
    bool writesRefused_ = false;
};

} // namespace tallisk
