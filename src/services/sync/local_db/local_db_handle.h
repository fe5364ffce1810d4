#pragma once

#include "platform/sqlite/database.h"
#include "services/sync/local_db/local_db_rows.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace tallisk {

struct LocalTable;

// A statement reached a database that was closed (sign-out, account switch, exit).
class LocalDatabaseClosedError : public std::runtime_error {
public:
    LocalDatabaseClosedError();
};

// True for errors that report a closed database connection.
bool isLocalDatabaseClosedError(const std::exception& error);
bool isLocalDatabaseClosedError(const QString& errorText);

// The one local.db file that every store of it shares: the Database, opened (created or
// upgraded) by the first statement, and refused once closed. The stores run their SQL here.
class LocalDbHandle {
public:
    explicit LocalDbHandle(QString path);
    ~LocalDbHandle();
    LocalDbHandle(const LocalDbHandle&) = delete;
    LocalDbHandle& operator=(const LocalDbHandle&) = delete;

    const QString& path() const { return db_->path(); }
    Database& database() { return *db_; }

    // Process-wide slot told of every single-row mirror write (the local table name).
    using TableWriteListener = std::function<void(const QString&)>;
    static void setTableWriteListener(TableWriteListener listener);
    static TableWriteListener tableWriteListener();
    static void notifyTableWritten(const QString& table);

    // Runs fn on the worker once the file is open; fails with LocalDatabaseClosedError after
    // close().
    template <typename F>
    auto run(F fn) -> Task<decltype(fn(std::declval<SqlConnection&>()))>
    {
        refuseIfClosed();
        return db_->run([open = &open_, fn = std::move(fn)](SqlConnection& c) mutable {
            openOnWorker(*open, c);
            return fn(c);
        });
    }

    Task<void> ensureOpen();
    Task<std::unique_ptr<WatchedQuery>> watch(QString sql, SqlParams params, QString table);

    // The single-row writes: an upsert and a soft delete, each told to the listener under
    // listenerName (none when empty, for the upsert).
    Task<void> upsertAndNotify(const LocalTable& table, LocalRowValues row, QString listenerName);
    Task<void> softDelete(const LocalTable& table, QString where, SqlParams params, QDateTime at, QString listenerName);

    // Waits for queued statements and closes the file for good.
    Task<void> close();

private:
    // Touched only on the database's worker.
    struct OpenState {
        // Also read on the calling thread, to create the folder before the first statement.
        std::atomic<bool> ready{false};
        std::exception_ptr error;
    };
    static void openOnWorker(OpenState& open, SqlConnection& c);
    void refuseIfClosed();

    bool closed_ = false;
    OpenState open_;
    // Last, so that it is destroyed first: its destructor waits for the statements that
    // still use open_.
    std::unique_ptr<Database> db_;
};

} // namespace tallisk
