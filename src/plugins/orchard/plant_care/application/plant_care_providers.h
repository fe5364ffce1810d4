#pragma once

#include "plugins/orchard/plant_care/data/care_log_repository.h"
#include "plugins/orchard/plant_library/application/local_list_watch.h"
#include "plugins/orchard/plant_care/data/care_schedule_repository.h"
#include "plugins/orchard/plant_care/data/orchard_schedule_adapter.h"
#include "plugins/orchard/plant_care/types/care_schedule_models.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <QtCore/QMap>

#include <memory>

namespace tallisk {

// Fails with "careLogRepositoryProvider read before sign-in." while nobody is signed in.
extern const Provider<std::shared_ptr<CareLogRepository>> careLogRepositoryProvider;
extern const Provider<LocalListWatch<CareLogEntity>> recentCareLogsProvider;
extern const ProviderFamily<LocalListWatch<CareLogEntity>, QString> careLogsByTreeProvider;

// Fails with "careScheduleRepositoryProvider read before sign-in." while nobody is signed in.
extern const Provider<std::shared_ptr<CareScheduleRepository>> careScheduleRepositoryProvider;
extern const Provider<std::shared_ptr<OrchardScheduleAdapter>> orchardScheduleAdapterProvider;
extern const Provider<LocalListWatch<ManualCareTask>> allManualTasksStreamProvider;
extern const Provider<LocalListWatch<CareScheduleCompletion>> allCompletionsStreamProvider;
extern const ProviderFamily<LocalListWatch<ScheduleTask>, QString> domainScheduleTasksProvider;
extern const ProviderFamily<LocalListWatch<ScheduleCompletion>, QString> domainScheduleCompletionsProvider;

// Every occurrence of the enabled schedule-capable domains, by date.
extern const Provider<AsyncNotifier<QList<DailyTaskItem>>> dailyTasksProvider;
// The open occurrences of each bucket; the three buckets are always there.
extern const Provider<AsyncNotifier<QMap<TaskBucket, QList<DailyTaskItem>>>> dailyTasksGroupedProvider;
extern const ProviderFamily<AsyncNotifier<QList<DailyTaskItem>>, QString> dailyTasksForTreeProvider;

// The domains the daily list draws on: the enabled ones with the schedule capability.
QList<std::pair<QString, QString>> scheduleDomainsOf(StateContainer& container);


// What the user does with one occurrence: done (for an orchard occurrence with a tree, after
// an inspection care log), skipped, or open again; each refreshes the daily views.
class CareScheduleMutator {
public:
    explicit CareScheduleMutator(StateContainer& container) : container_(&container) {}
    Task<void> markDone(DailyTaskItem item);
    Task<void> markSkipped(DailyTaskItem item);
    Task<void> clear(DailyTaskItem item);

private:
    Task<void> record(DailyTaskItem item, std::optional<CareCompletionStatus> status);
    Task<std::optional<QString>> writeCareLog(const DailyTaskItem& item);
    void invalidateAll(const QString& treeId);
    void invalidateAllGeneric(const QString& domainId);

    StateContainer* container_;
};

extern const Provider<std::shared_ptr<CareScheduleMutator>> careScheduleMutatorProvider;

} // namespace tallisk
