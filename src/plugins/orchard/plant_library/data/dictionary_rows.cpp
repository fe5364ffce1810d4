/*
 * Reads and patches the on-device copy of the dictionary tables, whose rows are stored as JSON
 * text under a table name and an id. Reads go through the database's row listing, and text that
 * isn't a JSON object is left out. Writes start on the backend: the caller passes its save or
 * delete as a task, and the local copy changes after that task has answered. A refused write that
 * carries a newer row stores that row locally before the refusal reaches the caller.
 */
#include "plugins/orchard/plant_library/data/dictionary_rows.h"

#include "plugins/shared/user_table_rows.h"

#include "platform/backend/backend_client.h"
#include "platform/backend/backend_query.h"
#include "services/diagnostics/diagnostics.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"
#include "utils/async/on_worker.h"

namespace tallisk {

namespace {

// The aggregates are keyed by their species or cultivar, the other tables by "id".
QString localIdOf(const QString& table, const Json& row)
{
    const char* key = table == QLatin1String("orchard_species_profiles_aggregate")    ? "species_id"
                      : table == QLatin1String("orchard_cultivar_profiles_aggregate") ? "cultivar_id"
                                                                                       : "id";
    // A missing or null key column falls back to the row's "id".
    Json v = row.contains(key) && !row[key].is_null() ? row[key] : row.value("id", Json(nullptr));
    // A numeric id is kept as its JSON text, so 42 is stored under "42".
    return v.is_string() ? QString::fromStdString(v.get<std::string>()) : QString::fromStdString(v.dump());
}

std::optional<Json> parsedObject(const QString& text)
{
    // Valid JSON of another shape, such as [1], counts as unreadable too.
    std::optional<Json> j = tryParseJson(text.toUtf8());
    if (!j || !j->is_object())
        return std::nullopt;
    return j;
}

} // namespace

void recordSkippedRow(const QString& table, const Json& row, std::exception_ptr error)
{
    // Checked first because the row may be no object at all; the record then carries a null id.
    const Json id = row.is_object() && row.contains("id") ? row["id"] : Json(nullptr);
    Diagnostics::record(QStringLiteral("plant_library.row_skipped"), Json{{"table", table.toStdString()}, {"id", id}}, error);
}

namespace dictionary_rows {

Task<QList<Json>> list(LocalDatabase& db, QString table)
{
    auto listing = db.dictionaries().listDictionaryRows(table);
    std::vector<LocalDictionaryRow> rows = co_await std::move(listing);
    // Thousands of rows take a while to parse; the window keeps turning meanwhile.
    auto parsing = onWorker<QList<Json>>([table, rows = std::move(rows)] {
        QList<Json> out;
        for (const LocalDictionaryRow& r : rows) {
            if (std::optional<Json> j = parsedObject(r.entityJson))
                out << std::move(*j);
            else
                recordSkippedRow(table, Json{{"id", r.id.toStdString()}}, nullptr);
        }
        return out;
    });
    co_return co_await std::move(parsing);
}

Task<std::optional<Json>> get(LocalDatabase& db, QString table, QString id, BackendClient* fallback)
{
    auto listing = db.dictionaries().listDictionaryRows(table);
    const std::vector<LocalDictionaryRow> rows = co_await std::move(listing);
    // Ids are compared before parsing, so one text is parsed rather than the whole table. A match
    // that can't be parsed doesn't end the search; the backend is then asked, if given.
    for (const LocalDictionaryRow& r : rows)
        if (r.id == id)
            if (std::optional<Json> j = parsedObject(r.entityJson))
                co_return j;
    if (!fallback)
        co_return std::nullopt;
    BackendQuery q = fallback->from(table);
    q.select().eq(QStringLiteral("id"), id.toStdString()).maybeSingle();
    const Json row = co_await q.execute();
    if (!row.is_object())
        co_return std::nullopt;
    co_return std::optional<Json>(row);
}

// One statement each: a read of the whole table and a write of it back would put back what a
// pull replaced in between.
Task<void> patch(LocalDatabase& db, QString table, Json row)
{
    const QString id = localIdOf(table, row);
    co_await db.dictionaries().putDictionaryRow(LocalDictionaryRowsCompanion::insert(table, id, toJsonText(row)).values());
}

// The id is taken as given, while patch works it out from the row, so for an aggregate table this
// must be the species or cultivar id.
Task<void> drop(LocalDatabase& db, QString table, QString id)
{
    co_await db.dictionaries().deleteDictionaryRow(std::move(table), std::move(id));
}

namespace {

// What a write stored; when another device's save refused it, that row is patched in and the
// refusal goes on.
Task<Json> newerShownOnRefusal(LocalDatabase& db, QString table, Task<Json> write)
{
    // Kept outside the try because a handler can't co_await; the patch has to wait until the catch
    // block is left.
    std::optional<Json> newer;
    try {
        co_return co_await std::move(write);
    } catch (const AuthoredRowConflict& e) {
        // Without a row there is nothing to show locally, so the conflict goes on unchanged.
        if (!e.current.is_object())
            throw;
        newer = e.current;
    }
    co_await patch(db, table, *newer);
    throw AuthoredRowConflict(std::move(*newer));
}

// Gives a delete the result type of a save, so both can pass through newerShownOnRefusal; the null
// it returns is ignored.
Task<Json> noRow(Task<void> write)
{
    co_await std::move(write);
    co_return Json();
}

} // namespace

Task<Json> patchSaved(LocalDatabase& db, QString table, Task<Json> save)
{
    Json stored = co_await newerShownOnRefusal(db, table, std::move(save));
    // The row patched in is the one the save returned, not the one the caller sent.
    co_await patch(db, table, stored);
    co_return stored;
}

Task<void> dropDeleted(LocalDatabase& db, QString table, QString id, Task<void> deleting)
{
    co_await newerShownOnRefusal(db, table, noRow(std::move(deleting)));
    co_await drop(db, table, id);
}

} // namespace dictionary_rows

} // namespace tallisk
