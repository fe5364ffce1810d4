/*
 * Wraps one SQLite handle: opening and setting it up, running statements, and recording which
 * tables were changed. Statements go through prepare, which caches them by their text, then bind,
 * then a step loop that ends in a reset so the statement can be used again. SQLite's hooks collect
 * table names as pending during a write and move them to the committed set on commit or drop them
 * on rollback; takeChangedTables hands that set out. Errors leave as SqlError with SQLite's code.
 * The handle is opened without a mutex, so callers must keep it to one thread at a time.
 */
#include "platform/sqlite/sql_connection.h"

#include "utils/files/owner_only_files.h"

#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <cerrno>
#include <chrono>

namespace tallisk {

SqlError::SqlError(int code, const QString& message, int systemErrno)
    : std::runtime_error(message.toStdString()), code_(code), systemErrno_(systemErrno)
{
}

bool SqlError::isBusy() const noexcept
{
    // Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY.
    const int primary = code_ & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool SqlError::isConstraint() const noexcept
{
    return (code_ & 0xff) == SQLITE_CONSTRAINT;
}

bool SqlError::isDiskFull() const noexcept
{
    // SQLite says FULL for a short write; growing the -shm file or a journal it fails as I/O.
    if ((code_ & 0xff) == SQLITE_FULL)
        return true;
#ifdef EDQUOT
    const bool quota = systemErrno_ == EDQUOT;
#else
    const bool quota = false;
#endif
    // An I/O error counts as a full disk only when the system's own error says so; other I/O
    // errors are not reported as lack of space.
    return (code_ & 0xff) == SQLITE_IOERR && (systemErrno_ == ENOSPC || quota);
}

std::unique_ptr<SqlConnection> SqlConnection::open(const QString& path, const SqlOpenOptions& options)
{
    sqlite3* db = nullptr;
    // SQLite would make a new file 0644; its -wal, -shm and journal take the main file's mode,
    // so a new database made owner-only here keeps all of them so.
    const bool inMemory = path.isEmpty() || path == u":memory:" || path.startsWith(u"file:");
    // A link at the name, dangling ones included, is refused rather than followed by SQLite.
    const QFileInfo at(path);
    if (!options.readOnly && !inMemory && (!at.exists() || at.isSymLink()) && !makeOwnerOnlyFile(path))
        throw SqlError(SQLITE_CANTOPEN, QStringLiteral("cannot create database %1").arg(path));
    const int flags = (options.readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE))
        | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString message = db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("cannot open database");
        // SQLite can hand back a handle even when opening fails, and it must still be closed. The
        // message is copied first because it belongs to the handle.
        sqlite3_close_v2(db);
        throw SqlError(rc, message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options.busyTimeoutMs);
    std::unique_ptr<SqlConnection> conn(new SqlConnection(db));
    // The hooks keep this raw pointer, so the object must stay at its address for as long as the
    // handle is open.
    sqlite3_update_hook(db, &SqlConnection::updateHook, conn.get());
    sqlite3_commit_hook(db, &SqlConnection::commitHook, conn.get());
    sqlite3_rollback_hook(db, &SqlConnection::rollbackHook, conn.get());
    // SQLite keeps this setting per connection, not in the file, so it is set at each open.
    if (options.foreignKeys)
        conn->execute(QStringLiteral("PRAGMA foreign_keys = ON"));
    if (options.wal && !options.readOnly && path != u":memory:" && !path.isEmpty())
        conn->switchToWal(options.busyTimeoutMs);
    return conn;
}

void SqlConnection::switchToWal(int busyTimeoutMs)
{
    // Two connections switching a new file at once: SQLite answers one of them busy at once
    // rather than wait in the busy handler (the two would deadlock), so that one tries again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    for (;;) {
        try {
            query(QStringLiteral("PRAGMA journal_mode = WAL"));
            return;
        } catch (const SqlError& e) {
            // Errors other than busy are passed on at once. With a timeout of 0 the first busy
            // answer is thrown as well, as the deadline has already been reached.
            if (!e.isBusy() || std::chrono::steady_clock::now() >= deadline)
                throw;
        }
        sqlite3_sleep(5);
    }
}

SqlConnection::~SqlConnection()
{
    // Statements go before the handle: sqlite3_close_v2 would keep the connection alive while any
    // of them remained.
    for (auto& [sql, stmt] : statements_)
        sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

// Reads the message and system error from the handle, so call it before another call on the
// connection replaces them.
void SqlConnection::fail(int code)
{
    throw SqlError(code, QString::fromUtf8(sqlite3_errmsg(db_)), sqlite3_system_errno(db_));
}

// Returns a statement the connection owns; callers reset it but never finalize it. Equal SQL text
// shares one statement, so a row callback must not run the very text it is being called from: that
// would restart the outer loop's statement.
sqlite3_stmt* SqlConnection::prepare(const QString& sql)
{
    const std::u16string_view key(reinterpret_cast<const char16_t*>(sql.utf16()), size_t(sql.size()));
    auto it = statements_.find(key);
    if (it != statements_.end()) {
        sqlite3_reset(it->second);
        sqlite3_clear_bindings(it->second);
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    // The length is in bytes, two for each UTF-16 unit, so 10 units are passed as 20. Only the
    // first statement of the text is compiled; executeScript is the way to run several.
    const int rc = sqlite3_prepare16_v3(db_, sql.utf16(), int(sql.size() * 2), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    statements_.emplace(std::u16string(key), stmt);
    return stmt;
}

void SqlConnection::bind(sqlite3_stmt* stmt, const SqlParams& params)
{
    const int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite itself would treat a parameter left unbound as NULL, so the counts are compared here
    // first.
    if (expected != int(params.size()))
        throw SqlError(SQLITE_RANGE, QStringLiteral("expected %1 parameters, got %2").arg(expected).arg(params.size()));
    for (int i = 0; i < int(params.size()); ++i) {
        // SQLite numbers parameters from 1. Below, SQLITE_TRANSIENT makes it copy text and blobs,
        // so they need not outlive the call.
        const int idx = i + 1;
        int rc = SQLITE_OK;
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>)
                    rc = sqlite3_bind_null(stmt, idx);
                else if constexpr (std::is_same_v<V, qint64>)
                    rc = sqlite3_bind_int64(stmt, idx, v);
                else if constexpr (std::is_same_v<V, double>)
                    rc = sqlite3_bind_double(stmt, idx, v);
                else if constexpr (std::is_same_v<V, QString>)
                    rc = sqlite3_bind_text16(stmt, idx, v.utf16(), int(v.size() * 2), SQLITE_TRANSIENT);
                else
                    rc = sqlite3_bind_blob(stmt, idx, v.constData(), int(v.size()), SQLITE_TRANSIENT);
            },
            params[size_t(i)]);
        if (rc != SQLITE_OK)
            fail(rc);
    }
}

SqlRows SqlConnection::query(const QString& sql, const SqlParams& params)
{
    SqlRows rows;
    query(sql, params, [&](SqlRow&& row) {
        rows.push_back(std::move(row));
        return true;
    });
    return rows;
}

// Hands over rows one at a time until each returns false or the rows run out. Each way out after
// stepping resets the statement, since one left in mid-result would hold its read transaction
// open.
void SqlConnection::query(const QString& sql, const SqlParams& params, const std::function<bool(SqlRow&&)>& each)
{
    sqlite3_stmt* stmt = prepare(sql);
    bind(stmt, params);
    const int n = sqlite3_column_count(stmt);
    // One list of column names is shared by all the rows of a run, and by rows kept after it.
    auto columns = std::make_shared<QStringList>();
    for (int i = 0; i < n; ++i)
        columns->push_back(QString::fromUtf8(sqlite3_column_name(stmt, i)));
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            sqlite3_reset(stmt);
            fail(rc);
        }
        std::vector<SqlValue> values;
        values.reserve(size_t(n));
        for (int i = 0; i < n; ++i) {
            switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER:
                values.emplace_back(qint64(sqlite3_column_int64(stmt, i)));
                break;
            case SQLITE_FLOAT:
                values.emplace_back(sqlite3_column_double(stmt, i));
                break;
            case SQLITE_TEXT:
                // The size comes back in bytes and QString wants UTF-16 units: 10 bytes make 5.
                values.emplace_back(QString(reinterpret_cast<const QChar*>(sqlite3_column_text16(stmt, i)),
                                            sqlite3_column_bytes16(stmt, i) / 2));
                break;
            case SQLITE_BLOB:
                values.emplace_back(QByteArray(static_cast<const char*>(sqlite3_column_blob(stmt, i)),
                                               sqlite3_column_bytes(stmt, i)));
                break;
            default:
                values.emplace_back(nullptr);
            }
        }
        bool more = false;
        try {
            more = each(SqlRow(columns, std::move(values)));
        } catch (...) {
            sqlite3_reset(stmt);
            throw;
        }
        if (!more)
            break;
    }
    sqlite3_reset(stmt);
}

std::optional<SqlRow> SqlConnection::queryOne(const QString& sql, const SqlParams& params)
{
    // Reads the entire result before keeping the first row, so a query that can match many rows
    // should carry its own LIMIT.
    SqlRows rows = query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

qint64 SqlConnection::execute(const QString& sql, const SqlParams& params)
{
    sqlite3_stmt* stmt = prepare(sql);
    bind(stmt, params);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE)
        fail(rc);
    // SQLite counts the latest INSERT, UPDATE or DELETE. After a statement of another kind, such
    // as BEGIN, this is still the count of an earlier write.
    return sqlite3_changes64(db_);
}

void SqlConnection::executeScript(const QString& sql)
{
    char* error = nullptr;
    // Runs the statements in turn, uncached and without parameters, and stops at the first error.
    // Those already run stay in effect unless the script opened a transaction.
    const int rc = sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString message = error ? QString::fromUtf8(error) : QStringLiteral("script failed");
        sqlite3_free(error);
        throw SqlError(rc, message);
    }
}

qint64 SqlConnection::lastInsertRowId() const
{
    return sqlite3_last_insert_rowid(db_);
}

bool SqlConnection::inTransaction() const
{
    return sqlite3_get_autocommit(db_) == 0;
}

void SqlConnection::begin()
{
    // Takes the write lock up front, so a busy database is reported here and not halfway through
    // the work.
    execute(QStringLiteral("BEGIN IMMEDIATE"));
}

void SqlConnection::commit()
{
    execute(QStringLiteral("COMMIT"));
}

void SqlConnection::rollback()
{
    // SQLite ends the transaction by itself after some errors, such as a full disk, and a ROLLBACK
    // would then fail. The result is ignored, so cleaning up does not replace the error that led
    // here.
    if (inTransaction())
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int SqlConnection::userVersion()
{
    return int(queryOne(QStringLiteral("PRAGMA user_version"))->integer(u"user_version"));
}

void SqlConnection::setUserVersion(int version)
{
    // PRAGMA takes no bound parameters; the value is an integer we format ourselves.
    execute(QStringLiteral("PRAGMA user_version = %1").arg(version));
}

QSet<QString> SqlConnection::takeChangedTables()
{
    // Inside a transaction pending names are held back. After BEGIN and an insert into a, this
    // returns an empty set; after COMMIT it returns a, once, because the exchange empties the set.
    if (!inTransaction()) {
        committedTables_.unite(pendingTables_);
        pendingTables_.clear();
    }
    return std::exchange(committedTables_, {});
}

void SqlConnection::updateHook(void* self, int, const char*, const char* table, long long)
{
    // Runs for each changed row, and the set folds repeats into one name. SQLite forbids using the
    // connection from within this hook, so it only records.
    static_cast<SqlConnection*>(self)->pendingTables_.insert(QString::fromUtf8(table));
}

int SqlConnection::commitHook(void* self)
{
    auto* c = static_cast<SqlConnection*>(self);
    c->committedTables_.unite(c->pendingTables_);
    c->pendingTables_.clear();
    // Any value but 0 would make SQLite turn the commit into a rollback.
    return 0;
}

void SqlConnection::rollbackHook(void* self)
{
    // Only pending names go; tables from earlier commits that were not yet taken are still
    // announced.
    static_cast<SqlConnection*>(self)->pendingTables_.clear();
}

} // namespace tallisk
