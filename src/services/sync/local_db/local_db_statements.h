#pragma once

// Statement shapes the stores of local.db share (services/sync only).

#include "platform/sqlite/sql_connection.h"
#include "services/sync/local_db/local_db_rows.h"

#include <optional>
#include <vector>

namespace tallisk::localdb {

template <typename T>
std::vector<T> mapRows(const SqlRows& rows)
{
    std::vector<T> out;
    out.reserve(rows.size());
    for (const SqlRow& r : rows)
        out.push_back(T::fromRow(r));
    return out;
}

template <typename T>
std::optional<T> mapOne(const std::optional<SqlRow>& row)
{
    return row ? std::optional<T>(T::fromRow(*row)) : std::nullopt;
}

// "?, ?, ?" for n bound values.
QString placeholders(int n);

// An insert of the present columns; the names come from the validated table descriptor and
// every value is bound.
void insertRow(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);
// The same insert replacing a row with the same key.
void insertOrReplace(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);
// The same insert updating the present columns on a key conflict.
void upsert(SqlConnection& c, const LocalTable& table, const LocalRowValues& row);

} // namespace tallisk::localdb
