/*
 * Keeps the rows of several dictionaries in one table, told apart by table_key, and a version
 * number for each in a second table. Rows can be replaced as a set or changed singly, and they are
 * validated before any database work is created for them. The row methods do not touch the
 * version, so a caller that changes rows has to write the version with its own call.
 */
#include "services/sync/stores/dictionary_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<std::vector<LocalDictionaryRow>> DictionaryStore::listDictionaryRows(QString tableKey)
{
    auto work = db_.run([tableKey = std::move(tableKey)](SqlConnection& c) {
        return localdb::mapRows<LocalDictionaryRow>(
            c.query(QStringLiteral("SELECT * FROM local_dictionary_rows WHERE table_key = ?"), {tableKey}));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> DictionaryStore::watchDictionaryRows(QString tableKey)
{
    return db_.watch(QStringLiteral("SELECT * FROM local_dictionary_rows WHERE table_key = ?"), {tableKey},
                     QStringLiteral("local_dictionary_rows"));
}

Task<void> DictionaryStore::replaceDictionary(std::vector<LocalRowValues> rows, QString tableKey)
{
    // Checks the whole set before the work item that deletes the old rows exists. It also has to
    // come before rows is moved into the lambda.
    for (const LocalRowValues& r : rows)
        validateRowValues(LocalSchema::localDictionaryRows(), r, true);
    auto work = db_.run([rows = std::move(rows), tableKey = std::move(tableKey)](SqlConnection& c) {
        c.transaction([&] {
            // Clears this table_key alone, so other dictionaries keep their rows. With an empty
            // rows vector the dictionary simply ends up empty.
            c.execute(QStringLiteral("DELETE FROM local_dictionary_rows WHERE table_key = ?"), {tableKey});
            for (const LocalRowValues& r : rows)
                localdb::insertRow(c, LocalSchema::localDictionaryRows(), r);
        });
    });
    co_await std::move(work);
}

Task<void> DictionaryStore::putDictionaryRow(LocalRowValues row)
{
    validateRowValues(LocalSchema::localDictionaryRows(), row, true);
    auto work = db_.run([row = std::move(row)](SqlConnection& c) { localdb::insertOrReplace(c, LocalSchema::localDictionaryRows(), row); });
    co_await std::move(work);
}

Task<void> DictionaryStore::deleteDictionaryRow(QString tableKey, QString id)
{
    auto work = db_.run([tableKey = std::move(tableKey), id = std::move(id)](SqlConnection& c) {
        c.execute(QStringLiteral("DELETE FROM local_dictionary_rows WHERE table_key = ? AND id = ?"), {tableKey, id});
    });
    co_await std::move(work);
}

Task<qint64> DictionaryStore::readDictionaryVersion(QString tableKey)
{
    auto work = db_.run([tableKey = std::move(tableKey)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT version FROM local_dictionary_versions WHERE table_key = ?"), {tableKey});
        // A result of 0 can also mean that 0 was stored; the two cases look the same to the
        // caller.
        return row ? row->integer(u"version") : qint64(0);
    });
    co_return co_await std::move(work);
}

Task<void> DictionaryStore::writeDictionaryVersion(QString tableKey, qint64 version)
{
    auto work = db_.run([tableKey = std::move(tableKey), version](SqlConnection& c) {
        // Relies on table_key being unique in this table. With 3 stored, writing 5 updates that
        // row to 5; writing 2 would overwrite it as well, since the versions are not compared.
        c.execute(QStringLiteral("INSERT INTO local_dictionary_versions (table_key, version) VALUES (?, ?)"
                                 " ON CONFLICT(table_key) DO UPDATE SET version = excluded.version"),
                  {tableKey, version});
    });
    co_await std::move(work);
}

} // namespace tallisk
