/*
 * Stores rows of many backend tables in one local table, so the queries here filter by table_key
 * before anything else. Reads map the result to LocalGenericRow, and the list and the watch share
 * one filter and order, so they show the same rows. Upserts and soft deletes pass the table key to
 * the database handle along with the change, while the hard delete runs its own statement and
 * gives the notice itself afterwards.
 */
#include "services/sync/stores/generic_row_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

namespace {
const QString selectGeneric = QStringLiteral("SELECT * FROM local_generic_rows ");
// Expects the table key first and the user second, and follows the trailing space of
// selectGeneric.
const QString liveOfUser = QStringLiteral("WHERE table_key = ? AND user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC");
} // namespace

using localdb::mapOne;
using localdb::mapRows;

Task<void> GenericRowStore::upsertGenericRow(LocalRowValues row)
{
    // The name is copied out before the row is moved away, as key points into that row. A row
    // whose table_key is missing or not text gives an empty name.
    const SqlValue* key = row.get(QStringLiteral("table_key"));
    const QString name = key && std::holds_alternative<QString>(*key) ? std::get<QString>(*key) : QString();
    return db_.upsertAndNotify(LocalSchema::localGenericRows(), std::move(row), name);
}

// Takes the id first, whereas getActiveGenericRow takes the table key first. Both are strings, so
// swapped arguments compile and simply find nothing.
Task<std::optional<LocalGenericRow>> GenericRowStore::getGenericRow(QString id, QString tableKey)
{
    auto work = db_.run([id = std::move(id), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapOne<LocalGenericRow>(c.queryOne(selectGeneric + QStringLiteral("WHERE table_key = ? AND id = ?"), {tableKey, id}));
    });
    co_return co_await std::move(work);
}

Task<std::optional<LocalGenericRow>> GenericRowStore::getActiveGenericRow(QString tableKey, QString id)
{
    auto work = db_.run([id = std::move(id), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapOne<LocalGenericRow>(
            c.queryOne(selectGeneric + QStringLiteral("WHERE table_key = ? AND id = ? AND deleted_at IS NULL"), {tableKey, id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalGenericRow>> GenericRowStore::listGenericRows(QString tableKey, QString userId)
{
    auto work = db_.run([userId = std::move(userId), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapRows<LocalGenericRow>(c.query(selectGeneric + liveOfUser, {tableKey, userId}));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> GenericRowStore::watchGenericRows(QString tableKey, QString userId)
{
    // Watches the physical table, not the table key, because that is the table the query reads.
    return db_.watch(selectGeneric + liveOfUser, {tableKey, userId}, QStringLiteral("local_generic_rows"));
}

Task<void> GenericRowStore::softDeleteGenericRow(QString id, QString tableKey, QDateTime at)
{
    return db_.softDelete(LocalSchema::localGenericRows(), QStringLiteral("table_key = ? AND id = ?"), {tableKey, id}, at, tableKey);
}

Task<void> GenericRowStore::deleteGenericRow(QString id, QString tableKey)
{
    // The id is moved into the closure but tableKey is copied, since it is needed again after the
    // delete.
    auto work = db_.run([id = std::move(id), tableKey](SqlConnection& c) {
        c.execute(QStringLiteral("DELETE FROM local_generic_rows WHERE table_key = ? AND id = ?"), {tableKey, id});
    });
    co_await std::move(work);
    // Comes after the await, so that a listener that reads the table in response no longer finds
    // the row.
    LocalDbHandle::notifyTableWritten(tableKey);
}

} // namespace tallisk
