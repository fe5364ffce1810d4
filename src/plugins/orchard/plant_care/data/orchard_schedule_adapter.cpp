/*
 * Presents the plant care repository through the general schedule interface by converting tasks
 * and completions into the shared types and forwarding calls. The shared association id carries
 * the tree id, and mapped items are marked with the orchard persona. The unnamed leading text
 * argument that most methods take is ignored, because this adapter serves a single domain. It
 * holds no lists of its own, so results are as current as the repository's.
 */
#include "plugins/orchard/plant_care/data/orchard_schedule_adapter.h"

#include "plugins/orchard/plant_care/data/care_schedule_repository.h"

namespace tallisk {

namespace {

const QString kOrchard = QStringLiteral("orchard");

// To appears only in the return type, so callers must name it, while the other two types are
// deduced. The order of the list is kept.
template <typename To, typename From, typename Map>
QList<To> mapAll(const QList<From>& list, Map map)
{
    QList<To> out;
    out.reserve(list.size());
    for (const From& item : list)
        out << map(item);
    return out;
}

} // namespace

ScheduleTask OrchardScheduleAdapter::mapTask(const ManualCareTask& t)
{
    ScheduleTask s;
    s.id = t.id;
    s.userId = t.userId;
    s.persona = kOrchard;
    s.title = t.title;
    s.notes = t.notes;
    s.dueDate = t.dueDate;
    s.repeatEveryDays = t.repeatEveryDays;
    s.associatedId = t.treeId;
    s.archivedAt = t.archivedAt;
    s.createdAt = t.createdAt;
    s.updatedAt = t.updatedAt;
    return s;
}

ScheduleCompletion OrchardScheduleAdapter::mapCompletion(const CareScheduleCompletion& c)
{
    ScheduleCompletion s;
    s.id = c.id;
    s.userId = c.userId;
    s.persona = kOrchard;
    s.associatedId = c.treeId;
    s.sourceId = c.sourceId;
    s.occurrenceKey = c.occurrenceKey;
    // The shared type holds the status as text; upsertCompletion converts it back with the
    // matching function, so the two must stay a pair.
    s.status = careCompletionStatusDbValue(c.status);
    s.completedAt = c.completedAt;
    s.createdAt = c.createdAt;
    s.updatedAt = c.updatedAt;
    return s;
}

std::unique_ptr<QObject> OrchardScheduleAdapter::watchAllTasks(QString, std::function<void(QList<ScheduleTask>)> onList)
{
    // The callback is captured by value because the watch goes on calling it after this method has
    // returned.
    return repository_->watchAllManualTasks(
        [onList](QList<ManualCareTask> tasks) { onList(mapAll<ScheduleTask>(tasks, &OrchardScheduleAdapter::mapTask)); },
        // The shared interface has no error path: a failed watch keeps its last list.
        [](std::exception_ptr) {});
}

std::unique_ptr<QObject> OrchardScheduleAdapter::watchAllCompletions(QString, std::function<void(QList<ScheduleCompletion>)> onList)
{
    return repository_->watchAllCompletions(
        [onList](QList<CareScheduleCompletion> list) { onList(mapAll<ScheduleCompletion>(list, &OrchardScheduleAdapter::mapCompletion)); },
        [](std::exception_ptr) {});
}

Task<QList<ScheduleTask>> OrchardScheduleAdapter::tasksForDomain(QString, std::optional<QString> associatedId)
{
    // With a tree, the result also includes tasks that belong to no tree; without one, it holds
    // every unarchived task.
    auto listing = repository_->manualTasksForTree(associatedId);
    co_return mapAll<ScheduleTask>(co_await std::move(listing), &OrchardScheduleAdapter::mapTask);
}

Task<QList<ScheduleCompletion>> OrchardScheduleAdapter::completionsForDomain(QString, std::optional<QString> associatedId)
{
    QList<CareScheduleCompletion> list;
    // The repository has separate calls for one tree and for all completions, so the optional id
    // is resolved here.
    if (associatedId) {
        auto listing = repository_->completionsForTree(*associatedId);
        list = co_await std::move(listing);
    } else {
        auto listing = repository_->getAllCompletions();
        list = co_await std::move(listing);
    }
    co_return mapAll<ScheduleCompletion>(list, &OrchardScheduleAdapter::mapCompletion);
}

Task<ScheduleTask> OrchardScheduleAdapter::createTask(QString, QString title, QDateTime dueDate, std::optional<QString> notes,
                                                      std::optional<qint64> repeatEveryDays, std::optional<QString> associatedId)
{
    // The repository takes these arguments in a different order from this method, with the title
    // near the end.
    auto creating = repository_->createManualTask(dueDate, notes, repeatEveryDays, title, associatedId);
    co_return mapTask(co_await std::move(creating));
}

Task<void> OrchardScheduleAdapter::archiveTask(QString taskId)
{
    auto archiving = repository_->archiveManualTask(taskId);
    co_await std::move(archiving);
}

Task<ScheduleCompletion> OrchardScheduleAdapter::upsertCompletion(QString, QString sourceId, QString occurrenceKey, QString status,
                                                                  std::optional<QString> associatedId, std::optional<QString> notes)
{
    const CareCompletionStatus s = careCompletionStatusFromDbValue(status);
    // The shared interface has no task source, so completions written here count as manual. The
    // std::nullopt fills the care log id; leaving it out would put the notes in that place. A
    // missing association becomes QString().
    auto upserting = repository_->upsertCompletion(occurrenceKey, sourceId, s, CareTaskSource::manual, associatedId.value_or(QString()),
                                                   std::nullopt, notes);
    co_return mapCompletion(co_await std::move(upserting));
}

Task<void> OrchardScheduleAdapter::clearCompletion(QString, QString sourceId, QString occurrenceKey, std::optional<QString> associatedId)
{
    auto clearing = repository_->clearCompletion(occurrenceKey, sourceId, CareTaskSource::manual, associatedId.value_or(QString()));
    co_await std::move(clearing);
}

} // namespace tallisk
