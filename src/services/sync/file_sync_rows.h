#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>

namespace tallisk {

// Column readers of the file tables' pulls. A missing column gives none; a column of another
// type than the table holds throws SyncRowFormatError, which fails the whole pull.
namespace file_rows {

std::optional<QString> text(const Json& row, const char* key);
std::optional<qint64> integer(const Json& row, const char* key);
bool flag(const Json& row, const char* key);
// None when missing, not text or not a time: such a row is dropped.
std::optional<QDateTime> time(const Json& row, const char* key);

} // namespace file_rows

} // namespace tallisk
