#pragma once

#include "platform/sqlite/sql_connection.h"
#include "utils/json.h"

#include <memory>
#include <vector>

namespace tallisk::localbackend {

// The backend's file on the project's SQLite layer, with the functions the REST filters call:
// json_contains(hay, needle), regexp(pattern, text), like_cs(pattern, text) and like_ci(pattern, text).
std::unique_ptr<SqlConnection> openBackendDb(const QString& path);
// regexp() refuses a pattern that does not compile or costs too much with an SQL error whose
// text begins with this, followed by what the client is told.
inline constexpr char kRegexpRefusal[] = "regexp refused: ";
// A list one request names (profile ids, object names) is at most this long: each is looked up
// on the server's one thread.
inline constexpr qsizetype kMaxNamedItems = 500;

// JSON as the tables keep it: booleans as 0 or 1, objects and arrays as their text.
SqlValue sqlValue(const Json& value);
SqlParams sqlParams(const std::vector<Json>& values);
Json jsonValue(const SqlValue& value);
// A row as an object keyed by column name.
Json jsonRow(const SqlRow& row);
std::vector<Json> jsonRows(const SqlRows& rows);

} // namespace tallisk::localbackend
