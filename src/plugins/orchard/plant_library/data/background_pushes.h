#pragma once

#include "services/sync/local_db/local_db_rows.h"
#include "utils/async/completer.h"
#include "utils/async/task.h"
#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>
#include <memory>

namespace tallisk {

class GenericSyncService;
class LocalDatabase;

// Pushes of locally written rows, started without waiting: the outbox of the sync service
// retries a failure, so the caller never sees it. Tests and shutdown wait through settle.
class BackgroundPushes {
public:
    explicit BackgroundPushes(std::shared_ptr<GenericSyncService> sync) : sync_(std::move(sync)) {}

    // The local row and its queued push in one transaction, then the push in the background:
    // once this returns, a kill leaves the change for the next drain. Without a sync service
    // (signed out) only localOnly runs.
    Task<void> write(Json row, QString table, LocalRowValues local, std::function<Task<void>()> localOnly);
    Task<void> writeDelete(QString id, QString table, QDateTime at, std::function<Task<void>()> localOnly);
    // A row of the table's local generic rows, written as write does.
    Task<void> writeGenericRow(Json row, QString table, std::shared_ptr<LocalDatabase> db);
    Task<void> deleteGenericRow(QString id, QString table, std::shared_ptr<LocalDatabase> db);

    void upsert(Json row, QString table);
    void remove(QString id, QString table, QDateTime at = {});
    Task<void> settle();
    // Now by the sync service's clock, the one its queued changes are judged by.
    QDateTime now() const;

private:
    std::shared_ptr<GenericSyncService> sync_;
    QList<SharedFuture<void>> pushes_;
};

} // namespace tallisk
