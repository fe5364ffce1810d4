/*
 * Connects the care repositories to the providers that readers use, and derives the daily task
 * list from them. Repositories feed watched lists per table, tree or domain; dailyTasksProvider
 * tracks the settings, the trees and each domain's tasks and completions, and the grouped and
 * per-tree lists are derived from its result. CareScheduleMutator works in the other direction: it
 * writes a status through the repository of the item's domain and then invalidates the lists that
 * depend on it, so that they are built again.
 */
#include "plugins/orchard/plant_care/application/plant_care_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/settings_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/domain_models.h"
#include "plugins/orchard/plant_care/application/daily_task_list.h"
#include "plugins/orchard/plant_library/application/local_list_watch_impl.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/schedule/data/generic_schedule_repository.h"
#include "plugins/shared/user_table_rows.h"
#include "plugins/shared/user_tables.h"
#include "utils/failures.h"
#include "utils/uuid.h"

#include <QtCore/QDebug>

namespace tallisk {

namespace {

// Binds a table name to the readiness check, which gives a function without arguments. An empty
// check yields an empty function, so the receiver can still see that there is none; a wrapper
// around it would throw when called.
std::function<Task<void>()> readyFor(TableReadyFn ready, QString table)
{
    if (!ready)
        return {};
    // Both values are moved into the closure, which can thus outlive this call.
    return [ready = std::move(ready), table = std::move(table)] { return ready(table); };
}

} // namespace

// Instantiates the template with the bodies from the implementation header, once for each row type
// listed. Code that sees just the template's declaration can then link against these.
template class LocalListWatch<CareLogEntity>;
template class LocalListWatch<ManualCareTask>;
template class LocalListWatch<CareScheduleCompletion>;
template class LocalListWatch<ScheduleTask>;
template class LocalListWatch<ScheduleCompletion>;

const Provider<std::shared_ptr<CareLogRepository>> careLogRepositoryProvider(
    QStringLiteral("careLogRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<CareLogRepository> {
        const QString name = QStringLiteral("careLogRepositoryProvider");
        UserTableServices s = userTableServices(c, name, true);
        // The repository is built for one user, so reading this provider without a signed-in user
        // raises StateError instead of creating a repository with no owner.
        const std::optional<QString> user = backendUserId(s.client);
        if (!user)
            throw StateError(name + QStringLiteral(" read before sign-in."));
        return std::make_shared<CareLogRepositoryImpl>(*user, s.db, s.sync, tableReadiness(c));
    });

const Provider<LocalListWatch<CareLogEntity>> recentCareLogsProvider(QStringLiteral("recentCareLogsProvider"), [](StateContainer& c) {
    // The watch function below captures this shared pointer, so the repository lives at least as
    // long as that function.
    std::shared_ptr<CareLogRepository> repository = c.read(careLogRepositoryProvider);
    subscribeToDomain(c, SyncDomain::generic);
    return LocalListWatch<CareLogEntity>(tableReadiness(c), kCareLogsTable, [repository](auto onList, auto onError) {
        return repository->watchRecentLogs(std::move(onList), std::move(onError));
    });
});

const ProviderFamily<LocalListWatch<CareLogEntity>, QString> careLogsByTreeProvider(
    QStringLiteral("careLogsByTreeProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<CareLogRepository> repository = c.read(careLogRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        // Passes no readiness check and asks for the local rows, whereas the task and completion
        // lists below wait on their table and use the fail setting.
        return LocalListWatch<CareLogEntity>({}, ListIfNotReady::showLocalRows, [repository, treeId](auto onList, auto onError) {
            return repository->watchLogsForTree(treeId, std::move(onList), std::move(onError));
        });
    });

const Provider<std::shared_ptr<CareScheduleRepository>> careScheduleRepositoryProvider(
    QStringLiteral("careScheduleRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<CareScheduleRepository> {
        UserTableServices s = userTableServices(c, QStringLiteral("careScheduleRepositoryProvider"), true);
        // Takes the client rather than a user id, so unlike the care log provider it makes no
        // sign-in check of its own here.
        return std::make_shared<CareScheduleRepositoryImpl>(s.client, s.db, s.sync);
    });

const Provider<std::shared_ptr<OrchardScheduleAdapter>> orchardScheduleAdapterProvider(
    QStringLiteral("orchardScheduleAdapterProvider"),
    [](StateContainer& c) { return std::make_shared<OrchardScheduleAdapter>(c.read(careScheduleRepositoryProvider)); });

const Provider<LocalListWatch<ManualCareTask>> allManualTasksStreamProvider(QStringLiteral("allManualTasksStreamProvider"), [](StateContainer& c) {
    std::shared_ptr<CareScheduleRepository> repository = c.read(careScheduleRepositoryProvider);
    subscribeToDomain(c, SyncDomain::generic);
    // The readiness asked for is that of the table being watched. A list over another table must
    // name that table instead, or it would wait for the wrong one.
    return LocalListWatch<ManualCareTask>(readyFor(tableReadiness(c), kManualCareTasksTable), ListIfNotReady::fail, [repository](auto onList, auto onError) {
        return repository->watchAllManualTasks(std::move(onList), std::move(onError));
    });
});

const Provider<LocalListWatch<CareScheduleCompletion>> allCompletionsStreamProvider(
    QStringLiteral("allCompletionsStreamProvider"), [](StateContainer& c) {
        std::shared_ptr<CareScheduleRepository> repository = c.read(careScheduleRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<CareScheduleCompletion>(readyFor(tableReadiness(c), kCareCompletionsTable), ListIfNotReady::fail, [repository](auto onList, auto onError) {
            return repository->watchAllCompletions(std::move(onList), std::move(onError));
        });
    });

const ProviderFamily<LocalListWatch<ScheduleTask>, QString> domainScheduleTasksProvider(
    QStringLiteral("domainScheduleTasksProvider"), [](StateContainer& c, const QString& domainId) {
        // The repository is chosen by domain id, so the orchard and the other domains are read
        // along the same path.
        std::shared_ptr<ScheduleRepository> repository = c.read(scheduleRepositoryFamily(domainId));
        subscribeToDomain(c, SyncDomain::generic);
        // Readiness of the generic table for every domain, the orchard's included: its care
        // tables come with the same generic pull.
        return LocalListWatch<ScheduleTask>(readyFor(tableReadiness(c), kSchedulesTable), ListIfNotReady::fail, [repository, domainId](auto onList, auto) {
            // This watch takes a callback for the list alone, so the error callback stays unnamed.
            return repository->watchAllTasks(domainId, std::move(onList));
        });
    });

const ProviderFamily<LocalListWatch<ScheduleCompletion>, QString> domainScheduleCompletionsProvider(
    QStringLiteral("domainScheduleCompletionsProvider"), [](StateContainer& c, const QString& domainId) {
        std::shared_ptr<ScheduleRepository> repository = c.read(scheduleRepositoryFamily(domainId));
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<ScheduleCompletion>(readyFor(tableReadiness(c), kScheduleCompletionsTable), ListIfNotReady::fail, [repository, domainId](auto onList, auto) {
            return repository->watchAllCompletions(domainId, std::move(onList));
        });
    });

// Gives the id and name of each enabled domain that is registered and can hold a schedule. The
// order is kept and reaches the user: it decides how items of the same day are sorted in the daily
// list.
QList<std::pair<QString, QString>> scheduleDomainsOf(StateContainer& c)
{
    const std::optional<UserSettings>& settings = c.read(userSettingsProvider).value();
    // Until settings are available, the defaults of a new UserSettings decide which domains are
    // enabled.
    const QStringList enabled = settings ? settings->enabledPersonaIds : UserSettings{}.enabledPersonaIds;
    QList<std::pair<QString, QString>> out;
    for (const QString& id : enabledPersonaDomainIds(enabled)) {
        std::shared_ptr<const Domain> domain = DomainRegistry::get(id);
        if (domain && domain->capabilities().contains(CapabilityType::schedule))
            out.append({id, domain->name()});
    }
    return out;
}

namespace {

// Tracks one input of the daily list and notes its state in flags shared by all inputs. The flags
// are set and never cleared here, so one failed or loading input is enough to mark the whole list;
// of several errors the last is kept. T has to be named by the caller, N is deduced.
template <typename T, typename N>
const AsyncValue<QList<T>>* trackedList(StateContainer& c, const Provider<N>& provider, std::exception_ptr& error, bool& loading)
{
    const AsyncValue<QList<T>>& v = c.track(provider).value();
    // An error counts even if an older value is still there. An input without an error is loading
    // only while it has no value at all.
    if (v.kind == AsyncValue<QList<T>>::Kind::error)
        error = v.error;
    else if (!v.value)
        loading = true;
    // Points at the provider's own value, not at a copy.
    return &v;
}

} // namespace

// Builds the daily list from the settings, the trees and each domain's tasks and completions. The
// outcome is a failure, loading or the finished list, never a list of just some domains.
const Provider<AsyncNotifier<QList<DailyTaskItem>>> dailyTasksProvider(QStringLiteral("dailyTasksProvider"), [](StateContainer& c) {
    using Value = AsyncValue<QList<DailyTaskItem>>;
    std::exception_ptr error;
    bool loading = false;
    QList<DailyDomainSchedule> inputs;
    const AsyncValue<QList<TreeEntity>>* trees = nullptr;
    try {
        (void)c.track(userSettingsProvider);
        // This only reads the settings. The track call before it is what rebuilds the list when
        // the enabled domains change.
        const QList<std::pair<QString, QString>> domains = scheduleDomainsOf(c);
        trees = trackedList<TreeEntity>(c, allTreesStreamProvider, error, loading);
        // Goes through all domains even after one is found loading, so that every input is tracked
        // in the same pass and a change in any of them rebuilds the list.
        for (const auto& [id, name] : domains) {
            const auto* tasks = trackedList<ScheduleTask>(c, domainScheduleTasksProvider(id), error, loading);
            const auto* completions = trackedList<ScheduleCompletion>(c, domainScheduleCompletionsProvider(id), error, loading);
            // A domain left out here has already set the error or the loading flag, so the
            // shortened inputs are not used.
            if (tasks->value && completions->value)
                inputs << DailyDomainSchedule{id, name, *tasks->value, *completions->value};
        }
    } catch (const std::exception&) {
        // Signed out, an input cannot be built: the list says so instead of failing its reader.
        error = std::current_exception();
    }
    // Checked before loading, so a failed input is shown at once instead of being hidden behind
    // others that still load.
    if (error)
        return AsyncNotifier<QList<DailyTaskItem>>(Value::failure(error));
    if (loading)
        return AsyncNotifier<QList<DailyTaskItem>>(Value::loading());
    // With neither flag set, trees points to a value that is present. The current time is taken
    // once per build and fixes the buckets until the next one.
    return AsyncNotifier<QList<DailyTaskItem>>(Value::data(computeDailyTasks(inputs, *trees->value, QDateTime::currentDateTime())));
});

const Provider<AsyncNotifier<QMap<TaskBucket, QList<DailyTaskItem>>>> dailyTasksGroupedProvider(
    QStringLiteral("dailyTasksGroupedProvider"), [](StateContainer& c) {
        using Grouped = QMap<TaskBucket, QList<DailyTaskItem>>;
        // Passes on the error and loading states of the full list and groups it only when there is
        // a value, so both providers agree on their state.
        const AsyncValue<QList<DailyTaskItem>>& all = c.track(dailyTasksProvider).value();
        if (all.kind == AsyncValue<QList<DailyTaskItem>>::Kind::error)
            return AsyncNotifier<Grouped>(AsyncValue<Grouped>::failure(all.error));
        if (!all.value)
            return AsyncNotifier<Grouped>(AsyncValue<Grouped>::loading());
        return AsyncNotifier<Grouped>(AsyncValue<Grouped>::data(groupOpenDailyTasks(*all.value)));
    });

const ProviderFamily<AsyncNotifier<QList<DailyTaskItem>>, QString> dailyTasksForTreeProvider(
    QStringLiteral("dailyTasksForTreeProvider"), [](StateContainer& c, const QString& treeId) {
        using Value = AsyncValue<QList<DailyTaskItem>>;
        const Value& all = c.track(dailyTasksProvider).value();
        if (all.kind == Value::Kind::error)
            return AsyncNotifier<QList<DailyTaskItem>>(Value::failure(all.error));
        if (!all.value)
            return AsyncNotifier<QList<DailyTaskItem>>(Value::loading());
        // Compares the associated id alone, not the domain. Done and skipped items stay in, unlike
        // in the grouped list.
        QList<DailyTaskItem> mine;
        for (const DailyTaskItem& item : *all.value)
            if (item.associatedId == treeId)
                mine << item;
        return AsyncNotifier<QList<DailyTaskItem>>(Value::data(std::move(mine)));
    });

// Writes a care log for a finished task and returns the id of the stored log. The item is taken by
// reference across a suspension, so the caller must keep it alive until the task ends; record does
// so by awaiting it while holding its own copy.
Task<std::optional<QString>> CareScheduleMutator::writeCareLog(const DailyTaskItem& item)
{
    std::shared_ptr<CareLogRepository> logs = container_->read(careLogRepositoryProvider);
    // Checked before the log is built, as the log needs its owner's id.
    const std::optional<QString> user = backendUserId(container_->read(supabaseClientProvider));
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    // UTC like every other stored time.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    CareLogEntity log;
    log.id = newUuidV4();
    log.treeId = item.associatedId;
    log.userId = *user;
    // Every finished task is logged as an inspection; what was done is told by the title and notes
    // in the log's text.
    log.actionType = CareActionType::inspection;
    log.notes = composeCareLogNotes(item.title, item.notes);
    log.performedAt = now;
    log.createdAt = now;
    auto creating = logs->createLog(std::move(log));
    const CareLogEntity stored = co_await std::move(creating);
    co_return stored.id;
}

// Stores a status for one occurrence, or removes it when none is given. The item is taken by value
// because the coroutine suspends and a reference could outlive the caller's object. Orchard items
// go through the care schedule repository, the others through the one for their domain.
Task<void> CareScheduleMutator::record(DailyTaskItem item, std::optional<CareCompletionStatus> status)
{
    if (item.domainId == kOrchardDomainId) {
        // Stays empty for a skipped or cleared task, for one without a tree and when writing the
        // log fails.
        std::optional<QString> careLogId;
        // A task without a tree has nothing to log on.
        if (status == CareCompletionStatus::done && !item.associatedId.isEmpty()) {
            // The log comes first because the completion stores its id. A failed log is only
            // reported and the completion is still written, but a cancellation is passed on, so
            // that nothing more is written.
            try {
                auto writing = writeCareLog(item);
                careLogId = co_await std::move(writing);
            } catch (const CancelledError&) {
                throw;
            } catch (...) {
                qWarning().noquote() << QStringLiteral("[CareSchedule] ✗ care_log write FAILED: ") + failureText(std::current_exception());
            }
        }
        std::shared_ptr<CareScheduleRepository> repository = container_->read(careScheduleRepositoryProvider);
        const CareScheduleCompletionKey key = item.key;
        if (status) {
            auto upserting = repository->upsertCompletion(key.occurrenceKey, key.sourceId, *status, key.source, key.associatedId, careLogId);
            co_await std::move(upserting);
        } else {
            auto clearing = repository->clearCompletion(key.occurrenceKey, key.sourceId, key.source, key.associatedId);
            co_await std::move(clearing);
        }
        // Reached only after the write has succeeded; if it throws, the lists are left as they
        // are.
        invalidateAll(item.associatedId);
        co_return;
    }
    std::shared_ptr<ScheduleRepository> repository = container_->read(scheduleRepositoryFamily(item.domainId));
    // Undoes the substitution in computeDailyTasks, which puts the domain id where a task has no
    // associated id. An item of "cooking" with the associated id "cooking" is thus stored without
    // one, and the completion's key matches again when read.
    const std::optional<QString> associated =
        item.associatedId == item.domainId ? std::nullopt : std::optional<QString>(item.associatedId);
    if (status) {
        auto upserting = repository->upsertCompletion(item.domainId, item.key.sourceId, item.key.occurrenceKey,
                                                      careCompletionStatusDbValue(*status), associated, std::nullopt);
        co_await std::move(upserting);
    } else {
        auto clearing = repository->clearCompletion(item.domainId, item.key.sourceId, item.key.occurrenceKey, associated);
        co_await std::move(clearing);
    }
    invalidateAllGeneric(item.domainId);
}

// These three differ just in the status they hand to record. They move the item on and return its
// task, without being coroutines themselves.
Task<void> CareScheduleMutator::markDone(DailyTaskItem item) { return record(std::move(item), CareCompletionStatus::done); }
Task<void> CareScheduleMutator::markSkipped(DailyTaskItem item) { return record(std::move(item), CareCompletionStatus::skipped); }
Task<void> CareScheduleMutator::clear(DailyTaskItem item) { return record(std::move(item), std::nullopt); }

// Drops the derived lists as well as the orchard completions. The per-tree lists are dropped for
// this one tree; the id is empty for a task without a tree.
void CareScheduleMutator::invalidateAll(const QString& treeId)
{
    container_->invalidate(dailyTasksProvider);
    container_->invalidate(dailyTasksGroupedProvider);
    container_->invalidate(dailyTasksForTreeProvider(treeId));
    container_->invalidate(careLogsByTreeProvider(treeId));
    container_->invalidate(allCompletionsStreamProvider);
}

// The counterpart for the other domains: beside the shared lists it drops the completions of the
// given domain and leaves those of the rest alone.
void CareScheduleMutator::invalidateAllGeneric(const QString& domainId)
{
    container_->invalidate(dailyTasksProvider);
    container_->invalidate(dailyTasksGroupedProvider);
    container_->invalidate(domainScheduleCompletionsProvider(domainId));
}

// The mutator is given the container itself and looks up its repositories at each call instead of
// keeping them.
const Provider<std::shared_ptr<CareScheduleMutator>> careScheduleMutatorProvider(
    QStringLiteral("careScheduleMutatorProvider"), [](StateContainer& c) { return std::make_shared<CareScheduleMutator>(c); });

} // namespace tallisk
