#pragma once

#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <exception>
#include <functional>
#include <optional>

namespace tallisk {

class BackendClient;
class LocalDatabase;

// Waits until a synchronised table may be read (the sync controller's readiness).
using TableReadyFn = std::function<Task<void>(QString table)>;

// The local copy of one dictionary table, read and patched the same way by every repository.
namespace dictionary_rows {

// Every local row's JSON; a row that is not a JSON object is skipped and recorded.
Task<QList<Json>> list(LocalDatabase& db, QString table);
// The first local row with that id that decodes; then, when fallback is given, the backend's
// row (not written locally).
Task<std::optional<Json>> get(LocalDatabase& db, QString table, QString id, BackendClient* fallback);
// The row replaces the local row with the same id (for the aggregates "species_id" or
// "cultivar_id"), in one transaction; the stored version stays.
Task<void> patch(LocalDatabase& db, QString table, Json row);
Task<void> drop(LocalDatabase& db, QString table, QString id);
// The row a save stored, patched in; when another device's save refused it, that row is
// patched in instead (so the item shows it) and the refusal goes on to the caller.
Task<Json> patchSaved(LocalDatabase& db, QString table, Task<Json> save);
// The same for a delete: the row is dropped here once the backend deleted it; when another
// device's save refused the delete, that row is patched in and the refusal goes on.
Task<void> dropDeleted(LocalDatabase& db, QString table, QString id, Task<void> deleting);

} // namespace dictionary_rows

// One unreadable row of a list is set aside, not the end of the list: it is recorded in the
// diagnostics journal as "plant_library.row_skipped" with its table and id.
void recordSkippedRow(const QString& table, const Json& row, std::exception_ptr error);

// Decodes each row with decode, skipping (and recording) the ones that fail.
template <typename T, typename Decode>
QList<T> decodeRowsSkippingBad(const QString& table, const QList<Json>& rows, Decode decode)
{
    QList<T> out;
    for (const Json& row : rows) {
        try {
            out << decode(row);
        } catch (const std::exception&) {
            recordSkippedRow(table, row, std::current_exception());
        }
    }
    return out;
}

} // namespace tallisk
