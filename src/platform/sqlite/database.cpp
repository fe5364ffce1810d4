#include "platform/sqlite/database.h"

#include "utils/async/async_local.h"
#include "utils/async/future.h"

#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtConcurrent/QtConcurrentRun>


namespace tallisk {

Database::Database(QString path, SqlOpenOptions options, QObject* parent)
    : QObject(parent), path_(std::move(path)), options_(options), pool_(std::make_unique<QThreadPool>())
{
    // One thread that never expires: the connection stays on it.
    pool_->setMaxThreadCount(1);
    pool_->setExpiryTimeout(-1);
}

Database::~Database()
{
    // Closed on the thread that used it; waits for the work still queued.
    QFuture<void> closed = QtConcurrent::run(pool_.get(), [this] { connection_.reset(); });
    pool_->waitForDone();
}

Task<void> Database::runOnWorker(std::function<void(SqlConnection&)> fn)
{
    struct Outcome {
        std::exception_ptr error;
        QSet<QString> changed;
    };
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> done = QtConcurrent::run(pool_.get(), [this, fn = std::move(fn), outcome] {
        try {
            if (!connection_)
                connection_ = SqlConnection::open(path_, options_);
            fn(*connection_);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        if (connection_)
            outcome->changed = connection_->takeChangedTables();
    });
    QPointer<Database> self(this);
    co_await awaitFuture(std::move(done));
    if (self && !outcome->changed.isEmpty())
        Q_EMIT self->tablesChanged(outcome->changed);
    if (outcome->error)
        std::rethrow_exception(outcome->error);
}

Task<SqlRows> Database::query(QString sql, SqlParams params)
{
    // Keep the work in a named task: GCC 12 destroys lambda temporaries of a co_await twice.
    auto work = run([sql = std::move(sql), params = std::move(params)](SqlConnection& c) { return c.query(sql, params); });
    co_return co_await std::move(work);
}

Task<std::optional<SqlRow>> Database::queryOne(QString sql, SqlParams params)
{
    // Keep the work in a named task: GCC 12 destroys lambda temporaries of a co_await twice.
    auto work = run([sql = std::move(sql), params = std::move(params)](SqlConnection& c) { return c.queryOne(sql, params); });
    co_return co_await std::move(work);
}

Task<qint64> Database::execute(QString sql, SqlParams params)
{
    // Keep the work in a named task: GCC 12 destroys lambda temporaries of a co_await twice.
    auto work = run([sql = std::move(sql), params = std::move(params)](SqlConnection& c) { return c.execute(sql, params); });
    co_return co_await std::move(work);
}

void Database::notifyTablesChanged(const QSet<QString>& tables)
{
    if (!tables.isEmpty())
        Q_EMIT tablesChanged(tables);
}

Task<void> Database::close()
{
    // Closing checkpoints the WAL and removes its files: the worker does it, after the work
    // queued before it, so the caller's loop never waits on the disk.
    QFuture<void> closed = QtConcurrent::run(pool_.get(), [this] { connection_.reset(); });
    co_await awaitFuture(std::move(closed));
}

WatchedQuery::WatchedQuery(Database* db, QString sql, SqlParams params, QSet<QString> tables, QObject* parent)
    : QObject(parent), db_(db), sql_(std::move(sql)), params_(std::move(params)), tables_(std::move(tables))
{
    connect(db_, &Database::tablesChanged, this, [this](const QSet<QString>& changed) {
        if (changed.intersects(tables_))
            refresh();
    });
    refresh();
}

void WatchedQuery::refresh()
{
    // Coalesce: a write during a run schedules exactly one more run.
    if (running_) {
        dirty_ = true;
        return;
    }
    // The query belongs to its watchers, not to whatever task's write set it off: bound to that
    // task, it would fail as cancelled once that task's owner went.
    AsyncContext::Installed unbound(nullptr);
    spawnDetached(rerun(), "WatchedQuery");
}

Task<void> WatchedQuery::rerun()
{
    QPointer<WatchedQuery> self(this);
    running_ = true;
    do {
        dirty_ = false;
        try {
            SqlRows rows = co_await db_->query(sql_, params_);
            if (!self)
                co_return;
            rows_ = std::move(rows);
            loaded_ = true;
            Q_EMIT rowsChanged(rows_);
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            Q_EMIT failed(QString::fromUtf8(e.what()));
        }
    } while (self && dirty_);
    if (self)
        running_ = false;
}

} // namespace tallisk
