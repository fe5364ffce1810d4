#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

class LocalDatabase;

// The columns besides the owner that the backend keeps unique in a table of the local generic
// rows (a tree's one recipe of each kind); empty for tables unique by id alone.
QStringList genericUniqueKeyOf(const QString& table);

// The user's row of the table whose entity holds these text values (none: null) in these
// columns, soft-deleted rows included, a live one and one the backend has first; other than the
// given id when one is given.
using GenericRowKey = std::vector<std::pair<QString, std::optional<QString>>>;
Task<std::optional<LocalGenericRow>> findGenericRowByKey(LocalDatabase& db, QString table, QString userId, GenericRowKey key,
                                                         QString otherThan = {});

// The row a write of this key goes over: the entity of the user's row of it (a removed one comes
// back), else a new one; with its id, owner and key columns, dated now (by the device clock).
Task<Json> rowOfKeyToWrite(LocalDatabase& db, QString table, QString userId, GenericRowKey key, QDateTime now);

} // namespace tallisk
