#pragma once

#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_handle.h"
#include "tests/support/async_test.h"

#include <vector>

namespace tallisk::test {

// Writes many rows of one local table in one transaction and tells its watches once: a write of
// each with its own commit takes a minute for thousands of rows.
inline void seedLocalRows(LocalDatabase& db, const LocalTable& table, std::vector<LocalRowValues> rows)
{
    runTask(db.ensureOpen());
    runTask(db.database().transaction([&table, rows = std::move(rows)](SqlConnection& c) {
        for (const LocalRowValues& r : rows)
            LocalDatabase::upsert(c, table, r);
    }));
    LocalDbHandle::notifyTableWritten(table.name);
}

} // namespace tallisk::test
