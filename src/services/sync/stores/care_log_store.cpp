/*
 * Reads and writes care logs through a shared database handle. One-off reads run their query
 * inside a work item on the connection and map the rows to typed values, while watches hand the
 * SQL, its parameters and the table name to the handle. The list and the watches skip rows with
 * deleted_at set; the lookup by id does not.
 */
#include "services/sync/stores/care_log_store.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"

namespace tallisk {

Task<void> CareLogStore::upsertCareLog(LocalRowValues row)
{
    return db_.upsertAndNotify(LocalSchema::localCareLogs(), std::move(row), QStringLiteral("local_care_logs"));
}

Task<std::optional<LocalCareLog>> CareLogStore::getCareLog(QString id)
{
    auto work = db_.run([id = std::move(id)](SqlConnection& c) {
        return localdb::mapOne<LocalCareLog>(c.queryOne(QStringLiteral("SELECT * FROM local_care_logs WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalCareLog>> CareLogStore::listCareLogs(std::optional<QString> treeId, std::optional<QString> userId)
{
    QString where = QStringLiteral("deleted_at IS NULL");
    SqlParams params;
    // treeId wins when both are given, and userId is then ignored. Each branch adds one
    // placeholder together with one parameter, which keeps the two in step.
    if (treeId) {
        where += QStringLiteral(" AND tree_id = ?");
        params.push_back(*treeId);
    } else if (userId) {
        where += QStringLiteral(" AND user_id = ?");
        params.push_back(*userId);
    }
    auto work = db_.run([where, params](SqlConnection& c) {
        // The text put in for %1 is built from fixed fragments; the ids themselves stay bound
        // parameters.
        return localdb::mapRows<LocalCareLog>(
            c.query(QStringLiteral("SELECT * FROM local_care_logs WHERE %1 ORDER BY performed_at DESC").arg(where), params));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> CareLogStore::watchCareLogs(QString treeId)
{
    return db_.watch(
        QStringLiteral("SELECT * FROM local_care_logs WHERE tree_id = ? AND deleted_at IS NULL ORDER BY performed_at DESC"), {treeId},
        QStringLiteral("local_care_logs"));
}

Task<std::unique_ptr<WatchedQuery>> CareLogStore::watchRecentCareLogs(QString userId)
{
    return db_.watch(
        QStringLiteral("SELECT * FROM local_care_logs WHERE user_id = ? AND deleted_at IS NULL ORDER BY performed_at DESC LIMIT 100"),
        {userId}, QStringLiteral("local_care_logs"));
}

} // namespace tallisk
