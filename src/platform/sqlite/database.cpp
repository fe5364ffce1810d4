#include "platform/sqlite/database.h"

#include "utils/async/async_local.h"
#include "utils/async/future.h"
#include "utils/async/on_worker.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>

#include <future>

#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtConcurrent/QtConcurrentRun>


namespace tallisk {

namespace {

// The closes still running, by file: a database opened again waits for its last close, which
// would otherwise remove the write-ahead log the new connection is using.
struct Closing {
    QMutex mutex;
    QHash<QString, std::pair<quint64, std::shared_future<void>>> byPath;
    quint64 next = 0;
};
Closing& closing()
{
    static Closing* const c = new Closing;
    return *c;
}

// The close still running of the last database on path, if any.
std::shared_future<void> earlierClose(const QString& path)
{
    QMutexLocker lock(&closing().mutex);
    return closing().byPath.value(path).second;
}

} // namespace

struct Database::Worker {
    QString path;
    SqlOpenOptions options;
    // The close of the database that had the file before, waited for before the first open. Not
    // a QFuture of that pool: waiting for one runs its task here, ahead of the work queued before it.
    std::shared_future<void> earlierClose;
    // Touched only on the worker thread.
    std::unique_ptr<SqlConnection> connection;
};

Database::Database(QString path, SqlOpenOptions options, QObject* parent)
    : QObject(parent), path_(std::move(path)), worker_(std::make_shared<Worker>(Worker{path_, options, earlierClose(path_), nullptr})),
      pool_(std::make_unique<QThreadPool>())
{
    // One thread that never expires: the connection stays on it.
    pool_->setMaxThreadCount(1);
    pool_->setExpiryTimeout(-1);
}

Database::~Database()
{
    // Closed on the thread that used it, after the work still queued. The last write's sync and
    // the close's checkpoint wait on the disk: the wait happens on a worker, not in the caller's
    // loop (hundreds of milliseconds on a busy disk). When no worker would be waited for at exit,
    // the caller waits.
    QThreadPool* pool = pool_.release();
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> closed = done->get_future().share();
    pool->start([worker = std::move(worker_), done] {
        worker->connection.reset();
        done->set_value();
    });
    if (!blockingWorkIsWaitedFor()) {
        pool->waitForDone();
        delete pool;
        return;
    }
    quint64 id = 0;
    {
        QMutexLocker lock(&closing().mutex);
        id = ++closing().next;
        closing().byPath.insert(path_, {id, closed});
    }
    blockingWorkPool()->start([pool, id, path = path_] {
        pool->waitForDone();
        delete pool;
        QMutexLocker lock(&closing().mutex);
        auto it = closing().byPath.find(path);
        if (it != closing().byPath.end() && it->first == id)
            closing().byPath.erase(it);
    });
}

Task<void> Database::runOnWorker(std::function<void(SqlConnection&)> fn)
{
    struct Outcome {
        std::exception_ptr error;
        QSet<QString> changed;
    };
    auto outcome = std::make_shared<Outcome>();
    QFuture<void> done = QtConcurrent::run(pool_.get(), [worker = worker_, fn = std::move(fn), outcome] {
        try {
            if (!worker->connection) {
                if (worker->earlierClose.valid())
                    std::exchange(worker->earlierClose, {}).wait();
                worker->connection = SqlConnection::open(worker->path, worker->options);
            }
            fn(*worker->connection);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        if (worker->connection)
            outcome->changed = worker->connection->takeChangedTables();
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
    QFuture<void> closed = QtConcurrent::run(pool_.get(), [worker = worker_] { worker->connection.reset(); });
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
