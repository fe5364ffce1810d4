/*
 * Stores one integer per user and table key, with each call handing a single SQL statement to
 * db_.run. A pair that was never written reads as 0, so a reader needs no setup step.
 */
#include "services/sync/stores/sync_cursor_store.h"

namespace tallisk {

Task<qint64> SyncCursorStore::readCursor(QString userId, QString tableKey)
{
    auto work = db_.run([userId = std::move(userId), tableKey = std::move(tableKey)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT cursor FROM sync_cursors WHERE user_id = ? AND table_key = ?"), {userId, tableKey});
        return row ? row->integer(u"cursor") : qint64(0);
    });
    co_return co_await std::move(work);
}

Task<void> SyncCursorStore::writeCursor(QString userId, QString tableKey, qint64 cursor)
{
    auto work = db_.run([userId = std::move(userId), tableKey = std::move(tableKey), cursor](SqlConnection& c) {
        // The new number replaces the stored one, lower or higher: 500 then 1000 leaves one row
        // holding 1000.
        c.execute(QStringLiteral("INSERT INTO sync_cursors (user_id, table_key, cursor) VALUES (?, ?, ?) "
                                 "ON CONFLICT (user_id, table_key) DO UPDATE SET cursor = excluded.cursor"),
                  {userId, tableKey, cursor});
    });
    co_await std::move(work);
}

} // namespace tallisk
