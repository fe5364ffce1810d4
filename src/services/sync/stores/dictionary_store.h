#pragma once

#include "services/sync/local_db/local_db_handle.h"

#include <vector>

namespace tallisk {

// Dictionaries (local_dictionary_rows and their versions): shared reference tables that are
// replaced as a whole.
class DictionaryStore {
public:
    explicit DictionaryStore(LocalDbHandle& db) : db_(db) {}

    Task<std::vector<LocalDictionaryRow>> listDictionaryRows(QString tableKey);
    Task<std::unique_ptr<WatchedQuery>> watchDictionaryRows(QString tableKey);
    // All rows of tableKey become rows, in one transaction: on an error the old rows stay.
    Task<void> replaceDictionary(std::vector<LocalRowValues> rows, QString tableKey);
    // One row stored over the row of its key, or the key's row removed, in one statement: the
    // other rows stay as they are, a pull's among them.
    Task<void> putDictionaryRow(LocalRowValues row);
    Task<void> deleteDictionaryRow(QString tableKey, QString id);
    // 0 for a dictionary never stored.
    Task<qint64> readDictionaryVersion(QString tableKey);
    Task<void> writeDictionaryVersion(QString tableKey, qint64 version);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
