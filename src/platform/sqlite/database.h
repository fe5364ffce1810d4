#pragma once

#include "platform/sqlite/sql_connection.h"
#include "utils/async/task.h"

#include <QtCore/QObject>
#include <QtCore/QSet>

#include <functional>
#include <memory>
#include <optional>

class QThreadPool;

namespace tallisk {

// One SQLite connection on a dedicated worker thread. Every statement runs there and is
// awaited from the calling thread; writes announce the tables they touched, which is what
// watched queries listen to.
class Database : public QObject {
    Q_OBJECT
public:
    explicit Database(QString path, SqlOpenOptions options = {}, QObject* parent = nullptr);
    ~Database() override;

    const QString& path() const noexcept { return path_; }

    Task<SqlRows> query(QString sql, SqlParams params = {});
    Task<std::optional<SqlRow>> queryOne(QString sql, SqlParams params = {});
    Task<qint64> execute(QString sql, SqlParams params = {});

    // Runs fn on the worker with the connection (one statement or many, a transaction of its
    // own with conn.transaction(...)). fn must not touch UI-thread objects.
    template <typename F>
    auto run(F fn) -> Task<decltype(fn(std::declval<SqlConnection&>()))>
    {
        using R = decltype(fn(std::declval<SqlConnection&>()));
        if constexpr (std::is_void_v<R>) {
            std::function<void(SqlConnection&)> work = [fn = std::move(fn)](SqlConnection& c) mutable { fn(c); };
            co_await runOnWorker(std::move(work));
        } else {
            auto out = std::make_shared<std::optional<R>>();
            std::function<void(SqlConnection&)> work = [fn = std::move(fn), out](SqlConnection& c) mutable { out->emplace(fn(c)); };
            co_await runOnWorker(std::move(work));
            co_return std::move(**out);
        }
    }

    // One BEGIN IMMEDIATE transaction around fn on the worker.
    template <typename F>
    auto transaction(F fn) -> Task<decltype(fn(std::declval<SqlConnection&>()))>
    {
        return run([fn = std::move(fn)](SqlConnection& c) mutable { return c.transaction([&] { return fn(c); }); });
    }

    // Announces writes made outside this object's statements (another connection, a file
    // replaced), so watched queries re-run.
    void notifyTablesChanged(const QSet<QString>& tables);

    // Waits for queued work, then closes the connection; later calls reopen it.
    Task<void> close();

Q_SIGNALS:
    void tablesChanged(const QSet<QString>& tables);

private:
    Task<void> runOnWorker(std::function<void(SqlConnection&)> fn);

    // What the worker thread uses: it outlives the object until the worker has closed it.
    struct Worker;

    QString path_;
    std::shared_ptr<Worker> worker_;
    std::unique_ptr<QThreadPool> pool_;
};

// A query that runs again whenever a write touches one of its tables, and emits the rows.
class WatchedQuery : public QObject {
    Q_OBJECT
public:
    WatchedQuery(Database* db, QString sql, SqlParams params, QSet<QString> tables, QObject* parent = nullptr);

    const SqlRows& rows() const noexcept { return rows_; }
    bool hasRows() const noexcept { return loaded_; }
    // Re-runs now (for example after the parameters' meaning changed elsewhere).
    void refresh();

Q_SIGNALS:
    void rowsChanged(const tallisk::SqlRows& rows);
    void failed(const QString& message);

private:
    Task<void> rerun();

    Database* db_;
    QString sql_;
    SqlParams params_;
    QSet<QString> tables_;
    SqlRows rows_;
    bool loaded_ = false;
    bool running_ = false;
    bool dirty_ = false;
};

} // namespace tallisk
