// Mirror rows written in pages of 500 through the local database (typed values, one batch
// transaction per page on its worker) against a bare SQLite loop with one prepared statement;
// the local database should reach at least 80% of the bare loop's rows per second.
#include "bench_targets.h"
#include "bench_wait.h"
#include "platform/sqlite/sql_connection.h"
#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_schema.h"
#include "services/sync/sync_table_sink.h"
#include "utils/json.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

using namespace tallisk;

namespace {

// Writes the same 100,000 generated rows into a new database file by two routes, and main turns
// the two times into rows per second and an exit code. Both loops call page() inside the timed
// part, so building the rows weighs on both sides, while opening and closing the database are left
// out. The database route waits for each page's transaction before it builds the next page, so its
// pages never overlap.
constexpr int totalRows = 100000;
constexpr int pageSize = 500;

template <typename T>
void wait(Task<T>& task)
{
    bench::waitUntil([&] { return task.isDone(); });
}

// Ids come from the running index, so page(500) yields row-500 to row-999 and no two pages share
// an id. The 100,000 rows make 200 full pages; totalRows must stay a multiple of pageSize, or the
// last page would run past it.
std::vector<Json> page(int start)
{
    std::vector<Json> rows;
    rows.reserve(pageSize);
    for (int i = start; i < start + pageSize; ++i) {
        Json r = Json::object();
        r["id"] = "row-" + std::to_string(i);
        r["user_id"] = "u1";
        r["user_seq"] = i;
        r["created_at"] = "2024-01-01T00:00:00Z";
        r["name"] = "plant group " + std::to_string(i);
        rows.push_back(std::move(r));
    }
    return rows;
}

void BM_LocalDatabaseMirrorPages(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // A new directory per iteration means each one inserts into an empty table instead of
        // replacing the previous iteration's rows.
        QTemporaryDir dir;
        LocalDatabase db(dir.filePath("local.db"));
        auto open = db.ensureOpen();
        wait(open);
        const auto sink = sinkFor("orchard_plant_groups");
        state.ResumeTiming();
        for (int start = 0; start < totalRows; start += pageSize) {
            auto rows = page(start);
            // The rows move into the closure so that they live as long as the work does. The sink
            // is only borrowed, which holds because wait() keeps this frame alive until the task
            // is done.
            auto work = db.database().transaction([&sink, rows = std::move(rows)](SqlConnection& c) {
                for (const Json& r : rows)
                    sink->addToBatch(c, r);
            });
            wait(work);
            work.result();
        }
        state.PauseTiming();
        auto close = db.close();
        wait(close);
        state.ResumeTiming();
    }
    // kIsRate divides by the measured seconds: three iterations of 500 ms give 300,000 / 1.5 =
    // 200,000 rows/s.
    state.counters["rows_per_s"] = benchmark::Counter(double(totalRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareSqliteMirrorPages(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        sqlite3* db = nullptr;
        sqlite3_open(QFile::encodeName(dir.filePath("bare.db")).constData(), &db);
        sqlite3_exec(db, LocalSchema::localGenericRows().createSql().toUtf8().constData(), nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO local_generic_rows (table_key, id, user_id, entity_json, user_seq, created_at, "
                           "deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           -1, &stmt, nullptr);
        state.ResumeTiming();
        for (int start = 0; start < totalRows; start += pageSize) {
            const auto rows = page(start);
            // One explicit transaction per page matches the other route; without it SQLite would
            // commit after every insert.
            sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            for (const Json& r : rows) {
                const std::string id = r["id"].get<std::string>();
                const std::string entity = r.dump();
                // Literals outlive the statement, so SQLITE_STATIC will do. The id and entity
                // strings die with each loop turn while bindings survive a reset, so SQLite copies
                // those.
                sqlite3_bind_text(stmt, 1, "orchard_plant_groups", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(stmt, 3, "u1", -1, SQLITE_STATIC);
                sqlite3_bind_text(stmt, 4, entity.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int64(stmt, 5, r["user_seq"].get<int64_t>());
                sqlite3_bind_int64(stmt, 6, 1704067200);
                sqlite3_bind_null(stmt, 7);
                sqlite3_step(stmt);
                // A stepped statement must be reset before it accepts new bindings.
                sqlite3_reset(stmt);
            }
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        }
        state.PauseTiming();
        // The statement goes first, because sqlite3_close refuses a connection that still has one.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        state.ResumeTiming();
    }
    state.counters["rows_per_s"] = benchmark::Counter(double(totalRows) * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

// Real time is needed because the inserts run on a worker, whose CPU time the benchmark thread
// doesn't see.
BENCHMARK(BM_LocalDatabaseMirrorPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareSqliteMirrorPages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const bench::Figures f = bench::runRecorded(&argc, argv);
    // Times are milliseconds per iteration of totalRows rows.
    const double oursMs = f.time("BM_LocalDatabaseMirrorPages");
    const double bareMs = f.time("BM_BareSqliteMirrorPages");
    const double ours = totalRows * 1000.0 / oursMs;
    const double bare = totalRows * 1000.0 / bareMs;
    std::printf("local database %.0f rows/s, bare SQLite %.0f rows/s\n", ours, bare);
    // With 170,000 against 200,000 rows/s the figure is 85%, which meets the target and exits with
    // 0.
    return bench::printTarget("local database / bare SQLite", 100.0 * ours / bare, "%", ">=", 80) ? 0 : 1;
}
