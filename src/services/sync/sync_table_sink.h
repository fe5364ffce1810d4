#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>

namespace tallisk {

class LocalDatabase;
class SqlConnection;
struct LocalTable;
using Json = nlohmann::ordered_json;

// A backend row that cannot become a local row (missing id, bad time or sequence number).
class SyncRowFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "user_seq" and similar: integers as is, other numbers truncated, decimal texts parsed.
qint64 syncAsInt(const Json& value);

// Where one backend table's rows live locally and how a backend row maps onto them.
class SyncTableSink {
public:
    virtual ~SyncTableSink() = default;

    virtual const LocalTable& table() const = 0;
    virtual LocalRowValues companion(const Json& backendRow) const = 0;

    // One row with the table's single-row upsert (which tells the table-write listener).
    virtual Task<void> upsertLocal(LocalDatabase& db, const Json& backendRow) const = 0;
    // Insert-or-replace inside a batch (a transaction on the worker); no listener.
    void addToBatch(SqlConnection& conn, const Json& backendRow) const;

    // The stored entity_json of the row, soft-deleted rows included.
    virtual Task<std::optional<QString>> readEntityJson(LocalDatabase& db, const QString& rowId) const = 0;
    virtual Task<bool> isSoftDeleted(LocalDatabase& db, const QString& rowId) const = 0;
    // The row's user_seq as last stored from the backend; none for a row the backend never had.
    virtual Task<std::optional<qint64>> readUserSeq(LocalDatabase& db, const QString& rowId) const = 0;
};

// The dedicated sinks are shared instances; any other table gets a bucket sink of its own.
std::shared_ptr<const SyncTableSink> sinkFor(const QString& backendTable);

} // namespace tallisk
