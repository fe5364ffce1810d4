#pragma once

#include "platform/sqlite/sql_value.h"
#include "services/sync/local_db/local_db_columns.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tallisk {

struct LocalTable;
using Json = nlohmann::ordered_json;

// A value set for an insert or an update: the present columns with their values (null is a
// value). Absent columns take their default on insert and keep their value on update.
class LocalRowValues {
public:
    LocalRowValues& set(const QString& column, SqlValue value);
    const std::vector<std::pair<QString, SqlValue>>& values() const { return values_; }
    bool has(const QString& column) const;
    const SqlValue* get(const QString& column) const;

private:
    std::vector<std::pair<QString, SqlValue>> values_;
};

// A value set refused before any SQL ran; names the offending columns.
class LocalRowValidationError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Unknown columns, nulls in NOT NULL columns and (for inserts) missing required columns.
void validateRowValues(const LocalTable& table, const LocalRowValues& values, bool forInsert);

// Times are stored as whole seconds since the epoch; the fraction is dropped.
SqlValue sqlTime(const QDateTime& t);
SqlValue sqlOptTime(const std::optional<QDateTime>& t);
QDateTime timeFromSql(qint64 seconds);

// One immutable record per table: a field per column in column order (nullable columns as
// optionals, times as date-times, JSON text as text). values() writes every field except the
// empty optionals; fromRow looks columns up by name and refuses NULL in a NOT NULL column.
#define TALLISK_ROW_FIELD(name, column, Type, ...) Type name{};
#define TALLISK_DECLARE_ROW(Record, Companion, accessor, COLUMNS, ...)                                                   \
    struct Record {                                                                                                      \
        COLUMNS(TALLISK_ROW_FIELD)                                                                                       \
        bool operator==(const Record&) const = default;                                                                  \
        static const LocalTable& table();                                                                                \
        static Record fromRow(const SqlRow& r);                                                                          \
        LocalRowValues values() const;                                                                                   \
        /* Keys are the field names; times in milliseconds since the epoch, empty optionals null. */                    \
        Json toJson() const;                                                                                             \
        /* Record(field: value, ...) */                                                                                  \
        QString toString() const;                                                                                        \
    };                                                                                                                   \
    size_t qHash(const Record& r, size_t seed = 0) noexcept;

TALLISK_LOCAL_TABLES(TALLISK_DECLARE_ROW)

#undef TALLISK_DECLARE_ROW
#undef TALLISK_ROW_FIELD

} // namespace tallisk

#define TALLISK_ROW_STD_HASH(Record, Companion, accessor, COLUMNS, ...)                                                  \
    template <>                                                                                                          \
    struct std::hash<tallisk::Record> {                                                                                  \
        size_t operator()(const tallisk::Record& r) const noexcept { return tallisk::qHash(r); }                         \
    };
TALLISK_LOCAL_TABLES(TALLISK_ROW_STD_HASH)
#undef TALLISK_ROW_STD_HASH
