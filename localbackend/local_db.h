#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <stdexcept>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tallisk::localbackend {

// A SQLite failure; `code` is the extended result code (e.g. SQLITE_CONSTRAINT_UNIQUE).
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& what) : std::runtime_error(what), code(code) {}
    int code;
};

// One prepared statement; every value reaches SQLite through a bind call.
class DbStatement {
public:
    DbStatement(sqlite3* db, const QString& sql);
    ~DbStatement();
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;

    void bind(int index, const Json& value);
    void bindAll(const std::vector<Json>& values);
    // True while a row is available.
    bool step();
    int columnCount() const;
    QString columnName(int i) const;
    Json column(int i) const;
    QString text(int i) const;
    qint64 integer(int i) const;
    bool isNull(int i) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class LocalDb {
public:
    explicit LocalDb(const QString& path);
    ~LocalDb();
    LocalDb(const LocalDb&) = delete;
    LocalDb& operator=(const LocalDb&) = delete;

    void exec(const QString& sql, const std::vector<Json>& values = {});
    // Rows as objects keyed by column name.
    std::vector<Json> query(const QString& sql, const std::vector<Json>& values = {});
    std::optional<Json> queryOne(const QString& sql, const std::vector<Json>& values = {});
    qint64 changes() const;
    sqlite3* handle() const { return db_; }

    // Runs fn inside one transaction; rolls back when it throws.
    template <typename Fn>
    auto transaction(Fn&& fn)
    {
        exec(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            if constexpr (std::is_void_v<decltype(fn())>) {
                fn();
                exec(QStringLiteral("COMMIT"));
            } else {
                auto result = fn();
                exec(QStringLiteral("COMMIT"));
                return result;
            }
        } catch (...) {
            exec(QStringLiteral("ROLLBACK"));
            throw;
        }
    }

private:
    sqlite3* db_ = nullptr;
};

} // namespace tallisk::localbackend
