#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <optional>
#include <vector>

namespace tallisk {

// The mirror of every backend table without a table of its own (local_generic_rows), keyed
// by table and id. Writes are told to the table-write listener under the table key.
class GenericRowStore {
public:
    explicit GenericRowStore(LocalDbHandle& db) : db_(db) {}

    Task<void> upsertGenericRow(LocalRowValues row);
    // Soft-deleted rows included.
    Task<std::optional<LocalGenericRow>> getGenericRow(QString id, QString tableKey);
    Task<std::optional<LocalGenericRow>> getActiveGenericRow(QString tableKey, QString id);
    // A user's live rows, newest first.
    Task<std::vector<LocalGenericRow>> listGenericRows(QString tableKey, QString userId);
    Task<std::unique_ptr<WatchedQuery>> watchGenericRows(QString tableKey, QString userId);
    Task<void> softDeleteGenericRow(QString id, QString tableKey, QDateTime at);
    // Removes the row for good: for a local write the backend refused, which must not be listed.
    Task<void> deleteGenericRow(QString id, QString tableKey);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
