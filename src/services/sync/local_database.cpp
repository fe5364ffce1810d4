/*
 * Keeps one user's synced data, outbox, cursors and key-value entries in a SQLite file, behind
 * methods that return tasks. A method packs its SQL and parameters into a closure and hands it to
 * exec, which creates the folder and migrates the schema ahead of the first statement and refuses
 * work after close. Many row writes go through upsertAndNotify or softDelete, which can report the
 * changed table to a single listener shared by all databases in the process. Watched queries run
 * on the same underlying Database, so they are created only once the schema is in place.
 */
#include "services/sync/local_database.h"

#include "platform/app_data_layout.h"
#include "platform/standard_folders.h"
#include "services/sync/local_db_schema.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <mutex>

namespace tallisk {

namespace {

// Guards the listener slot, which belongs to the process and not to one database.
std::mutex listenerMutex;
// A function-local static is built on first use, so setting a listener during static
// initialisation works too. Callers must hold listenerMutex while they use the reference.
LocalDatabase::TableWriteListener& listenerSlot()
{
    static LocalDatabase::TableWriteListener slot;
    return slot;
}

// Takes a copy of the listener and calls it with the mutex released. A listener may therefore set
// or clear the listener itself; under the lock that would deadlock, since std::mutex is not
// recursive.
void notifyListener(const QString& table)
{
    const LocalDatabase::TableWriteListener listener = LocalDatabase::tableWriteListener();
    if (listener)
        listener(table);
}

// T needs a static fromRow that builds it from one row; the order of the query is kept.
template <typename T>
std::vector<T> mapRows(const SqlRows& rows)
{
    std::vector<T> out;
    out.reserve(rows.size());
    for (const SqlRow& r : rows)
        out.push_back(T::fromRow(r));
    return out;
}

// Turns a missing row into nullopt, so the getters report "not found" without an exception.
template <typename T>
std::optional<T> mapOne(const std::optional<SqlRow>& row)
{
    return row ? std::optional<T>(T::fromRow(*row)) : std::nullopt;
}

// Gives "?, ?, ?" for 3 and an empty string for 0. The count has to match the number of bound
// parameters exactly.
QString placeholders(int n)
{
    QStringList q;
    for (int i = 0; i < n; ++i)
        q << QStringLiteral("?");
    return q.join(QStringLiteral(", "));
}

// Column names come from the table's own descriptor (validated), values are bound.
void insertStatement(SqlConnection& c, const LocalTable& table, const LocalRowValues& row, const QString& verb,
                     const QString& tail)
{
    validateRowValues(table, row, true);
    QStringList cols;
    SqlParams params;
    // Names and values are collected in the same pass, so the n-th column always belongs to the
    // n-th placeholder.
    for (const auto& [name, value] : row.values()) {
        cols << name;
        params.push_back(value);
    }
    // For columns a and b with the verb INSERT this gives "INSERT INTO t (a, b) VALUES (?, ?)"
    // followed by the tail. The tail must bring its own leading space, and it has no parameters of
    // its own.
    c.execute(QStringLiteral("%1 INTO %2 (%3) VALUES (%4)%5")
                  .arg(verb, table.name, cols.join(QStringLiteral(", ")), placeholders(int(cols.size())), tail),
              params);
}

// Ends in a space, so callers append their WHERE clause directly.
const QString selectGeneric = QStringLiteral("SELECT * FROM local_generic_rows ");
// Begins with a space, since it is appended to a finished WHERE clause. user_seq and then id
// settle equal creation times, so the order of messages stays the same from one read to the next.
const QString messageOrder = QStringLiteral(" ORDER BY created_at ASC, user_seq ASC, id ASC");

} // namespace

// The wording matters: isLocalDatabaseClosedError recognises this error by the words "connection
// was closed" in its text.
LocalDatabaseClosedError::LocalDatabaseClosedError()
    : std::runtime_error("This database has already been closed: the statement was issued, but the connection was closed!")
{
}

// Goes by the text and not by the type, so it also works where only the message of an error is
// left. The comparison is case-sensitive.
bool isLocalDatabaseClosedError(const QString& text)
{
    return text.contains(QLatin1String("connection was closed")) || text.contains(QLatin1String("ConnectionClosedException"));
}

bool isLocalDatabaseClosedError(const std::exception& error)
{
    return isLocalDatabaseClosedError(QString::fromUtf8(error.what()));
}

LocalDatabase::LocalDatabase(QString path, QObject* parent) : QObject(parent)
{
    // local.db keeps SQLite's defaults: no pragmas, no busy timeout, the default journal.
    SqlOpenOptions options;
    // With no busy timeout, a statement that meets a lock held by another connection fails at once
    // instead of waiting.
    options.busyTimeoutMs = 0;
    // SQLite does not enforce references then, so a care log can be stored before the tree that
    // its tree_id names.
    options.foreignKeys = false;
    options.wal = false;
    db_ = std::make_unique<Database>(std::move(path), options);
}

LocalDatabase::~LocalDatabase() = default;

// Each user gets a separate file, local.db in the user's own folder under the application data
// root.
QString LocalDatabase::pathForUser(const QString& userId)
{
    return QDir(StandardFolders::appDataRoot()).filePath(AppDataLayout::userDirName(userId) + QStringLiteral("/local.db"));
}

// Creates neither the folder nor the schema; exec does both when the first statement comes.
std::unique_ptr<LocalDatabase> LocalDatabase::forUser(const QString& userId)
{
    return std::make_unique<LocalDatabase>(pathForUser(userId));
}

const QString& LocalDatabase::path() const { return db_->path(); }

// Replaces the previous listener; there is one at a time, and an empty function switches the
// reports off.
void LocalDatabase::setTableWriteListener(TableWriteListener listener)
{
    std::lock_guard lock(listenerMutex);
    listenerSlot() = std::move(listener);
}

// Returns a copy, so the caller can use it without holding the lock.
LocalDatabase::TableWriteListener LocalDatabase::tableWriteListener()
{
    std::lock_guard lock(listenerMutex);
    return listenerSlot();
}

// The way to the connection for the statements of this class. It is a plain function, not a
// coroutine, so the closed check and the folder creation happen during the call, and only the
// closure is left to the task. The closure captures this, so the object must outlive the tasks it
// has handed out.
template <typename F>
auto LocalDatabase::exec(F fn) -> Task<decltype(fn(std::declval<SqlConnection&>()))>
{
    if (closed_)
        throw LocalDatabaseClosedError();
    // SQLite creates a missing file but not a missing folder, so the folder must exist before the
    // connection opens.
    if (!ready_)
        QDir().mkpath(QFileInfo(db_->path()).absolutePath());
    return db_->run([this, fn = std::move(fn)](SqlConnection& c) mutable {
        // A failed opening is final for this connection: every later statement fails with the
        // same error, and only a new connection tries the upgrade again.
        if (openError_)
            std::rethrow_exception(openError_);
        // The first statement to get here migrates the schema on the same connection, ahead of its
        // own work. ready_ is set only after migrate returns, so no statement runs on a
        // half-upgraded schema.
        if (!ready_) {
            try {
                LocalSchema::migrate(c);
            } catch (...) {
                openError_ = std::current_exception();
                throw;
            }
            ready_ = true;
        }
        return fn(c);
    });
}

// Sends an empty statement through exec, which is enough to create the folder, run the migration
// and bring out an opening error.
Task<void> LocalDatabase::ensureOpen()
{
    auto work = exec([](SqlConnection&) {});
    co_await std::move(work);
}

// REPLACE deletes the conflicting row before it inserts the new one, so columns missing from the
// given row fall back to their defaults. Use upsert where they have to keep their stored values.
void LocalDatabase::insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    insertStatement(c, table, row, QStringLiteral("INSERT OR REPLACE"), {});
}

// Updates just the columns present in the row and leaves the others as stored. For the key
// (user_id, friend_id) and a row that adds status, the tail reads "ON CONFLICT (user_id,
// friend_id) DO UPDATE SET status = excluded.status", where excluded is the row that was to be
// inserted.
void LocalDatabase::upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row)
{
    QStringList updates;
    for (const auto& [name, value] : row.values())
        if (!table.primaryKey.contains(name))
            updates << QStringLiteral("%1 = excluded.%1").arg(name);
    const QString conflict = QStringLiteral(" ON CONFLICT (%1) DO ").arg(table.primaryKey.join(QStringLiteral(", ")));
    // A row made of key columns alone has nothing to update. An empty SET list would be a syntax
    // error, so the conflict is ignored instead.
    insertStatement(c, table, row, QStringLiteral("INSERT"),
                    conflict + (updates.isEmpty() ? QStringLiteral("NOTHING") : QStringLiteral("UPDATE SET ") + updates.join(QStringLiteral(", "))));
}

// ---- outbox ----

Task<qint64> LocalDatabase::enqueue(PendingOpInput op, bool coalesce)
{
    auto work = exec([op = std::move(op), coalesce](SqlConnection& c) {
        // Delete and insert share a transaction: if the insert fails, the older operation is still
        // in the queue.
        return c.transaction([&] {
            // Coalescing drops waiting operations of the same user, kind and row, and the new one
            // joins the end of the queue. Operations without a row id are left alone, because they
            // would all share the empty id and wipe each other out.
            if (coalesce && !op.rowId.isEmpty())
                c.execute(QStringLiteral("DELETE FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ?"),
                          {op.userId, op.kind, op.rowId});
            c.execute(QStringLiteral("INSERT INTO pending_ops (user_id, kind, row_id, payload_json, queued_at) VALUES (?, ?, ?, ?, ?)"),
                      {op.userId, op.kind, op.rowId, op.payloadJson, sqlTime(op.queuedAt)});
            return c.lastInsertRowId();
        });
    });
    co_return co_await std::move(work);
}

Task<std::vector<PendingOp>> LocalDatabase::readPendingForKinds(QString userId, QSet<QString> kinds)
{
    auto work = exec([userId = std::move(userId), kinds = std::move(kinds)](SqlConnection& c) {
        // No kinds means nothing to match. The check sits inside the closure, so a closed or
        // unopenable database is still reported.
        if (kinds.isEmpty())
            return std::vector<PendingOp>{};
        // The user comes first, then the kinds, like the placeholders in the statement. The result
        // is oldest first, the order in which the operations were queued.
        SqlParams params{userId};
        for (const QString& k : kinds)
            params.push_back(k);
        return mapRows<PendingOp>(c.query(
            QStringLiteral("SELECT * FROM pending_ops WHERE user_id = ? AND kind IN (%1) ORDER BY id ASC").arg(placeholders(int(kinds.size()))),
            params));
    });
    co_return co_await std::move(work);
}

// Selects by a pattern on the kind, so callers need not list the separate generic kinds. As above,
// the oldest operation comes first.
Task<std::vector<PendingOp>> LocalDatabase::readPendingKindPrefix(QString userId)
{
    auto work = exec([userId = std::move(userId)](SqlConnection& c) {
        return mapRows<PendingOp>(
            c.query(QStringLiteral("SELECT * FROM pending_ops WHERE user_id = ? AND kind LIKE 'generic_%' ORDER BY id ASC"), {userId}));
    });
    co_return co_await std::move(work);
}

// An operation that was deleted in the meantime is not found, and nothing is written.
Task<void> LocalDatabase::bumpAttempts(qint64 id)
{
    auto work = exec([id](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT attempts FROM pending_ops WHERE id = ?"), {id});
        if (row)
            c.execute(QStringLiteral("UPDATE pending_ops SET attempts = ? WHERE id = ?"), {row->integer(u"attempts") + 1, id});
    });
    co_await std::move(work);
}

// An unknown id deletes nothing and is not an error.
Task<void> LocalDatabase::deletePending(qint64 id)
{
    auto work = exec([id](SqlConnection& c) { c.execute(QStringLiteral("DELETE FROM pending_ops WHERE id = ?"), {id}); });
    co_await std::move(work);
}

// Matches on the same three columns as the coalescing in enqueue, so it clears whatever waits for
// this row under this kind, whatever the ids.
Task<void> LocalDatabase::deletePendingByKindRow(QString userId, QString kind, QString rowId)
{
    auto work = exec([userId = std::move(userId), kind = std::move(kind), rowId = std::move(rowId)](SqlConnection& c) {
        c.execute(QStringLiteral("DELETE FROM pending_ops WHERE user_id = ? AND kind = ? AND row_id = ?"), {userId, kind, rowId});
    });
    co_await std::move(work);
}

// ---- cursors and key-value entries ----

Task<qint64> LocalDatabase::readCursor(QString userId, QString tableKey)
{
    // A table without a stored cursor reads as 0, the same as one stored with 0.
    auto work = exec([userId = std::move(userId), tableKey = std::move(tableKey)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT cursor FROM sync_cursors WHERE user_id = ? AND table_key = ?"), {userId, tableKey});
        return row ? row->integer(u"cursor") : qint64(0);
    });
    co_return co_await std::move(work);
}

// The given value replaces the stored one even if it is lower, so writing 0 sets a table back to
// the state of one without a cursor.
Task<void> LocalDatabase::writeCursor(QString userId, QString tableKey, qint64 cursor)
{
    auto work = exec([userId = std::move(userId), tableKey = std::move(tableKey), cursor](SqlConnection& c) {
        c.execute(QStringLiteral("INSERT INTO sync_cursors (user_id, table_key, cursor) VALUES (?, ?, ?) "
                                 "ON CONFLICT (user_id, table_key) DO UPDATE SET cursor = excluded.cursor"),
                  {userId, tableKey, cursor});
    });
    co_await std::move(work);
}

Task<void> LocalDatabase::writeKv(QString userId, QString key, QString value)
{
    auto work = exec([userId = std::move(userId), key = std::move(key), value = std::move(value)](SqlConnection& c) {
        c.execute(QStringLiteral("INSERT INTO sync_kv (user_id, key, val) VALUES (?, ?, ?) "
                                 "ON CONFLICT (user_id, key) DO UPDATE SET val = excluded.val"),
                  {userId, key, value});
    });
    co_await std::move(work);
}

// An absent key gives nullopt, while a key stored with empty text gives an empty string; callers
// can tell the two apart.
Task<std::optional<QString>> LocalDatabase::readKv(QString userId, QString key)
{
    auto work = exec([userId = std::move(userId), key = std::move(key)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT val FROM sync_kv WHERE user_id = ? AND key = ?"), {userId, key});
        return row ? std::optional<QString>(row->text(u"val")) : std::nullopt;
    });
    co_return co_await std::move(work);
}

Task<QMap<QString, QString>> LocalDatabase::readKvKeys(QString userId, QSet<QString> keys)
{
    // Answers before exec is reached, so an empty set gives an empty map without touching the
    // database.
    if (keys.isEmpty())
        co_return QMap<QString, QString>{};
    auto work = exec([userId = std::move(userId), keys = std::move(keys)](SqlConnection& c) {
        SqlParams params{userId};
        for (const QString& k : keys)
            params.push_back(k);
        // Keys that are not stored are left out of the map rather than added with an empty value.
        QMap<QString, QString> out;
        for (const SqlRow& r : c.query(QStringLiteral("SELECT key, val FROM sync_kv WHERE user_id = ? AND key IN (%1)")
                                           .arg(placeholders(int(keys.size()))),
                                       params))
            out.insert(r.text(u"key"), r.text(u"val"));
        return out;
    });
    co_return co_await std::move(work);
}

// ---- shared write shapes ----

Task<void> LocalDatabase::upsertAndNotify(const LocalTable& table, LocalRowValues row, QString listenerName)
{
    // Checks the row before any work is queued, so a bad row fails without touching the database.
    validateRowValues(table, row, true);
    // The descriptor is captured by reference and used while the task runs, so it has to outlive
    // the task.
    auto work = exec([&table, row = std::move(row)](SqlConnection& c) { upsert(c, table, row); });
    co_await std::move(work);
    // Reached only when the write has succeeded, so a failed write is not reported and the
    // listener finds the new row already stored. An empty name means a silent write, as for chat
    // sessions and friend messages.
    if (!listenerName.isEmpty())
        notifyListener(listenerName);
}

Task<void> LocalDatabase::softDelete(const LocalTable& table, QString where, SqlParams params, QDateTime at, QString listenerName)
{
    // The time belongs to the first placeholder, ahead of those in the where text: {treeId}
    // becomes {time, treeId}.
    params.insert(params.begin(), sqlTime(at));
    auto work = exec([&table, where = std::move(where), params = std::move(params)](SqlConnection& c) {
        // The row stays in the table with deleted_at set, and list queries filter it out. The
        // where text goes into the SQL as it is, so it must be fixed text with its values in
        // params. The number of changed rows is not looked at, so the listener is called even if
        // nothing matched.
        c.execute(QStringLiteral("UPDATE %1 SET deleted_at = ? WHERE %2").arg(table.name, where), params);
    });
    co_await std::move(work);
    notifyListener(listenerName);
}

Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watch(QString sql, SqlParams params, QString table)
{
    // WatchedQuery works on the Database directly and bypasses exec, so the schema has to be in
    // place first. The query receives a raw pointer to db_ and must not be used after this object
    // is gone.
    co_await ensureOpen();
    co_return std::make_unique<WatchedQuery>(db_.get(), std::move(sql), std::move(params), QSet<QString>{std::move(table)});
}

// ---- generic rows ----

Task<void> LocalDatabase::upsertGenericRow(LocalRowValues row)
{
    // The listener is told the table key stored in the row, not local_generic_rows, so it learns
    // which synced table changed. The key has to be read here, before the row is moved away below.
    const SqlValue* key = row.get(QStringLiteral("table_key"));
    const QString name = key && std::holds_alternative<QString>(*key) ? std::get<QString>(*key) : QString();
    return upsertAndNotify(LocalSchema::localGenericRows(), std::move(row), name);
}

// Finds soft-deleted rows as well, so a caller can see that a row existed and was deleted.
// getActiveGenericRow hides them.
Task<std::optional<LocalGenericRow>> LocalDatabase::getGenericRow(QString id, QString tableKey)
{
    auto work = exec([id = std::move(id), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapOne<LocalGenericRow>(c.queryOne(selectGeneric + QStringLiteral("WHERE table_key = ? AND id = ?"), {tableKey, id}));
    });
    co_return co_await std::move(work);
}

Task<std::optional<LocalGenericRow>> LocalDatabase::getActiveGenericRow(QString tableKey, QString id)
{
    auto work = exec([id = std::move(id), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapOne<LocalGenericRow>(
            c.queryOne(selectGeneric + QStringLiteral("WHERE table_key = ? AND id = ? AND deleted_at IS NULL"), {tableKey, id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalGenericRow>> LocalDatabase::listGenericRows(QString tableKey, QString userId)
{
    auto work = exec([userId = std::move(userId), tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapRows<LocalGenericRow>(c.query(
            selectGeneric + QStringLiteral("WHERE table_key = ? AND user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC"),
            {tableKey, userId}));
    });
    co_return co_await std::move(work);
}

// The same selection as listGenericRows. What it watches is the physical table local_generic_rows,
// which holds the rows of all table keys, and not the table key that the listener receives.
Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchGenericRows(QString tableKey, QString userId)
{
    return watch(
        selectGeneric + QStringLiteral("WHERE table_key = ? AND user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC"),
        {tableKey, userId}, QStringLiteral("local_generic_rows"));
}

// Takes the id first, but the condition binds table_key first, so the parameters are swapped on
// purpose.
Task<void> LocalDatabase::softDeleteGenericRow(QString id, QString tableKey, QDateTime at)
{
    return softDelete(LocalSchema::localGenericRows(), QStringLiteral("table_key = ? AND id = ?"), {tableKey, id}, at, tableKey);
}

// ---- orchard tables ----

Task<void> LocalDatabase::upsertTree(LocalRowValues row)
{
    // Reported under the physical table name, unlike generic rows, which are reported under their
    // table key.
    return upsertAndNotify(LocalSchema::localTrees(), std::move(row), QStringLiteral("local_trees"));
}

// Does not filter on deleted_at, so a soft-deleted tree is still returned; listTrees and
// watchTrees leave it out.
Task<std::optional<LocalTree>> LocalDatabase::getTree(QString id)
{
    auto work = exec([id = std::move(id)](SqlConnection& c) {
        return mapOne<LocalTree>(c.queryOne(QStringLiteral("SELECT * FROM local_trees WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalTree>> LocalDatabase::listTrees(QString userId)
{
    auto work = exec([userId = std::move(userId)](SqlConnection& c) {
        return mapRows<LocalTree>(c.query(
            QStringLiteral("SELECT * FROM local_trees WHERE user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC"), {userId}));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchTrees(QString userId)
{
    return watch(QStringLiteral("SELECT * FROM local_trees WHERE user_id = ? AND deleted_at IS NULL ORDER BY created_at DESC"),
                             {userId}, QStringLiteral("local_trees"));
}

// Marks only the tree. Its care logs and photos keep their own deleted_at, so queries for them
// still return them.
Task<void> LocalDatabase::softDeleteLocalTree(QString treeId, QDateTime at)
{
    return softDelete(LocalSchema::localTrees(), QStringLiteral("id = ?"), {treeId}, at, QStringLiteral("local_trees"));
}

Task<void> LocalDatabase::upsertCareLog(LocalRowValues row)
{
    return upsertAndNotify(LocalSchema::localCareLogs(), std::move(row), QStringLiteral("local_care_logs"));
}

Task<std::optional<LocalCareLog>> LocalDatabase::getCareLog(QString id)
{
    auto work = exec([id = std::move(id)](SqlConnection& c) {
        return mapOne<LocalCareLog>(c.queryOne(QStringLiteral("SELECT * FROM local_care_logs WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

// The tree wins if both filters are given: with tree t1 and user u1 the condition is "deleted_at
// IS NULL AND tree_id = ?" bound to t1 alone. With neither filter, it lists every log in this file
// that is not soft-deleted.
Task<std::vector<LocalCareLog>> LocalDatabase::listCareLogs(std::optional<QString> treeId, std::optional<QString> userId)
{
    QString where = QStringLiteral("deleted_at IS NULL");
    SqlParams params;
    if (treeId) {
        where += QStringLiteral(" AND tree_id = ?");
        params.push_back(*treeId);
    } else if (userId) {
        where += QStringLiteral(" AND user_id = ?");
        params.push_back(*userId);
    }
    auto work = exec([where, params](SqlConnection& c) {
        return mapRows<LocalCareLog>(
            c.query(QStringLiteral("SELECT * FROM local_care_logs WHERE %1 ORDER BY performed_at DESC").arg(where), params));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchCareLogs(QString treeId)
{
    return watch(
        QStringLiteral("SELECT * FROM local_care_logs WHERE tree_id = ? AND deleted_at IS NULL ORDER BY performed_at DESC"), {treeId},
        QStringLiteral("local_care_logs"));
}

// Covers all trees of the user; the limit keeps the 100 most recent logs, so the result stays
// small however long the history grows.
Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchRecentCareLogs(QString userId)
{
    return watch(
        QStringLiteral("SELECT * FROM local_care_logs WHERE user_id = ? AND deleted_at IS NULL ORDER BY performed_at DESC LIMIT 100"),
        {userId}, QStringLiteral("local_care_logs"));
}

Task<void> LocalDatabase::upsertPhoto(LocalRowValues row)
{
    return upsertAndNotify(LocalSchema::localPhotos(), std::move(row), QStringLiteral("local_photos"));
}

Task<std::optional<LocalPhoto>> LocalDatabase::getPhoto(QString id)
{
    auto work = exec([id = std::move(id)](SqlConnection& c) {
        return mapOne<LocalPhoto>(c.queryOne(QStringLiteral("SELECT * FROM local_photos WHERE id = ?"), {id}));
    });
    co_return co_await std::move(work);
}

Task<std::vector<LocalPhoto>> LocalDatabase::listPhotos(QString userId)
{
    // Lists only photos that belong to no tree; one with a tree_id does not appear here, though
    // getPhoto finds it by id.
    auto work = exec([userId = std::move(userId)](SqlConnection& c) {
        return mapRows<LocalPhoto>(c.query(QStringLiteral("SELECT * FROM local_photos WHERE user_id = ? AND tree_id IS NULL "
                                                          "AND deleted_at IS NULL ORDER BY captured_at DESC"),
                                           {userId}));
    });
    co_return co_await std::move(work);
}

Task<void> LocalDatabase::softDeleteLocalPhoto(QString photoId, QDateTime at)
{
    return softDelete(LocalSchema::localPhotos(), QStringLiteral("id = ?"), {photoId}, at, QStringLiteral("local_photos"));
}

// ---- dictionaries ----

Task<std::vector<LocalDictionaryRow>> LocalDatabase::listDictionaryRows(QString tableKey)
{
    // Dictionary rows carry no user filter, and the query has no ORDER BY, so callers that need an
    // order must sort the rows themselves.
    auto work = exec([tableKey = std::move(tableKey)](SqlConnection& c) {
        return mapRows<LocalDictionaryRow>(c.query(QStringLiteral("SELECT * FROM local_dictionary_rows WHERE table_key = ?"), {tableKey}));
    });
    co_return co_await std::move(work);
}

Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchDictionaryRows(QString tableKey)
{
    return watch(QStringLiteral("SELECT * FROM local_dictionary_rows WHERE table_key = ?"), {tableKey},
                             QStringLiteral("local_dictionary_rows"));
}

Task<void> LocalDatabase::replaceDictionary(std::vector<LocalRowValues> rows, QString tableKey)
{
    // All rows are checked before the delete is queued, so one bad row leaves the stored
    // dictionary untouched.
    for (const LocalRowValues& r : rows)
        validateRowValues(LocalSchema::localDictionaryRows(), r, true);
    auto work = exec([rows = std::move(rows), tableKey = std::move(tableKey)](SqlConnection& c) {
        // The transaction makes the swap all or nothing. The plain INSERT fails on a duplicate
        // key, which rolls back the delete too and keeps the old dictionary. With an empty list
        // the dictionary ends up empty.
        c.transaction([&] {
            c.execute(QStringLiteral("DELETE FROM local_dictionary_rows WHERE table_key = ?"), {tableKey});
            // The delete clears only the rows under tableKey, so the new rows have to carry that
            // same key; otherwise they would pile up under another one.
            for (const LocalRowValues& r : rows)
                insertStatement(c, LocalSchema::localDictionaryRows(), r, QStringLiteral("INSERT"), {});
        });
    });
    co_await std::move(work);
}

// A dictionary without a version entry reads as 0. replaceDictionary does not touch the version,
// so the two are stored separately.
Task<qint64> LocalDatabase::readDictionaryVersion(QString tableKey)
{
    auto work = exec([tableKey = std::move(tableKey)](SqlConnection& c) {
        const auto row = c.queryOne(QStringLiteral("SELECT version FROM local_dictionary_versions WHERE table_key = ?"), {tableKey});
        return row ? row->integer(u"version") : qint64(0);
    });
    co_return co_await std::move(work);
}

// ---- conversation metadata ----

Task<std::optional<LocalChatSession>> LocalDatabase::getChatSession(QString sessionId)
{
    auto work = exec([sessionId = std::move(sessionId)](SqlConnection& c) {
        return mapOne<LocalChatSession>(c.queryOne(QStringLiteral("SELECT * FROM local_chat_sessions WHERE session_id = ?"), {sessionId}));
    });
    co_return co_await std::move(work);
}

Task<void> LocalDatabase::upsertChatSession(LocalRowValues row)
{
    // An empty title is stored as NULL; readers derive one from the conversation.
    if (const SqlValue* title = row.get(QStringLiteral("title")); title && std::holds_alternative<QString>(*title)
                                                                 && std::get<QString>(*title).isEmpty())
        row.set(QStringLiteral("title"), sqlNull());
    // The empty name keeps this write from the listener. A row without a title leaves the stored
    // title as it is, because upsert changes only the columns it is given.
    return upsertAndNotify(LocalSchema::localChatSessions(), std::move(row), {});
}

// Changes existing sessions only; for an unknown id nothing is stored. nullopt writes NULL and so
// removes the persona.
Task<void> LocalDatabase::setChatSessionPersona(QString sessionId, std::optional<QString> personaId)
{
    auto work = exec([sessionId = std::move(sessionId), personaId = std::move(personaId)](SqlConnection& c) {
        c.execute(QStringLiteral("UPDATE local_chat_sessions SET persona_id = ? WHERE session_id = ?"), {sqlOpt(personaId), sessionId});
    });
    co_await std::move(work);
}

// ---- friend chat ----

Task<std::optional<LocalFriendship>> LocalDatabase::getFriendship(QString friendId, QString userId)
{
    auto work = exec([friendId = std::move(friendId), userId = std::move(userId)](SqlConnection& c) {
        return mapOne<LocalFriendship>(
            c.queryOne(QStringLiteral("SELECT * FROM local_friendships WHERE user_id = ? AND friend_id = ?"), {userId, friendId}));
    });
    co_return co_await std::move(work);
}

Task<void> LocalDatabase::upsertFriendship(LocalRowValues row)
{
    return upsertAndNotify(LocalSchema::localFriendships(), std::move(row), {});
}

// There is no filter on status, so friendships in any state are delivered, the most recently
// changed first.
Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchFriendships(QString userId)
{
    return watch(QStringLiteral("SELECT * FROM local_friendships WHERE user_id = ? ORDER BY mtime DESC"), {userId},
                             QStringLiteral("local_friendships"));
}

// Writes all four profile columns, so a nullopt clears the stored value instead of keeping it. A
// friendship that is not stored is not created, and mtime stays as it was, so the order in
// watchFriendships does not move.
Task<void> LocalDatabase::updateFriendProfileCache(QString userId, QString friendId, std::optional<QString> username,
                                                   std::optional<QString> displayName, std::optional<QString> gender,
                                                   std::optional<QString> avatarUrl)
{
    SqlParams params{sqlOpt(username), sqlOpt(displayName), sqlOpt(gender), sqlOpt(avatarUrl), userId, friendId};
    auto work = exec([params = std::move(params)](SqlConnection& c) {
        c.execute(QStringLiteral("UPDATE local_friendships SET profile_username = ?, profile_display_name = ?, profile_gender = ?, "
                                 "avatar_url = ? WHERE user_id = ? AND friend_id = ?"),
                  params);
    });
    co_await std::move(work);
}

Task<void> LocalDatabase::upsertFriendshipFromSync(QString userId, QString friendId, QString status, std::optional<QString> alias,
                                                   QString remarkInfo, qint64 userSeq, QDateTime mtime)
{
    // The sync data has no profile fields, so they are carried over from the stored row. For a new
    // friendship they are NULL until updateFriendProfileCache fills them in.
    const std::optional<LocalFriendship> stored = co_await getFriendship(friendId, userId);
    LocalRowValues v;
    v.set(QStringLiteral("user_id"), userId)
        .set(QStringLiteral("friend_id"), friendId)
        .set(QStringLiteral("status"), status)
        .set(QStringLiteral("alias"), sqlOpt(alias))
        .set(QStringLiteral("profile_username"), stored ? sqlOpt(stored->profileUsername) : sqlNull())
        .set(QStringLiteral("profile_display_name"), stored ? sqlOpt(stored->profileDisplayName) : sqlNull())
        .set(QStringLiteral("profile_gender"), stored ? sqlOpt(stored->profileGender) : sqlNull())
        .set(QStringLiteral("avatar_url"), stored ? sqlOpt(stored->avatarUrl) : sqlNull())
        .set(QStringLiteral("remark_info"), remarkInfo)
        .set(QStringLiteral("user_seq"), userSeq)
        .set(QStringLiteral("mtime"), sqlTime(mtime));
    co_await upsertFriendship(std::move(v));
}

Task<void> LocalDatabase::upsertFriendMessage(LocalRowValues row)
{
    return upsertAndNotify(LocalSchema::localFriendMessages(), std::move(row), {});
}

// Replaces a message with the same id as a whole, where upsertFriendMessage would keep the columns
// it is not given. Returns the SQLite row id of the inserted row, not the message id.
Task<qint64> LocalDatabase::insertLocalFriendMessage(LocalRowValues row)
{
    validateRowValues(LocalSchema::localFriendMessages(), row, true);
    auto work = exec([row = std::move(row)](SqlConnection& c) {
        insertOrReplace(c, LocalSchema::localFriendMessages(), row);
        return c.lastInsertRowId();
    });
    co_return co_await std::move(work);
}

// The failed state is kept as user_seq -2, without a column of its own. Messages sort by
// created_at first, so a failed one keeps its place; only among equal times does -2 put it before
// a message with, say, user_seq 5.
Task<qint64> LocalDatabase::markFriendMessageFailed(QString messageId)
{
    auto work = exec([messageId = std::move(messageId)](SqlConnection& c) {
        return c.execute(QStringLiteral("UPDATE local_friend_messages SET user_seq = -2 WHERE id = ?"), {messageId});
    });
    co_return co_await std::move(work);
}

// Removes the row for good, unlike the soft deletes above: no deleted_at mark is left behind.
Task<qint64> LocalDatabase::deleteLocalFriendMessage(QString messageId)
{
    auto work = exec([messageId = std::move(messageId)](SqlConnection& c) {
        return c.execute(QStringLiteral("DELETE FROM local_friend_messages WHERE id = ?"), {messageId});
    });
    co_return co_await std::move(work);
}

Task<std::optional<LocalFriendMessage>> LocalDatabase::getFriendMessageById(QString messageId)
{
    auto work = exec([messageId = std::move(messageId)](SqlConnection& c) {
        return mapOne<LocalFriendMessage>(c.queryOne(QStringLiteral("SELECT * FROM local_friend_messages WHERE id = ?"), {messageId}));
    });
    co_return co_await std::move(work);
}

// A conversation has two directions, so the pair is bound twice: user to friend, then friend to
// user. Messages with other friends match neither half and stay.
Task<qint64> LocalDatabase::clearFriendConversation(QString friendId, QString userId)
{
    auto work = exec([friendId = std::move(friendId), userId = std::move(userId)](SqlConnection& c) {
        return c.execute(QStringLiteral("DELETE FROM local_friend_messages WHERE (sender_id = ? AND receiver_id = ?) "
                                        "OR (sender_id = ? AND receiver_id = ?)"),
                         {userId, friendId, friendId, userId});
    });
    co_return co_await std::move(work);
}

// The order of the two arguments does not matter: {a, b, b, a} covers both directions, and
// messageOrder merges them into one sequence.
Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchFriendMessages(QString a, QString b)
{
    return watch(QStringLiteral("SELECT * FROM local_friend_messages WHERE (sender_id = ? AND receiver_id = ?) "
                                            "OR (sender_id = ? AND receiver_id = ?)")
                                 + messageOrder,
                             {a, b, b, a}, QStringLiteral("local_friend_messages"));
}

// The user is bound twice, once as sender and once as receiver, so one query follows all of the
// user's conversations.
Task<std::unique_ptr<WatchedQuery>> LocalDatabase::watchAllFriendMessages(QString userId)
{
    return watch(QStringLiteral("SELECT * FROM local_friend_messages WHERE sender_id = ? OR receiver_id = ?") + messageOrder,
                             {userId, userId}, QStringLiteral("local_friend_messages"));
}

// Closing is final. closed_ is set before the wait, so statements issued while the connection is
// still closing already fail with LocalDatabaseClosedError. A second call returns at once and does
// not wait for the first to finish.
Task<void> LocalDatabase::close()
{
    if (closed_)
        co_return;
    closed_ = true;
    co_await db_->close();
}

} // namespace tallisk
