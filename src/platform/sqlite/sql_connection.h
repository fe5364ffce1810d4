#pragma once

#include "platform/sqlite/sql_value.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace tallisk {

// A failed SQLite call: the result code and SQLite's message.
class SqlError : public std::runtime_error {
public:
    SqlError(int code, const QString& message, int systemErrno = 0);
    int code() const noexcept { return code_; }
    // SQLITE_BUSY or SQLITE_LOCKED after the busy timeout.
    bool isBusy() const noexcept;
    bool isConstraint() const noexcept;
    // The disk (or the user's quota on it) has no room for the write.
    bool isDiskFull() const noexcept;

private:
    int code_;
    int systemErrno_;
};

struct SqlOpenOptions {
    int busyTimeoutMs = 5000;
    bool readOnly = false;
    bool foreignKeys = true;
    // Write-ahead logging lets readers run beside the writer.
    bool wal = true;
};

// One SQLite connection with a cache of prepared statements. Used from one thread at a time
// (the database's worker); the asynchronous facade is Database.
class SqlConnection {
public:
    static std::unique_ptr<SqlConnection> open(const QString& path, const SqlOpenOptions& options = {});
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    SqlRows query(const QString& sql, const SqlParams& params = {});
    // Row by row, until each returns false: a caller that stops early never holds the rest.
    void query(const QString& sql, const SqlParams& params, const std::function<bool(SqlRow&&)>& each);
    std::optional<SqlRow> queryOne(const QString& sql, const SqlParams& params = {});
    // Returns the number of changed rows.
    qint64 execute(const QString& sql, const SqlParams& params = {});
    // Runs several statements without parameters (schema scripts).
    void executeScript(const QString& sql);
    qint64 lastInsertRowId() const;

    // BEGIN IMMEDIATE … COMMIT around fn; rolls back when fn throws and rethrows.
    template <typename F>
    auto transaction(F&& fn) -> decltype(fn())
    {
        begin();
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                commit();
            } else {
                auto result = fn();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }
    bool inTransaction() const;

    int userVersion();
    void setUserVersion(int version);

    // Tables written since the last call (collected from SQLite's update hook; rolled-back
    // changes are dropped).
    QSet<QString> takeChangedTables();

    sqlite3* handle() const noexcept { return db_; }

private:
    explicit SqlConnection(sqlite3* db) : db_(db) {}
    void switchToWal(int busyTimeoutMs);
    sqlite3_stmt* prepare(const QString& sql);
    void bind(sqlite3_stmt* stmt, const SqlParams& params);
    void begin();
    void commit();
    void rollback();
    [[noreturn]] void fail(int code);

    sqlite3* db_ = nullptr;
    // Looked up by the statement's text as it is, without a copy of it per call.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::u16string_view s) const noexcept { return std::hash<std::u16string_view>{}(s); }
    };
    std::unordered_map<std::u16string, sqlite3_stmt*, TextHash, std::equal_to<>> statements_;
    QSet<QString> pendingTables_;
    QSet<QString> committedTables_;
    static void updateHook(void* self, int op, const char* dbName, const char* table, long long rowid);
    static int commitHook(void* self);
    static void rollbackHook(void* self);
};

} // namespace tallisk
