/*
 * Runs statements on the worker of one SQLite database and keeps two rules around them: the schema
 * is migrated before the first statement, and run() accepts nothing new once close() has begun.
 * run() checks for closing on the calling thread and opens on the worker. After a single-row write
 * has succeeded, the process-wide listener is told the table's name; a failed write throws before
 * that point.
 */
#include "services/sync/local_db/local_db_handle.h"

#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/local_db/local_db_statements.h"
#include "utils/files/owner_only_files.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <mutex>

namespace tallisk {

namespace {

std::mutex listenerMutex;
// Callers hold listenerMutex for as long as they use the reference.
LocalDbHandle::TableWriteListener& listenerSlot()
{
    static LocalDbHandle::TableWriteListener slot;
    return slot;
}

} // namespace

// isLocalDatabaseClosedError() looks for "connection was closed" in the text, so those words must
// stay in this message.
LocalDatabaseClosedError::LocalDatabaseClosedError()
    : std::runtime_error("This database has already been closed: the statement was issued, but the connection was closed!")
{
}

bool isLocalDatabaseClosedError(const QString& text)
{
    return text.contains(QLatin1String("connection was closed")) || text.contains(QLatin1String("ConnectionClosedException"));
}

bool isLocalDatabaseClosedError(const std::exception& error)
{
    return isLocalDatabaseClosedError(QString::fromUtf8(error.what()));
}

LocalDbHandle::LocalDbHandle(QString path)
{
    // local.db keeps SQLite's defaults: no pragmas, no busy timeout, the default journal.
    SqlOpenOptions options;
    options.busyTimeoutMs = 0;
    options.foreignKeys = false;
    options.wal = false;
    db_ = std::make_unique<Database>(std::move(path), options);
}

LocalDbHandle::~LocalDbHandle() = default;

void LocalDbHandle::setTableWriteListener(TableWriteListener listener)
{
    std::lock_guard lock(listenerMutex);
    listenerSlot() = std::move(listener);
}

LocalDbHandle::TableWriteListener LocalDbHandle::tableWriteListener()
{
    std::lock_guard lock(listenerMutex);
    return listenerSlot();
}

void LocalDbHandle::notifyTableWritten(const QString& table)
{
    // Calls a copy with the mutex released, so the listener may itself set or read the slot
    // without deadlocking on the non-recursive mutex.
    const TableWriteListener listener = tableWriteListener();
    if (listener)
        listener(table);
}

void LocalDbHandle::refuseIfClosed()
{
    if (closed_)
        throw LocalDatabaseClosedError();
    // SQLite can create a missing file but not its missing folder, so this comes before the
    // statement is queued.
    if (!open_.ready)
        makeOwnerOnlyFolders(QFileInfo(db_->path()).absolutePath());
}

void LocalDbHandle::openOnWorker(OpenState& open, SqlConnection& c)
{
    // A failed opening is final for this connection: every later statement fails with the
    // same error, and only a new connection tries the upgrade again.
    if (open.error)
        std::rethrow_exception(open.error);
    if (open.ready)
        return;
    try {
        LocalSchema::migrate(c);
    } catch (...) {
        open.error = std::current_exception();
        throw;
    }
    open.ready = true;
}

Task<void> LocalDbHandle::ensureOpen()
{
    auto work = run([](SqlConnection&) {});
    co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> LocalDbHandle::watch(QString sql, SqlParams params, QString table)
{
    // Opens first, because the query is given the Database directly and so does not pass through
    // run() and its migration.
    co_await ensureOpen();
    co_return std::make_unique<WatchedQuery>(db_.get(), std::move(sql), std::move(params), QSet<QString>{std::move(table)});
}

Task<void> LocalDbHandle::upsertAndNotify(const LocalTable& table, LocalRowValues row, QString listenerName)
{
    validateRowValues(table, row, true);
    // The lambda holds table by reference, so the table must live until the task ends.
    auto work = run([&table, row = std::move(row)](SqlConnection& c) { localdb::upsert(c, table, row); });
    co_await std::move(work);
    if (!listenerName.isEmpty())
        notifyTableWritten(listenerName);
}

Task<void> LocalDbHandle::softDelete(const LocalTable& table, QString where, SqlParams params, QDateTime at, QString listenerName)
{
    // The SET placeholder comes before those in where, so the time goes in front: "id = ?" with
    // [a] is run with [time, a].
    params.insert(params.begin(), sqlTime(at));
    auto work = run([&table, where = std::move(where), params = std::move(params)](SqlConnection& c) {
        c.execute(QStringLiteral("UPDATE %1 SET deleted_at = ? WHERE %2").arg(table.name, where), params);
    });
    co_await std::move(work);
    notifyTableWritten(listenerName);
}

Task<void> LocalDbHandle::close()
{
    if (closed_)
        co_return;
    // Set before the wait, so that statements issued while the queue drains are refused.
    closed_ = true;
    co_await db_->close();
}

} // namespace tallisk
