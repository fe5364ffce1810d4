/*
 * Maps rows of backend tables onto local tables. sinkFor picks a sink by table name; its companion
 * checks the JSON and builds the column values, which go to the store's upsert or, through
 * addToBatch, to the caller's connection. The read methods go through readEntity, which each sink
 * answers from its own store. A required field of the wrong shape throws SyncRowFormatError before
 * the row is written, since the values are built first.
 */
#include "services/sync/sync_table_sink.h"

#include "services/sync/local_db/local_database.h"
#include "services/sync/local_db/local_db_schema.h"
#include "utils/json.h"
#include "utils/time.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace tallisk {

namespace {

// Absent, null and non-text values all throw; an empty text passes.
QString requiredText(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw SyncRowFormatError(std::string("expected text in \"") + key + "\"");
    return QString::fromStdString(it->get<std::string>());
}

bool missing(const Json& row, const char* key)
{
    const auto it = row.find(key);
    return it == row.end() || it->is_null();
}

QDateTime parseDt(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw SyncRowFormatError(std::string("expected an ISO-8601 time in \"") + key + "\"");
    const auto t = parseIsoUtc(QString::fromStdString(it->get<std::string>()));
    if (!t)
        throw SyncRowFormatError(std::string("cannot parse the time in \"") + key + "\": " + it->get<std::string>());
    return *t;
}

// The fallback covers an absent or null time; a present but unreadable one still throws, so bad
// data does not turn into a plausible date.
QDateTime parseDtOr(const Json& row, const char* key, const QDateTime& fallback)
{
    return missing(row, key) ? fallback : parseDt(row, key);
}

SqlValue deletedAt(const Json& row) { return missing(row, "deleted_at") ? sqlNull() : sqlTime(parseDt(row, "deleted_at")); }

// The whole row is kept as text, so fields without a local column of their own can still be read
// back.
QString entityJson(const Json& row) { return toJsonText(row); }

// Answers the three read questions from one readEntity, so a new sink supplies a single lookup.
// Each call reads the row anew, and a write may fall between two calls.
class SinkBase : public SyncTableSink {
public:
    Task<std::optional<QString>> readEntityJson(LocalDatabase& db, const QString& rowId) const override
    {
        const auto entity = co_await readEntity(db, rowId);
        co_return entity ? std::optional<QString>(entity->entityJson) : std::nullopt;
    }
    Task<bool> isSoftDeleted(LocalDatabase& db, const QString& rowId) const override
    {
        const auto entity = co_await readEntity(db, rowId);
        // An unknown row gives false, the same as a live one.
        co_return entity && entity->deleted;
    }
    Task<std::optional<qint64>> readUserSeq(LocalDatabase& db, const QString& rowId) const override
    {
        const auto entity = co_await readEntity(db, rowId);
        // None means either no row or a row stored without a sequence number.
        co_return entity ? entity->userSeq : std::nullopt;
    }

protected:
    struct Stored {
        QString entityJson;
        bool deleted = false;
        std::optional<qint64> userSeq;
    };
    template <typename Row>
    static std::optional<Stored> storedOf(const std::optional<Row>& row)
    {
        if (!row)
            return std::nullopt;
        return Stored{row->entityJson, row->deletedAt.has_value(), row->userSeq};
    }
    virtual Task<std::optional<Stored>> readEntity(LocalDatabase& db, const QString& rowId) const = 0;
};

class TreeSink final : public SinkBase {
public:
    const LocalTable& table() const override { return LocalSchema::localTrees(); }
    LocalRowValues companion(const Json& r) const override
    {
        const QDateTime created = parseDt(r, "created_at");
        LocalTree t{requiredText(r, "id"), requiredText(r, "user_id"), entityJson(r), syncAsInt(r.value("user_seq", Json())),
                    parseDtOr(r, "updated_at", created), created, std::nullopt};
        // The struct leaves its delete time empty; the column is set here, with an explicit null
        // for a live row.
        return t.values().set(QStringLiteral("deleted_at"), deletedAt(r));
    }
    Task<void> upsertLocal(LocalDatabase& db, const Json& r) const override { co_await db.trees().upsertTree(companion(r)); }

protected:
    Task<std::optional<Stored>> readEntity(LocalDatabase& db, const QString& id) const override
    {
        const auto row = co_await db.trees().getTree(id);
        co_return storedOf(row);
    }
};

class CareLogSink final : public SinkBase {
public:
    const LocalTable& table() const override { return LocalSchema::localCareLogs(); }
    LocalRowValues companion(const Json& r) const override
    {
        const QDateTime created = parseDt(r, "created_at");
        // The column takes no null: a log without a tree is stored under the empty text.
        const QString treeId = missing(r, "tree_id") ? QString() : requiredText(r, "tree_id");
        LocalCareLog l{requiredText(r, "id"), treeId, requiredText(r, "user_id"), entityJson(r), syncAsInt(r.value("user_seq", Json())),
                       parseDtOr(r, "performed_at", created), created, std::nullopt};
        return l.values().set(QStringLiteral("deleted_at"), deletedAt(r));
    }
    Task<void> upsertLocal(LocalDatabase& db, const Json& r) const override { co_await db.careLogs().upsertCareLog(companion(r)); }

protected:
    Task<std::optional<Stored>> readEntity(LocalDatabase& db, const QString& id) const override
    {
        const auto row = co_await db.careLogs().getCareLog(id);
        co_return storedOf(row);
    }
};

class PhotoSink final : public SinkBase {
public:
    const LocalTable& table() const override { return LocalSchema::localPhotos(); }
    LocalRowValues companion(const Json& r) const override
    {
        const QDateTime created = parseDt(r, "created_at");
        // A photo without a tree keeps none here and a null in the column, where a care log would
        // store empty text.
        const std::optional<QString> treeId = missing(r, "tree_id") ? std::nullopt : std::optional(requiredText(r, "tree_id"));
        LocalPhoto p{requiredText(r, "id"), requiredText(r, "user_id"), treeId, entityJson(r), syncAsInt(r.value("user_seq", Json())),
                     parseDtOr(r, "captured_at", created), created, parseDtOr(r, "updated_at", created), std::nullopt};
        return p.values().set(QStringLiteral("tree_id"), sqlOpt(treeId)).set(QStringLiteral("deleted_at"), deletedAt(r));
    }
    Task<void> upsertLocal(LocalDatabase& db, const Json& r) const override { co_await db.photos().upsertPhoto(companion(r)); }

protected:
    Task<std::optional<Stored>> readEntity(LocalDatabase& db, const QString& id) const override
    {
        const auto row = co_await db.photos().getPhoto(id);
        co_return storedOf(row);
    }
};

// Holds rows of any backend table without a dedicated sink, all in one local table. tableKey_ goes
// into each row and each lookup, which tells equal ids from two backend tables apart.
class BucketSink final : public SinkBase {
public:
    explicit BucketSink(QString tableKey) : tableKey_(std::move(tableKey)) {}
    const LocalTable& table() const override { return LocalSchema::localGenericRows(); }
    LocalRowValues companion(const Json& r) const override
    {
        // created_at may be absent here and the current time then stands in, so mapping the same
        // row twice can give two different times.
        LocalGenericRow g{tableKey_, requiredText(r, "id"), requiredText(r, "user_id"), entityJson(r),
                          syncAsInt(r.value("user_seq", Json())), parseDtOr(r, "created_at", QDateTime::currentDateTimeUtc()),
                          std::nullopt};
        return g.values().set(QStringLiteral("deleted_at"), deletedAt(r));
    }
    Task<void> upsertLocal(LocalDatabase& db, const Json& r) const override { co_await db.genericRows().upsertGenericRow(companion(r)); }
    const QString& tableKey() const { return tableKey_; }

protected:
    Task<std::optional<Stored>> readEntity(LocalDatabase& db, const QString& id) const override
    {
        const auto row = co_await db.genericRows().getGenericRow(id, tableKey_);
        co_return storedOf(row);
    }

private:
    QString tableKey_;
};

} // namespace

// Null is refused, so a row without user_seq throws. The number 12.9 gives 12, -3.7 gives -3 and
// the text "42" gives 42, while the text "12.9" throws.
qint64 syncAsInt(const Json& v)
{
    // Values beyond the 64-bit range cannot be a sequence number: they fail instead of wrapping.
    if (v.is_number_unsigned()) {
        // The JSON library holds parsed non-negative integers as unsigned. 9223372036854775807
        // still fits; one more falls through to the throw at the end.
        if (v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        return v.get<qint64>();
    } else if (v.is_number_float()) {
        const double t = std::trunc(v.get<double>());
        // The upper bound is strict because 2^63 is exact as a double but one too large for
        // qint64. NaN fails both comparisons and so throws.
        if (t >= -0x1p63 && t < 0x1p63)
            return qint64(t);
    }
    if (v.is_string()) {
        bool ok = false;
        const qint64 n = QString::fromStdString(v.get<std::string>()).toLongLong(&ok);
        if (ok)
            return n;
    }
    throw SyncRowFormatError("expected int-ish, got " + std::string(v.type_name()) + ": " + v.dump());
}

void SyncTableSink::addToBatch(SqlConnection& conn, const Json& backendRow) const
{
    // companion runs before the insert, so a bad row throws with nothing of it written; what
    // happens to rows added earlier is up to the caller's transaction.
    LocalDatabase::insertOrReplace(conn, table(), companion(backendRow));
}

std::shared_ptr<const SyncTableSink> sinkFor(const QString& backendTable)
{
    // Created once, on first use; these sinks hold no data, so callers can share them.
    static const auto trees = std::make_shared<const TreeSink>();
    static const auto careLogs = std::make_shared<const CareLogSink>();
    static const auto photos = std::make_shared<const PhotoSink>();
    if (backendTable == QLatin1String("orchard_trees"))
        return trees;
    if (backendTable == QLatin1String("orchard_care_logs"))
        return careLogs;
    if (backendTable == QLatin1String("g_photos"))
        return photos;
    // A new object per call, even for the same table, so equal tables do not mean equal pointers.
    return std::make_shared<const BucketSink>(backendTable);
}

} // namespace tallisk
