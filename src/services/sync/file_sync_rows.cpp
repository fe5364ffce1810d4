/*
 * Reads typed values out of one pulled JSON row. Each reader looks its column up by key, and all
 * but time treat null as missing and throw on a wrong type, naming the column in the error.
 */
#include "services/sync/file_sync_rows.h"

#include "services/sync/sync_table_sink.h"
#include "utils/time.h"

#include <cmath>

namespace tallisk::file_rows {

std::optional<QString> text(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw SyncRowFormatError(std::string("column ") + key + " is not text");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> integer(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<qint64>();
    // Whole values may arrive as floats. The fraction is cut toward zero, 3.9 giving 3 and -3.9
    // giving -3; infinity and NaN go on to the throw.
    if (it->is_number_float() && std::isfinite(it->get<double>()))
        return qint64(std::trunc(it->get<double>()));
    throw SyncRowFormatError(std::string("column ") + key + " is not a number");
}

bool flag(const Json& row, const char* key)
{
    const auto it = row.find(key);
    if (it == row.end() || it->is_null())
        return false;
    if (!it->is_boolean())
        throw SyncRowFormatError(std::string("column ") + key + " is not a flag");
    return it->get<bool>();
}

std::optional<QDateTime> time(const Json& row, const char* key)
{
    const auto it = row.find(key);
    // A wrong type gives none here instead of throwing, so one bad time does not fail the pull.
    if (it == row.end() || !it->is_string())
        return std::nullopt;
    return parseIsoUtc(QString::fromStdString(it->get<std::string>()));
}

} // namespace tallisk::file_rows
