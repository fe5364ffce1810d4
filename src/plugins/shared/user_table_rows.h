#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/task.h"
#include "utils/error.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;

// The id of the user signed in to the backend client, read afresh; none when signed out.
std::optional<QString> backendUserId(BackendClient* client);

// Writes a row the backend returned into the table's local generic rows: its created time
// (or now), its deletion time, and its user_seq only when it has one, so a stored one stays.
Task<void> mirrorGenericRow(LocalDatabase& db, QString table, Json row);
// The local generic row values of such a row (throws JsonTypeError without id or user_id).
LocalRowValues genericRowValues(const QString& table, const Json& row);

// A row of the table's local generic rows and its queued change written in one step, then sent:
// a kill or an outage from there on leaves the change for the next drain. Without a sync
// service only the local row is written.
Task<void> writeSyncedRow(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, QString table, Json row);
// The same for a delete made at `at`.
Task<void> deleteSyncedRow(std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, QString table, QString id, QDateTime at);

// Another device saved the row after the version this change was made on: the change was not
// written. `current` is the row the backend holds now.
class AuthoredRowConflict : public Error {
public:
    explicit AuthoredRowConflict(Json current);
    Json current;
};

// Saves a row of a table that users author (recipes, bundles): a change of a row the backend
// has goes only over the version it was made on (`madeOn`, its updated_at as loaded); without
// one the row is inserted and never replaces a row of the same id. Throws AuthoredRowConflict
// when the backend holds a later save. A row deleted elsewhere meanwhile is written again.
Task<Json> saveAuthoredRow(BackendClient& client, QString table, Json row, std::optional<QDateTime> madeOn);
// Changes an authored row only while the backend holds the version loaded at `madeOn` (its
// updated_at then): a publish acts on what the user was shown. Throws AuthoredRowConflict with
// the backend's row when it was saved since, StateError when the backend has no such row.
Task<Json> updateAuthoredRow(BackendClient& client, QString table, QString id, Json changes, QDateTime madeOn);
// Deletes an authored row only while it is the version loaded at `madeOn`; throws as above, and
// StateError when nothing was deleted (no row, or the row policies refused).
Task<void> deleteAuthoredRow(BackendClient& client, QString table, QString id, QDateTime madeOn);

// Calls a backend procedure that creates a row of a synced table (an adoption, a rating) under an
// id made here, which goes in `idArg`: a call whose reply was lost (a reset, an outage, a 5xx) is
// sent again with the same id, and the backend answers the row the first one made instead of
// creating a second. The last failure reaches the caller.
Task<Json> callCreatingProcedure(BackendClient& client, QString name, Json args, const char* idArg);
inline constexpr int kCreatingCallAttempts = 3;

// Now, in UTC, as the rows store it: "2026-07-05T08:30:00.000Z".
QString nowIsoUtc();

// A required text of a row; throws JsonTypeError naming the key.
QString rowText(const Json& row, const char* key);
QDateTime rowTime(const Json& row, const char* key);
std::optional<QDateTime> rowOptTime(const Json& row, const char* key);

} // namespace tallisk
