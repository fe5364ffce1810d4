/*
 * Brings a database to the target schema version, judged by the file's user_version. A newer file
 * is refused, an equal one is left untouched, version 0 counts as new and is built by create()
 * alone, and anything in between goes through the steps in list order.
 */
#include "platform/sqlite/sql_migrations.h"

#include "platform/sqlite/sql_connection.h"

namespace tallisk {

SqlSchemaTooNewError::SqlSchemaTooNewError(int f, int s)
    : std::runtime_error(QStringLiteral("database schema version %1 is newer than supported version %2")
                             .arg(f)
                             .arg(s)
                             .toStdString()),
      found(f), supported(s)
{
}

void migrateSchema(SqlConnection& conn, int target, const std::function<void(SqlConnection&)>& create,
                   const std::vector<SqlMigration>& steps)
{
    const int current = conn.userVersion();
    if (current > target)
        throw SqlSchemaTooNewError(current, target);
    if (current == target)
        return;
    if (current == 0) {
        conn.transaction([&] {
            create(conn);
            conn.setUserVersion(target);
        });
        return;
    }
    for (const SqlMigration& step : steps) {
        // The version is read again because the previous step has just raised it. Going from 2 to
        // target 4, steps 2 and 5 are skipped while 3 and 4 run. The list must ascend: a lower
        // step after a higher one is skipped.
        if (step.version <= conn.userVersion() || step.version > target)
            continue;
        conn.transaction([&] {
            step.apply(conn);
            conn.setUserVersion(step.version);
        });
    }
    if (conn.userVersion() != target)
        throw std::runtime_error(QStringLiteral("no migration path from version %1 to %2")
                                     .arg(conn.userVersion())
                                     .arg(target)
                                     .toStdString());
}

} // namespace tallisk
