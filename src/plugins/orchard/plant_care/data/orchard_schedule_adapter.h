#pragma once

#include "plugins/shared/schedule/types/schedule_models.h"

#include <memory>

namespace tallisk {

class CareScheduleRepository;
struct CareScheduleCompletion;
struct ManualCareTask;

// The orchard's care schedule behind the shared schedule interface: manual care tasks as
// schedule tasks, their completions as schedule completions. The domain id is not used.
class OrchardScheduleAdapter : public ScheduleRepository {
public:
    explicit OrchardScheduleAdapter(std::shared_ptr<CareScheduleRepository> repository) : repository_(std::move(repository)) {}

    std::unique_ptr<QObject> watchAllTasks(QString persona, std::function<void(QList<ScheduleTask>)> onList) override;
    std::unique_ptr<QObject> watchAllCompletions(QString persona, std::function<void(QList<ScheduleCompletion>)> onList) override;
    Task<QList<ScheduleTask>> tasksForDomain(QString persona, std::optional<QString> associatedId) override;
    Task<QList<ScheduleCompletion>> completionsForDomain(QString persona, std::optional<QString> associatedId) override;
    Task<ScheduleTask> createTask(QString persona, QString title, QDateTime dueDate, std::optional<QString> notes,
                                  std::optional<qint64> repeatEveryDays, std::optional<QString> associatedId) override;
    Task<void> archiveTask(QString taskId) override;
    // A status other than "done" or "skipped" is refused with a FormatError.
    Task<ScheduleCompletion> upsertCompletion(QString persona, QString sourceId, QString occurrenceKey, QString status,
                                              std::optional<QString> associatedId, std::optional<QString> notes) override;
    Task<void> clearCompletion(QString persona, QString sourceId, QString occurrenceKey, std::optional<QString> associatedId) override;

    static ScheduleTask mapTask(const ManualCareTask& task);
    static ScheduleCompletion mapCompletion(const CareScheduleCompletion& completion);

private:
    std::shared_ptr<CareScheduleRepository> repository_;
};

} // namespace tallisk
