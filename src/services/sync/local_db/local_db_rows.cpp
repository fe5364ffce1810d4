/*
 * Converts rows of the local SQLite database into typed records and back, with one set of
 * functions generated per table from the shared column lists. On the way in, fromRow pulls columns
 * out of a SqlRow by name through the readField overloads; on the way out, values() gathers the
 * fields into a LocalRowValues, which validateRowValues checks against the table's description.
 * The JSON, text and hash functions walk the same column list, so a field added there reaches them
 * together. A field's C++ type picks the overload that converts it.
 */
#include "services/sync/local_db/local_db_rows.h"

#include "services/sync/local_db/local_db_fields.h"
#include "services/sync/local_db/local_db_schema.h"

#include "utils/json.h"

#include <QtCore/QStringList>

namespace tallisk {

namespace {

using localdb::toSql;
using localdb::toText;

[[noreturn]] void nullInRequired(QStringView column)
{
    throw std::runtime_error(
        QStringLiteral("column %1 is NULL in a row that requires it").arg(column.toString()).toStdString());
}

// A plain QString cannot express NULL, so the check comes first and the failure surfaces as an
// exception naming the column.
void readField(const SqlRow& r, QStringView column, QString& out)
{
    if (r.isNull(column))
        nullInRequired(column);
    out = r.text(column);
}

void readField(const SqlRow& r, QStringView column, qint64& out)
{
    if (r.isNull(column))
        nullInRequired(column);
    out = r.integer(column);
}

// Any nonzero integer reads as true, even though validateRowValues accepts just 0 and 1 for
// writing. The qint64 overload does the NULL check.
void readField(const SqlRow& r, QStringView column, bool& out)
{
    qint64 v = 0;
    readField(r, column, v);
    out = v != 0;
}

void readField(const SqlRow& r, QStringView column, QDateTime& out)
{
    qint64 v = 0;
    readField(r, column, v);
    out = timeFromSql(v);
}

// NULL must be caught here, before the plain overload would throw on it. The plain overloads have
// to stay above this template: they sit in an unnamed namespace, so the inner call finds them only
// if they are already declared.
template <typename T>
void readField(const SqlRow& r, QStringView column, std::optional<T>& out)
{
    if (r.isNull(column)) {
        out.reset();
        return;
    }
    T v{};
    readField(r, column, v);
    out = std::move(v);
}

// A record writes every field but leaves out the empty optionals.
template <typename T>
void putField(LocalRowValues& out, QString column, const T& v)
{
    out.set(std::move(column), toSql(v));
}
template <typename T>
void putField(LocalRowValues& out, QString column, const std::optional<T>& v)
{
    // An empty optional adds no entry, so an insert of the record falls back to the column default
    // and an update leaves the stored value alone. A record therefore cannot clear a column on
    // update; that takes an explicit null in the value set.
    if (v)
        out.set(std::move(column), toSql(*v));
}

Json toJsonValue(const QString& v) { return v.toStdString(); }
Json toJsonValue(qint64 v) { return v; }
Json toJsonValue(bool v) { return v; }
// An invalid time, such as that of a default-constructed record, becomes null. JSON carries
// milliseconds where the database holds seconds.
Json toJsonValue(const QDateTime& v) { return v.isValid() ? Json(v.toMSecsSinceEpoch()) : Json(); }
template <typename T>
Json toJsonValue(const std::optional<T>& v)
{
    return v ? toJsonValue(*v) : Json();
}

// Mixing in shifted copies of the seed makes the result depend on field order, not just on the set
// of field hashes.
size_t combine(size_t seed, size_t h) { return seed ^ (h + 0x9e3779b9 + (seed << 6) + (seed >> 2)); }
// The leading :: is needed because tallisk declares its own qHash for the records, which hides the
// global overloads from a plain call with an integer.
size_t hashField(const QString& v) { return ::qHash(v); }
size_t hashField(qint64 v) { return ::qHash(v); }
size_t hashField(bool v) { return ::qHash(int(v)); }
size_t hashField(const QDateTime& v) { return ::qHash(v); }
template <typename T>
size_t hashField(const std::optional<T>& v)
{
    // Keeps an empty optional apart from one holding a value that hashes to 0: the first gives 0,
    // the second 1 ^ (0x9e3779b9 + 64) = 0x9e3779f8.
    return v ? combine(1, hashField(*v)) : 0;
}

} // namespace

// Setting a column twice replaces its value in place, so names stay unique and the first position
// is kept: a=1, b=2, a=3 ends as a=3, b=2.
LocalRowValues& LocalRowValues::set(const QString& column, SqlValue value)
{
    for (auto& [name, existing] : values_) {
        if (name == column) {
            existing = std::move(value);
            return *this;
        }
    }
    values_.emplace_back(column, std::move(value));
    return *this;
}

// A column set to null counts as present, since get then returns a pointer to the null value.
bool LocalRowValues::has(const QString& column) const { return get(column) != nullptr; }

// The pointer refers into the value set's own vector, so a later set that appends a column can
// invalidate it.
const SqlValue* LocalRowValues::get(const QString& column) const
{
    for (const auto& [name, value] : values_)
        if (name == column)
            return &value;
    return nullptr;
}

// Collects the problems before throwing, so one exception names each offending column rather than
// the first found.
void validateRowValues(const LocalTable& table, const LocalRowValues& values, bool forInsert)
{
    QStringList problems;
    for (const auto& [name, value] : values.values()) {
        const LocalColumn* c = table.column(name);
        if (!c) {
            // The implicit row id of the tables whose key is not an integer id.
            if (name == QLatin1String("rowid") && !table.autoIncrementId && !std::holds_alternative<std::nullptr_t>(value))
                continue;
            // A null rowid lands here too, as does a rowid on a table whose own id is already the
            // row id.
            problems << QStringLiteral("%1: no such column").arg(name);
        } else if (!c->nullable && std::holds_alternative<std::nullptr_t>(value))
            problems << QStringLiteral("%1: must not be null").arg(name);
        else if (c->kind == LocalColumnKind::boolean && !std::holds_alternative<std::nullptr_t>(value)) {
            const qint64* b = std::get_if<qint64>(&value);
            if (!b || (*b != 0 && *b != 1))
                problems << QStringLiteral("%1: must be 0 or 1").arg(name);
        }
    }
    // Presence is enough here, because a null in a required column was already reported by the
    // loop above. Updates skip this step, as absent columns keep their stored value.
    if (forInsert)
        for (const LocalColumn& c : table.columns)
            if (c.required && !values.has(c.name))
                problems << QStringLiteral("%1: required").arg(c.name);
    if (!problems.isEmpty())
        throw LocalRowValidationError(
            QStringLiteral("invalid values for %1: %2").arg(table.name, problems.join(QStringLiteral("; "))).toStdString());
}

// Integer division drops the fraction: 1714558530750 ms is stored as 1714558530, so a time with
// milliseconds does not compare equal after a round trip.
SqlValue sqlTime(const QDateTime& t) { return qint64(t.toMSecsSinceEpoch() / 1000); }
SqlValue sqlOptTime(const std::optional<QDateTime>& t) { return t ? sqlTime(*t) : sqlNull(); }
QDateTime timeFromSql(qint64 seconds) { return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime(); }

// These helpers refer to the locals r, out, parts and seed of the function bodies below, so those
// names must match. Here u"" joins with the column literal to form a UTF-16 string.
#define TALLISK_ROW_READ(name, column, Type, ...) readField(r, u"" column, out.name);
#define TALLISK_ROW_PUT(name, column, Type, ...) putField(out, QStringLiteral(column), name);
#define TALLISK_ROW_JSON(name, column, Type, ...) out[#name] = toJsonValue(name);
#define TALLISK_ROW_TEXT(name, column, Type, ...) parts << QStringLiteral(#name ": ") + toText(name);
#define TALLISK_ROW_HASH(name, column, Type, ...) seed = combine(seed, hashField(r.name));

// Expands to the member functions of one record. Fields are visited in column-list order, which
// fixes the order of the JSON keys, the text and the hash steps.
#define TALLISK_DEFINE_ROW(Record, Companion, accessor, COLUMNS, ...)                                                    \
    const LocalTable& Record::table() { return LocalSchema::accessor(); }                                                \
    Record Record::fromRow(const SqlRow& r)                                                                              \
    {                                                                                                                    \
        Record out;                                                                                                      \
        COLUMNS(TALLISK_ROW_READ)                                                                                        \
        return out;                                                                                                      \
    }                                                                                                                    \
    LocalRowValues Record::values() const                                                                                \
    {                                                                                                                    \
        LocalRowValues out;                                                                                              \
        COLUMNS(TALLISK_ROW_PUT)                                                                                         \
        return out;                                                                                                      \
    }                                                                                                                    \
    Json Record::toJson() const                                                                                          \
    {                                                                                                                    \
        Json out = Json::object();                                                                                       \
        COLUMNS(TALLISK_ROW_JSON)                                                                                        \
        return out;                                                                                                      \
    }                                                                                                                    \
    QString Record::toString() const                                                                                     \
    {                                                                                                                    \
        QStringList parts;                                                                                               \
        COLUMNS(TALLISK_ROW_TEXT)                                                                                        \
        return QStringLiteral(#Record "(") + parts.join(QStringLiteral(", ")) + QLatin1Char(')');                       \
    }                                                                                                                    \
    size_t qHash(const Record& r, size_t seed) noexcept                                                                  \
    {                                                                                                                    \
        COLUMNS(TALLISK_ROW_HASH)                                                                                        \
        return seed;                                                                                                     \
    }

TALLISK_LOCAL_TABLES(TALLISK_DEFINE_ROW)

} // namespace tallisk
