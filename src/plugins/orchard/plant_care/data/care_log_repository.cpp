/*
 * Keeps care logs in the local database and queues each new one for the backend. A new log becomes
 * one JSON row that serves both as the stored text and as the pushed payload. One-shot reads first
 * wait for the table to be ready, then list, drop deleted rows and decode; the watches run the
 * same decoding on raw SQL rows whenever LocalRowsWatch hands them over. Results are narrowed to
 * the repository's user, either in the query or after decoding.
 */
#include "plugins/orchard/plant_care/data/care_log_repository.h"

#include "plugins/orchard/plant_library/data/local_rows_watch.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_companions.h"

namespace tallisk {

namespace {

CareLogEntity decode(const QString& entityJson)
{
    Json j = parseJson(entityJson);
    return CareLogEntity::fromJson(j);
}

// A negative limit means no limit. Deleted rows do not count towards it: with limit 2 and rows A,
// deleted B, C, D, the result is A and C.
QList<CareLogEntity> decodeAll(const std::vector<LocalCareLog>& rows, qsizetype limit = -1)
{
    QList<CareLogEntity> out;
    for (const LocalCareLog& r : rows) {
        if (r.deletedAt)
            continue;
        // Tested before decoding, so a row past the limit is not parsed and cannot fail the call.
        if (limit >= 0 && out.size() >= limit)
            break;
        out << decode(r.entityJson);
    }
    return out;
}

// Turns raw rows into the typed ones first, so that watches skip deleted rows by the same code as
// the reads.
QList<CareLogEntity> decodeSqlRows(const SqlRows& rows)
{
    std::vector<LocalCareLog> logs;
    for (const SqlRow& r : rows)
        logs.push_back(LocalCareLog::fromRow(r));
    return decodeAll(logs);
}

} // namespace

Task<void> CareLogRepositoryImpl::ensureReady()
{
    // The callback may be empty; reads then go straight to the local table.
    if (ready_) {
        auto readying = ready_(kCareLogsTable);
        co_await std::move(readying);
    }
}

Task<CareLogEntity> CareLogRepositoryImpl::createLog(CareLogEntity log)
{
    // The local values need the row's text, so they are built before the row is moved into the
    // push.
    Json row = log.toRow();
    const LocalRowValues local =
        LocalCareLogsCompanion::insert(log.id, log.treeId, log.userId, toJsonText(row), log.performedAt, log.createdAt).values();
    // The write callback holds its own share of the database and its own copy of the values, and
    // so does not depend on this object.
    std::shared_ptr<LocalDatabase> db = db_;
    auto writing = pushes_.write(std::move(row), kCareLogsTable, local, [db, local] { return db->careLogs().upsertCareLog(local); });
    co_await std::move(writing);
    co_return log;
}

Task<QList<CareLogEntity>> CareLogRepositoryImpl::getRecentLogs(int limit)
{
    co_await ensureReady();
    auto listing = db_->careLogs().listCareLogs(std::nullopt, userId_);
    // Raises a negative limit to 0, because decodeAll would take it as "no limit"; the caller gets
    // an empty list.
    co_return decodeAll(co_await std::move(listing), std::max(0, limit));
}

Task<QList<CareLogEntity>> CareLogRepositoryImpl::getLogsForTree(QString treeId)
{
    co_await ensureReady();
    auto listing = db_->careLogs().listCareLogs(treeId, std::nullopt);
    QList<CareLogEntity> logs = decodeAll(co_await std::move(listing));
    // The store lists a tree's logs of every user; only the user's own are theirs to see.
    logs.removeIf([this](const CareLogEntity& l) { return l.userId != userId_; });
    co_return logs;
}

std::unique_ptr<QObject> CareLogRepositoryImpl::watchRecentLogs(std::function<void(QList<CareLogEntity>)> onList,
                                                                std::function<void(std::exception_ptr)> onError)
{
    // The watch's callbacks capture copies and not this, so the watch may outlive the repository.
    std::shared_ptr<LocalDatabase> db = db_;
    const QString user = userId_;
    return std::make_unique<LocalRowsWatch>([db, user] { return db->careLogs().watchRecentCareLogs(user); },
                                            [](const SqlRows& rows) { return decodeSqlRows(rows); }, std::move(onList), std::move(onError));
}

std::unique_ptr<QObject> CareLogRepositoryImpl::watchLogsForTree(QString treeId, std::function<void(QList<CareLogEntity>)> onList,
                                                                 std::function<void(std::exception_ptr)> onError)
{
    std::shared_ptr<LocalDatabase> db = db_;
    const QString user = userId_;
    // The query is by tree alone, so the user filter is applied to the decoded list on each
    // delivery.
    return std::make_unique<LocalRowsWatch>([db, treeId] { return db->careLogs().watchCareLogs(treeId); },
                                            [user](const SqlRows& rows) {
                                                QList<CareLogEntity> logs = decodeSqlRows(rows);
                                                logs.removeIf([&](const CareLogEntity& l) { return l.userId != user; });
                                                return logs;
                                            },
                                            std::move(onList), std::move(onError));
}

} // namespace tallisk
