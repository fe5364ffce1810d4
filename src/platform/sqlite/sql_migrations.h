#pragma once

#include <QtCore/QString>

#include <functional>
#include <stdexcept>
#include <vector>

namespace tallisk {

class SqlConnection;

// One schema step: brings a file from version - 1 to version.
struct SqlMigration {
    int version;
    std::function<void(SqlConnection&)> apply;
};

// A file written by a newer build: it is refused, never relabelled.
class SqlSchemaTooNewError : public std::runtime_error {
public:
    SqlSchemaTooNewError(int found, int supported);
    int found;
    int supported;
};

// Creates a new file with create() (at version target) or upgrades an older one step by
// step. Each step runs in its own transaction together with its user_version, so a failed
// upgrade leaves the last good version and can be retried.
void migrateSchema(SqlConnection& conn, int target, const std::function<void(SqlConnection&)>& create,
                   const std::vector<SqlMigration>& steps);

} // namespace tallisk
