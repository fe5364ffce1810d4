/*
 * Serves scheduled tasks and their completions from generic local rows, as live watches or
 * one-time lists. Both ways run the same chain: rows are decoded, deleted and unreadable ones
 * dropped, and the rest filtered by persona. Changes are built as JSON rows and leave through two
 * small helpers that write or delete with sync. The user id is taken from the session on each
 * call: lists come back empty without one, while creating a task or marking a completion throws.
 */
#include "plugins/shared/schedule/data/generic_schedule_repository.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "platform/sqlite/database.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/generic_sync_service.h"
#include "services/sync/stores/generic_row_keys.h"
#include "services/sync/local_db/local_database.h"
#include "utils/async/task_scope.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <algorithm>

namespace tallisk {

namespace {

// Rows that do not read are left out; the others still show.
template <typename T>
QList<T> readScheduleRows(const std::vector<LocalGenericRow>& rows)
{
    QList<T> out;
    for (const LocalGenericRow& r : rows) {
        // Deleted rows can be among the input, so they are dropped here for watches and lists
        // alike.
        if (r.deletedAt)
            continue;
        std::optional<Json> entity = tryParseJson(r.entityJson.toUtf8());
        if (!entity)
            continue;
        try {
            out << T::fromRow(*entity);
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Keeps the unarchived tasks of one persona, earliest due date first. An associatedId of nullopt
// means no filter on it, not tasks without one.
QList<ScheduleTask> activeTasks(QList<ScheduleTask> tasks, const QString& persona, const std::optional<QString>& associatedId)
{
    tasks.removeIf([&](const ScheduleTask& t) {
        return t.persona != persona || t.archivedAt || (associatedId && t.associatedId != associatedId);
    });
    // The stable sort keeps tasks with equal due dates in the order of the rows, so they do not
    // swap places between updates.
    std::stable_sort(tasks.begin(), tasks.end(), [](const ScheduleTask& a, const ScheduleTask& b) { return a.dueDate < b.dueDate; });
    return tasks;
}

// The same filter for completions, which keep the order of the rows. Here too nullopt for
// associatedId lets every value through.
QList<ScheduleCompletion> personaCompletions(QList<ScheduleCompletion> list, const QString& persona, const std::optional<QString>& associatedId)
{
    list.removeIf([&](const ScheduleCompletion& c) { return c.persona != persona || (associatedId && c.associatedId != associatedId); });
    return list;
}

// A row that does not convert is skipped, so one bad row does not keep the rest from the listener.
std::vector<LocalGenericRow> genericRowsOf(const SqlRows& rows)
{
    std::vector<LocalGenericRow> out;
    for (const SqlRow& r : rows) {
        try {
            out.push_back(LocalGenericRow::fromRow(r));
        } catch (const std::exception&) {
        }
    }
    return out;
}

// Owns the watched query of one table for one listener; dropping it stops the watch.
class GenericRowsWatch : public QObject {
public:
    GenericRowsWatch(std::shared_ptr<LocalDatabase> db, QString table, std::optional<QString> user,
                     std::function<void(const std::vector<LocalGenericRow>&)> onRows)
        : onRows_(std::move(onRows))
    {
        // Without a database or a user the listener gets one empty list, during construction, and
        // nothing later. Signing in afterwards does not start this watch; a new one is needed.
        if (!db || !user) {
            onRows_({});
            return;
        }
        // The user id is copied into the task, so the watch stays with the user who was signed in
        // when it was made.
        scope_.spawn(
            [this, db, table, userId = *user]() -> Task<void> {
                auto watching = db->genericRows().watchGenericRows(table, userId);
                query_ = co_await std::move(watching);
                connect(query_.get(), &WatchedQuery::rowsChanged, this, [this](const SqlRows& rows) { onRows_(genericRowsOf(rows)); });
                // Rows that arrived before the signal was connected would go unnoticed, so they
                // are delivered by hand. From then on each change arrives through the signal.
                if (query_->hasRows())
                    onRows_(genericRowsOf(query_->rows()));
            },
            "schedule watch");
    }

private:
    std::function<void(const std::vector<LocalGenericRow>&)> onRows_;
    std::unique_ptr<WatchedQuery> query_;
    // Declared last and so destroyed first, before query_ and onRows_, which the spawned task
    // uses.
    TaskScope scope_;
};

} // namespace

// Each update hands the listener the full filtered and sorted list, not a difference. The caller
// must keep the returned object for as long as it wants updates.
std::unique_ptr<QObject> GenericScheduleRepository::watchAllTasks(QString persona, std::function<void(QList<ScheduleTask>)> onList)
{
    return std::make_unique<GenericRowsWatch>(db_, kSchedulesTable, backendUserId(client_),
                                              [persona, onList](const std::vector<LocalGenericRow>& rows) {
                                                  onList(activeTasks(readScheduleRows<ScheduleTask>(rows), persona, std::nullopt));
                                              });
}

// Works like watchAllTasks on the completions table. A cleared completion is a deleted row, so it
// is missing from the next list.
std::unique_ptr<QObject> GenericScheduleRepository::watchAllCompletions(QString persona, std::function<void(QList<ScheduleCompletion>)> onList)
{
    return std::make_unique<GenericRowsWatch>(db_, kScheduleCompletionsTable, backendUserId(client_),
                                              [persona, onList](const std::vector<LocalGenericRow>& rows) {
                                                  onList(personaCompletions(readScheduleRows<ScheduleCompletion>(rows), persona, std::nullopt));
                                              });
}

Task<QList<ScheduleTask>> GenericScheduleRepository::tasksForDomain(QString persona, std::optional<QString> associatedId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<ScheduleTask>();
    // ready_ is optional; when set, it is awaited for this table before the local rows are read.
    if (ready_) {
        auto readying = ready_(kSchedulesTable);
        co_await std::move(readying);
    }
    auto listing = db_->genericRows().listGenericRows(kSchedulesTable, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    co_return activeTasks(readScheduleRows<ScheduleTask>(rows), persona, associatedId);
}

// Follows the same steps as tasksForDomain, on the completions table: no user gives an empty list,
// and ready_ is awaited before the read.
Task<QList<ScheduleCompletion>> GenericScheduleRepository::completionsForDomain(QString persona, std::optional<QString> associatedId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return QList<ScheduleCompletion>();
    if (ready_) {
        auto readying = ready_(kScheduleCompletionsTable);
        co_await std::move(readying);
    }
    auto listing = db_->genericRows().listGenericRows(kScheduleCompletionsTable, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    co_return personaCompletions(readScheduleRows<ScheduleCompletion>(rows), persona, associatedId);
}

// The common way out for new and changed rows; callers pass a complete row, with its id and times
// already set.
Task<void> GenericScheduleRepository::write(QString table, Json row)
{
    auto writing = writeSyncedRow(db_, sync_, std::move(table), std::move(row));
    co_await std::move(writing);
}

Task<void> GenericScheduleRepository::remove(QString table, QString id)
{
    auto removing = deleteSyncedRow(db_, sync_, std::move(table), std::move(id), QDateTime::currentDateTimeUtc());
    co_await std::move(removing);
}

// Builds the row, checks that it decodes, then writes it. Optional values that were not given
// leave their key out of the row instead of storing null.
Task<ScheduleTask> GenericScheduleRepository::createTask(QString persona, QString title, QDateTime dueDate, std::optional<QString> notes,
                                                        std::optional<qint64> repeatEveryDays, std::optional<QString> associatedId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    const std::string now = nowIsoUtc().toStdString();
    Json row{{"id", newUuidV4().toStdString()}, {"user_id", user->toStdString()}, {"persona", persona.toStdString()}, {"title", title.toStdString()},
             {"created_at", now}, {"updated_at", now}};
    if (notes)
        row["notes"] = notes->toStdString();
    // Converted to UTC before it is formatted, so a due date given in local time still names the
    // same instant.
    row["due_date"] = isoUtc(dueDate.toUTC()).toStdString();
    if (repeatEveryDays)
        row["repeat_every_days"] = *repeatEveryDays;
    if (associatedId)
        row["associated_id"] = associatedId->toStdString();
    // Decoding comes before the write for two reasons: a row that does not read as a task throws
    // before anything is stored, and the row is moved away in the next step.
    const ScheduleTask task = ScheduleTask::fromRow(row);
    co_await write(kSchedulesTable, std::move(row));
    co_return task;
}

// Archiving is an update, not a deletion: the row stays in the table with archived_at set, and
// activeTasks leaves it out from then on.
Task<void> GenericScheduleRepository::archiveTask(QString taskId)
{
    auto reading = db_->genericRows().getActiveGenericRow(kSchedulesTable, taskId);
    const std::optional<LocalGenericRow> existing = co_await std::move(reading);
    std::optional<Json> row = existing ? tryParseJson(existing->entityJson.toUtf8()) : std::nullopt;
    // A missing row, unreadable JSON and JSON that is no object all end in the same error, before
    // anything is written.
    if (!row || !row->is_object())
        throw StateError(QStringLiteral("No schedule task with this id."));
    const std::string now = nowIsoUtc().toStdString();
    (*row)["archived_at"] = (*row)["updated_at"] = now;
    co_await write(kSchedulesTable, std::move(*row));
}

// Marks one occurrence with a status, writing over an earlier mark instead of adding a second row.
// The key is persona, associated id, source and occurrence, and a missing associatedId is part of
// that key.
Task<ScheduleCompletion> GenericScheduleRepository::upsertCompletion(QString persona, QString sourceId, QString occurrenceKey, QString status,
                                                                    std::optional<QString> associatedId, std::optional<QString> notes)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        throw StateError(QStringLiteral("Not authenticated"));
    // One row per occurrence: a new status is written over the row this device has of it, a
    // cleared one included.
    GenericRowKey key{{QStringLiteral("persona"), persona},
                      {QStringLiteral("associated_id"), associatedId},
                      {QStringLiteral("source_id"), sourceId},
                      {QStringLiteral("occurrence_key"), occurrenceKey}};
    auto reading = rowOfKeyToWrite(*db_, kScheduleCompletionsTable, *user, std::move(key), sync_ ? sync_->clock().nowUtc() : QDateTime::currentDateTimeUtc());
    Json row = co_await std::move(reading);
    row["status"] = status.toStdString();
    // When no notes are given, notes already in the row stay as they are.
    if (notes)
        row["notes"] = notes->toStdString();
    // The completion time is the row's own update time, so marking the same occurrence again moves
    // it forward.
    row["completed_at"] = row["updated_at"];
    const ScheduleCompletion completion = ScheduleCompletion::fromRow(row);
    co_await write(kScheduleCompletionsTable, std::move(row));
    co_return completion;
}

// Removes the marks of one occurrence. Without a user it returns quietly, unlike upsertCompletion.
// Without associatedId the match is by persona, source and occurrence alone, whatever associated
// id a row has.
Task<void> GenericScheduleRepository::clearCompletion(QString persona, QString sourceId, QString occurrenceKey, std::optional<QString> associatedId)
{
    const std::optional<QString> user = backendUserId(client_);
    if (!user)
        co_return;
    auto listing = db_->genericRows().listGenericRows(kScheduleCompletionsTable, *user);
    const std::vector<LocalGenericRow> rows = co_await std::move(listing);
    QStringList ids;
    for (const ScheduleCompletion& c : personaCompletions(readScheduleRows<ScheduleCompletion>(rows), persona, associatedId))
        if (c.sourceId == sourceId && c.occurrenceKey == occurrenceKey)
            ids << c.id;
    // Removes every match, not just the first, one after the other. If one removal throws, those
    // before it stay removed and the rest are not tried.
    for (const QString& id : std::as_const(ids))
        co_await remove(kScheduleCompletionsTable, id);
}

} // namespace tallisk
