/*
 * Finds and prepares generic rows by the columns that make them unique instead of by their id. The
 * search looks inside the stored entity JSON, because the key columns are not columns of the local
 * table. Preparing a write builds on that search: it takes over the found row's id, and its fields
 * too if the row is live, then stamps key, owner and times on top. Nothing is stored here; the
 * caller gets the JSON and does the write.
 */
#include "services/sync/stores/generic_row_keys.h"

#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_statements.h"
#include "utils/time.h"
#include "utils/uuid.h"

namespace tallisk {

// Table names are compared exactly, and a table not listed gives an empty list, which callers must
// read as no key besides the id.
QStringList genericUniqueKeyOf(const QString& table)
{
    if (table == QLatin1String("orchard_tree_recipe_selections"))
        return {QStringLiteral("tree_id"), QStringLiteral("recipe_kind")};
    if (table == QLatin1String("orchard_plant_group_members"))
        return {QStringLiteral("group_id"), QStringLiteral("tree_id")};
    if (table == QLatin1String("orchard_user_species_submissions"))
        return {QStringLiteral("species_id")};
    if (table == QLatin1String("orchard_user_cultivar_submissions"))
        return {QStringLiteral("cultivar_id")};
    if (table == QLatin1String("g_user_schedule_completions"))
        return {QStringLiteral("persona"), QStringLiteral("associated_id"), QStringLiteral("source_id"), QStringLiteral("occurrence_key")};
    return {};
}

Task<std::optional<LocalGenericRow>> findGenericRowByKey(LocalDatabase& db, QString table, QString userId, GenericRowKey key, QString otherThan)
{
    QString sql = QStringLiteral("SELECT * FROM local_generic_rows WHERE table_key = ? AND user_id = ? AND id != ?");
    SqlParams params{table, userId, otherThan};
    for (const auto& [column, value] : key) {
        // IS is used because = never holds for null in SQL, so a null key part would find nothing.
        // A field absent from the JSON also extracts as null and matches such a part.
        sql += QStringLiteral(" AND json_extract(entity_json, ?) IS ?");
        // The quotes make the column one name in the JSON path: tree_id becomes $."tree_id".
        params.push_back(QStringLiteral("$.\"%1\"").arg(column));
        params.push_back(value ? SqlValue(*value) : sqlNull());
    }
    // Both conditions sort as 0 or 1, so false comes first: a live row without user_seq wins over
    // a removed one that has it, and among live rows one with user_seq wins.
    sql += QStringLiteral(" ORDER BY deleted_at IS NOT NULL, user_seq IS NULL LIMIT 1");
    co_await db.ensureOpen();
    auto reading = db.database().queryOne(std::move(sql), std::move(params));
    const std::optional<SqlRow> row = co_await std::move(reading);
    co_return localdb::mapOne<LocalGenericRow>(row);
}

Task<Json> rowOfKeyToWrite(LocalDatabase& db, QString table, QString userId, GenericRowKey key, QDateTime at)
{
    auto finding = findGenericRowByKey(db, table, userId, key);
    const std::optional<LocalGenericRow> existing = co_await std::move(finding);
    // Stays an empty object when the stored JSON does not parse or is not an object; the lines
    // below then build the row anew under the existing id.
    Json row = Json::object();
    // A removed row is gone for the user: choosing the key again starts a new row under the same
    // id (the backend keeps one per key), not the removed one's notes and fields.
    if (existing && !existing->deletedAt)
        if (std::optional<Json> j = tryParseJson(existing->entityJson.toUtf8()); j && j->is_object())
            row = std::move(*j);
    const std::string now = isoUtc(at).toStdString();
    row["id"] = existing ? existing->id.toStdString() : newUuidV4().toStdString();
    row["user_id"] = userId.toStdString();
    // Written after the entity was taken over, so the key asked for wins over what the JSON held.
    for (const auto& [column, value] : key)
        row[column.toStdString()] = value ? Json(value->toStdString()) : Json(nullptr);
    // Only a live row brings its created_at along; a new or restarted one is created now.
    if (!row.contains("created_at"))
        row["created_at"] = now;
    row["updated_at"] = now;
    row["deleted_at"] = nullptr;
    co_return row;
}

} // namespace tallisk
