/*
 * Keeps manual care tasks and completion marks as JSON rows in the local generic tables and pushes
 * changes to the backend. Reads and watches share one path: list the user's rows, drop deleted or
 * unreadable ones, then filter, decode and sort in tasksOf or completionsOf. Writes build or edit
 * a JSON row and go through writeAndPush, which insists on an id and a user id. The user is looked
 * up at the start of each public call; when signed out, reads give empty lists, creating calls
 * throw, and changes to existing rows return quietly. Tasks are archived by a timestamp, while
 * completions are deleted.
 */
#include "plugins/orchard/plant_care/data/care_schedule_repository.h"

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "plugins/shared/user_table_rows.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "utils/failures.h"
#include "utils/time.h"
#include "utils/uuid.h"

#include <algorithm>
#include <cmath>

namespace tallisk {

namespace {

const QString kNotAuthenticated = QStringLiteral("Not authenticated");

// Used for the row timestamps; due dates are written by other helpers and not as UTC instants.
QString nowText() { return isoUtc(QDateTime::currentDateTimeUtc()); }

std::vector<LocalGenericRow> genericRowsOf(const SqlRows& rows)
{
    std::vector<LocalGenericRow> out;
    for (const SqlRow& r : rows)
        out.push_back(LocalGenericRow::fromRow(r));
    return out;
}

// Rows that do not parse, or parse to something other than an object, are recorded and passed
// over, so one of them does not cost the user the whole list. Archived rows are still in the
// result; tasksOf removes them.
QList<Json> liveJson(const std::vector<LocalGenericRow>& rows, const QString& table)
{
    QList<Json> out;
    for (const LocalGenericRow& r : rows) {
        if (r.deletedAt)
            continue;
        std::optional<Json> j = tryParseJson(r.entityJson.toUtf8());
        // The callers look up keys on these values, which needs a JSON object.
        if (!j || !j->is_object()) {
            recordSkippedRow(table, Json{{"id", r.id.toStdString()}}, nullptr);
            continue;
        }
        out << std::move(*j);
    }
    return out;
}

// A missing key and a null both mean "not archived", since new rows leave the key out.
bool isArchived(const Json& row) { return row.contains("archived_at") && !row["archived_at"].is_null(); }

// Without a treeId, tasks of all trees are kept. With one, tasks bound to no tree stay in as well:
// asked for t1, rows with t1, t2 and no tree give the first and the third.
QList<ManualCareTask> tasksOf(const QList<Json>& rows, const std::optional<QString>& treeId)
{
    QList<Json> kept;
    for (const Json& r : rows) {
        if (isArchived(r))
            continue;
        if (treeId) {
            const Json tree = r.value("tree_id", Json(nullptr));
            if (!tree.is_null() && tree != treeId->toStdString())
                continue;
        }
        kept << r;
    }
    // Skips rows that fail to decode, so the result may be shorter than kept.
    QList<ManualCareTask> out = decodeRowsSkippingBad<ManualCareTask>(kManualCareTasksTable, kept, &ManualCareTask::fromSupabaseRow);
    // Earliest due first; the stable sort leaves tasks due at the same time in the store's order.
    std::stable_sort(out.begin(), out.end(), [](const ManualCareTask& a, const ManualCareTask& b) { return a.dueDate < b.dueDate; });
    return out;
}

// One synced row that does not read (another device's newer status, say) is set aside, not
// the end of the list.
QList<CareScheduleCompletion> completionsOf(const QList<Json>& rows, const std::optional<QString>& treeId)
{
    // Stricter than the task filter: when a tree is asked for, a completion without a tree_id is
    // left out.
    QList<Json> kept;
    for (const Json& r : rows)
        if (!treeId || r.value("tree_id", Json(nullptr)) == treeId->toStdString())
            kept << r;
    QList<CareScheduleCompletion> out =
        decodeRowsSkippingBad<CareScheduleCompletion>(kCareCompletionsTable, kept, &CareScheduleCompletion::fromJson);
    // Latest completion first, the reverse of the order used for tasks.
    std::stable_sort(out.begin(), out.end(),
                     [](const CareScheduleCompletion& a, const CareScheduleCompletion& b) { return a.completedAt > b.completedAt; });
    return out;
}

// Writes null for an absent value. An update starts from the stored row, so merely leaving the key
// alone would keep the old value that the user has cleared.
void setOptional(Json& row, const char* key, const std::optional<QString>& v)
{
    row[key] = v ? Json(v->toStdString()) : Json(nullptr);
}

// Rows written here leave absent optional values out.
void putIfSet(Json& row, const char* key, const std::optional<QString>& v)
{
    if (v)
        row[key] = v->toStdString();
}

// Stands in for a real watch when nobody is signed in, so callers get a non-null object to hold
// either way.
class EmptyWatch : public QObject {};

} // namespace

// Asked of the client at each call and not cached, so a call after a change of user works for the
// new one.
std::optional<QString> CareScheduleRepositoryImpl::user() const { return backendUserId(client_); }

// The common way out for all inserts and edits here. The row is taken by value, so callers can go
// on using theirs after the await.
Task<void> CareScheduleRepositoryImpl::writeAndPush(QString table, Json row)
{
    // Presence is tested before indexing, because operator[] on a mutable JSON object would add
    // the missing key as null. The throw comes before anything is written.
    if (!row.contains("id") || !row["id"].is_string() || !row.contains("user_id") || !row["user_id"].is_string())
        throw StateError(QStringLiteral("a %1 row needs its id and user_id").arg(table));
    auto writing = pushes_.writeGenericRow(std::move(row), std::move(table), db_);
    co_await std::move(writing);
}

// Lists one user's rows of a table, without the deleted and unreadable ones but with the archived
// ones.
Task<QList<Json>> CareScheduleRepositoryImpl::liveRows(QString table, QString userId)
{
    auto listing = db_->genericRows().listGenericRows(table, userId);
    co_return liveJson(co_await std::move(listing), table);
}

// Serves tasks and completions alike by not naming the element type: decode turns the rows into a
// closure that already holds the finished list, and the delivery step merely runs that closure.
// The decoding work is thus done before delivery, and onList is called from inside the closure.
std::unique_ptr<QObject> CareScheduleRepositoryImpl::watchUserRows(QString table, std::function<std::function<void()>(const QList<Json>&)> decode,
                                                                   std::function<void()> onSignedOut, std::function<void(std::exception_ptr)> onError)
{
    const std::optional<QString> u = user();
    // The empty list is delivered at once, before this function returns, and the returned object
    // does nothing more. A later sign-in is not noticed by it, so the caller has to start a new
    // watch then.
    if (!u) {
        onSignedOut();
        return std::make_unique<EmptyWatch>();
    }
    std::shared_ptr<LocalDatabase> db = db_;
    // The user id is bound here, so the watch stays with the user who was signed in when it began.
    return std::make_unique<LocalRowsWatch>([db, table, userId = *u] { return db->genericRows().watchGenericRows(table, userId); },
                                            [table, decode = std::move(decode)](const SqlRows& rows) { return decode(liveJson(genericRowsOf(rows), table)); },
                                            [](const std::function<void()>& deliver) { deliver(); }, std::move(onError));
}

// Delivers the unarchived tasks of all trees, earliest due first.
std::unique_ptr<QObject> CareScheduleRepositoryImpl::watchAllManualTasks(std::function<void(QList<ManualCareTask>)> onList,
                                                                         std::function<void(std::exception_ptr)> onError)
{
    return watchUserRows(
        kManualCareTasksTable,
        [onList](const QList<Json>& rows) -> std::function<void()> { return [onList, tasks = tasksOf(rows, std::nullopt)] { onList(tasks); }; },
        [onList] { onList({}); },
        std::move(onError));
}

// No treeId means the tasks of all trees; signed out means an empty list, not an error.
Task<QList<ManualCareTask>> CareScheduleRepositoryImpl::manualTasksForTree(std::optional<QString> treeId)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return QList<ManualCareTask>();
    auto listing = liveRows(kManualCareTasksTable, *u);
    co_return tasksOf(co_await std::move(listing), treeId);
}

// Throws when signed out, since a row without a user cannot be stored. Absent options are left out
// of the row and not written as null.
Task<ManualCareTask> CareScheduleRepositoryImpl::createManualTask(QDateTime dueDate, std::optional<QString> notes,
                                                                  std::optional<qint64> repeatEveryDays, QString title,
                                                                  std::optional<QString> treeId)
{
    const std::optional<QString> u = user();
    if (!u)
        throw StateError(kNotAuthenticated);
    const QString now = nowText();
    Json row;
    row["id"] = newUuidV4().toStdString();
    row["user_id"] = u->toStdString();
    putIfSet(row, "tree_id", treeId);
    row["title"] = title.toStdString();
    putIfSet(row, "notes", notes);
    row["due_date"] = localDateKey(dueDate).toStdString();
    if (repeatEveryDays)
        row["repeat_every_days"] = *repeatEveryDays;
    // Tells tasks entered by hand from those that commitTaskProposals marks "ai_generated".
    row["source"] = "manual";
    row["created_at"] = now.toStdString();
    row["updated_at"] = now.toStdString();
    co_await writeAndPush(kManualCareTasksTable, row);
    // Built from the same row that was written, so the caller sees the new id and timestamps and
    // the values as stored.
    co_return ManualCareTask::fromSupabaseRow(row);
}

// Edits the stored JSON in place of building a new row, so keys that are not set here, such as
// source, created_at and ai_batch_id, survive the edit. Does nothing when signed out.
Task<void> CareScheduleRepositoryImpl::updateManualTask(ManualCareTask task)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return;
    auto getting = db_->genericRows().getActiveGenericRow(kManualCareTasksTable, task.id);
    const std::optional<LocalGenericRow> stored = co_await std::move(getting);
    std::optional<Json> row;
    // A row of another user is treated like a missing one and ends in the same "not found" error.
    if (stored && stored->userId == *u)
        row = tryParseJson(stored->entityJson.toUtf8());
    if (!row || !row->is_object())
        throw StateError(QStringLiteral("manual care task %1 not found").arg(task.id));
    (*row)["title"] = task.title.toStdString();
    setOptional(*row, "notes", task.notes);
    (*row)["due_date"] = localDateKey(task.dueDate).toStdString();
    (*row)["repeat_every_days"] = task.repeatEveryDays ? Json(*task.repeatEveryDays) : Json(nullptr);
    setOptional(*row, "tree_id", task.treeId);
    (*row)["updated_at"] = nowText().toStdString();
    co_await writeAndPush(kManualCareTasksTable, *row);
}

// Keeps the row and stamps it with archived_at; tasksOf then leaves it out of lists and watches.
// Archiving is a normal write, so it goes through writeAndPush like an edit.
Task<void> CareScheduleRepositoryImpl::archiveManualTask(QString taskId)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return;
    auto getting = db_->genericRows().getActiveGenericRow(kManualCareTasksTable, taskId);
    const std::optional<LocalGenericRow> stored = co_await std::move(getting);
    std::optional<Json> row = stored && stored->userId == *u ? tryParseJson(stored->entityJson.toUtf8()) : std::nullopt;
    // An id that names no task of this user is said so, not archived in silence.
    if (!row || !row->is_object())
        throw StateError(QStringLiteral("manual care task %1 not found").arg(taskId));
    // One reading of the clock, so that archived_at and updated_at are equal.
    const std::string now = nowText().toStdString();
    (*row)["archived_at"] = now;
    (*row)["updated_at"] = now;
    co_await writeAndPush(kManualCareTasksTable, *row);
}

// Stores the proposals one after another, in their order, under one batch id. If a write throws,
// the rows before it stay stored; they carry the batch id, so archiveTaskBatch can still find
// them.
Task<QList<ManualCareTask>> CareScheduleRepositoryImpl::commitTaskProposals(QString batchId, QList<TaskProposal> proposals)
{
    const std::optional<QString> u = user();
    // Comes before the check for an empty list, so a signed-out caller gets the error even with
    // nothing to commit.
    if (!u)
        throw StateError(kNotAuthenticated);
    QList<ManualCareTask> out;
    if (proposals.isEmpty())
        co_return out;
    // Read once, so all tasks of a batch share the same creation time.
    const std::string now = nowText().toStdString();
    for (const TaskProposal& p : proposals) {
        Json row;
        row["id"] = newUuidV4().toStdString();
        row["user_id"] = u->toStdString();
        row["tree_id"] = p.treeId.toStdString();
        row["title"] = p.title.toStdString();
        putIfSet(row, "notes", p.notes);
        row["due_date"] = p.dueDateIsoDate().toStdString();
        if (p.repeatEveryDays)
            row["repeat_every_days"] = *p.repeatEveryDays;
        row["source"] = "ai_generated";
        if (p.sourceRecipeKind)
            row["source_recipe_kind"] = recipeKindDbValue(*p.sourceRecipeKind).toStdString();
        putIfSet(row, "source_recipe_id", p.sourceRecipeId);
        // The link that undoing relies on: archiveTaskBatch selects rows by this value alone.
        row["ai_batch_id"] = batchId.toStdString();
        row["created_at"] = now;
        row["updated_at"] = now;
        co_await writeAndPush(kManualCareTasksTable, row);
        out << ManualCareTask::fromSupabaseRow(row);
    }
    co_return out;
}

// Takes back a commit by archiving the user's rows with this batch id, one write at a time. An id
// that matches nothing changes nothing and raises no error, unlike archiveManualTask.
Task<void> CareScheduleRepositoryImpl::archiveTaskBatch(QString batchId)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return;
    const std::string now = nowText().toStdString();
    auto listing = liveRows(kManualCareTasksTable, *u);
    for (Json row : co_await std::move(listing)) {
        // Tasks made by hand have no ai_batch_id; they read as null here, which never equals a
        // string.
        if (row.value("ai_batch_id", Json(nullptr)) != batchId.toStdString())
            continue;
        row["archived_at"] = now;
        row["updated_at"] = now;
        co_await writeAndPush(kManualCareTasksTable, row);
    }
}

// Delivers the completions of all trees, latest first, over the same path as the task watch.
std::unique_ptr<QObject> CareScheduleRepositoryImpl::watchAllCompletions(std::function<void(QList<CareScheduleCompletion>)> onList,
                                                                         std::function<void(std::exception_ptr)> onError)
{
    return watchUserRows(
        kCareCompletionsTable,
        [onList](const QList<Json>& rows) -> std::function<void()> { return [onList, done = completionsOf(rows, std::nullopt)] { onList(done); }; },
        [onList] { onList({}); },
        std::move(onError));
}

Task<QList<CareScheduleCompletion>> CareScheduleRepositoryImpl::getAllCompletions()
{
    const std::optional<QString> u = user();
    if (!u)
        co_return QList<CareScheduleCompletion>();
    auto listing = liveRows(kCareCompletionsTable, *u);
    co_return completionsOf(co_await std::move(listing), std::nullopt);
}

// The tree filter runs in completionsOf, after all of the user's completions have been listed.
Task<QList<CareScheduleCompletion>> CareScheduleRepositoryImpl::completionsForTree(QString treeId)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return QList<CareScheduleCompletion>();
    auto listing = liveRows(kCareCompletionsTable, *u);
    co_return completionsOf(co_await std::move(listing), treeId);
}

// A completion is identified by tree, task source, source id and occurrence key together; two
// occurrences of one repeating task differ only in the last. The arguments are references held
// across an await, so the caller must keep them alive until the task is done, as both callers do
// with their own parameters.
Task<std::optional<Json>> CareScheduleRepositoryImpl::findCompletionRow(const QString& userId, const QString& occurrenceKey,
                                                                        const QString& sourceId, CareTaskSource source, const QString& treeId)
{
    auto listing = liveRows(kCareCompletionsTable, userId);
    const QList<Json> rows = co_await std::move(listing);
    const std::string sourceText = careTaskSourceDbValue(source).toStdString();
    // Missing keys read as null and so do not match; the first full match wins.
    for (const Json& r : rows)
        if (r.value("tree_id", Json(nullptr)) == treeId.toStdString() && r.value("task_source", Json(nullptr)) == sourceText &&
            r.value("source_id", Json(nullptr)) == sourceId.toStdString() && r.value("occurrence_key", Json(nullptr)) == occurrenceKey.toStdString())
            co_return std::optional<Json>(r);
    co_return std::nullopt;
}

// Marks one occurrence with a status, at most reusing the stored row's id and building the other
// fields afresh. Marking the same occurrence twice, say with another status, therefore writes to
// the same row and does not add a second one.
Task<CareScheduleCompletion> CareScheduleRepositoryImpl::upsertCompletion(QString occurrenceKey, QString sourceId, CareCompletionStatus status,
                                                                          CareTaskSource taskSource, QString treeId,
                                                                          std::optional<QString> careLogId, std::optional<QString> notes)
{
    const std::optional<QString> u = user();
    if (!u)
        throw StateError(kNotAuthenticated);
    const std::string now = nowText().toStdString();
    auto finding = findCompletionRow(*u, occurrenceKey, sourceId, taskSource, treeId);
    const std::optional<Json> existing = co_await std::move(finding);
    Json row;
    // A new id is made when no row was found or when the stored JSON has no text id, since
    // writeAndPush would refuse such a row.
    row["id"] = existing && existing->contains("id") && (*existing)["id"].is_string() ? (*existing)["id"] : Json(newUuidV4().toStdString());
    row["user_id"] = u->toStdString();
    row["tree_id"] = treeId.toStdString();
    row["task_source"] = careTaskSourceDbValue(taskSource).toStdString();
    row["source_id"] = sourceId.toStdString();
    row["occurrence_key"] = occurrenceKey.toStdString();
    row["status"] = careCompletionStatusDbValue(status).toStdString();
    row["completed_at"] = now;
    row["created_at"] = now;
    row["updated_at"] = now;
    putIfSet(row, "care_log_id", careLogId);
    putIfSet(row, "notes", notes);
    co_await writeAndPush(kCareCompletionsTable, row);
    co_return CareScheduleCompletion::fromJson(row);
}

// Removes the mark for one occurrence, found by the same four values that upsertCompletion uses.
// Being signed out, or having no such mark, is not an error.
Task<void> CareScheduleRepositoryImpl::clearCompletion(QString occurrenceKey, QString sourceId, CareTaskSource taskSource, QString treeId)
{
    const std::optional<QString> u = user();
    if (!u)
        co_return;
    auto finding = findCompletionRow(*u, occurrenceKey, sourceId, taskSource, treeId);
    const std::optional<Json> existing = co_await std::move(finding);
    if (!existing)
        co_return;
    const QString id = QString::fromStdString((*existing)["id"].get<std::string>());
    // Goes to the delete call of the pushes and not to writeAndPush: completions have no archived
    // state that completionsOf would filter out.
    auto removing = pushes_.deleteGenericRow(id, kCareCompletionsTable, db_);
    co_await std::move(removing);
}

} // namespace tallisk
