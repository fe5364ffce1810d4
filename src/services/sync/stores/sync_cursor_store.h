#pragma once

#include "services/sync/local_db/local_db_handle.h"

namespace tallisk {

// Pull cursors (sync_cursors): per user and backend table, the last sequence number pulled.
class SyncCursorStore {
public:
    explicit SyncCursorStore(LocalDbHandle& db) : db_(db) {}

    // 0 when the table was never pulled.
    Task<qint64> readCursor(QString userId, QString tableKey);
    Task<void> writeCursor(QString userId, QString tableKey, qint64 cursor);

private:
    LocalDbHandle& db_;
};

} // namespace tallisk
