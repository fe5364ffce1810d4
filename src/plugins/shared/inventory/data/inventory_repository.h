#pragma once

#include "plugins/shared/inventory/types/inventory_item_entity.h"
#include "utils/async/task.h"

#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;

inline const QString kInventoryTable = QStringLiteral("g_user_inventory");

// The user's inventory: rows of the row sync, read from the local copy (pulled first) and written
// there with their queued change before it is sent, so an edit made offline waits in the outbox
// and goes over the version it was made on, merged with another device's edit of other fields.
// Every operation takes the user id from its caller.
class InventoryRepository {
public:
    using Readiness = std::function<Task<void>(QString table)>;
    InventoryRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync, Readiness ready = {})
        : client_(client), db_(std::move(db)), sync_(std::move(sync)), ready_(std::move(ready))
    {
    }

    struct Query {
        std::optional<InventoryCategory> category;
        std::optional<QString> keyword;
        qint64 limit = 100;
        bool lowStockOnly = false;
        std::optional<QStringList> targets;
    };
    // Newest first; the low-stock filter runs after the limit.
    Task<std::vector<InventoryItemEntity>> query(QString userId, Query query);
    Task<InventoryItemEntity> insert(Json attrs, QString name, std::optional<QString> notes, QString userId);
    // None when the row was not found or nothing was to change.
    Task<std::optional<InventoryItemEntity>> update(std::optional<Json> attrsPatch, QString id, std::optional<QString> name,
                                                    std::optional<QString> notes, QString userId);
    Task<bool> softDelete(QString id, QString userId);
    Task<int> softDeleteMultiple(QStringList ids, QString userId);
    Task<QMap<InventoryCategory, qint64>> categoryCounts(QString userId);

private:
    // The user's live items, newest first.
    Task<QList<Json>> liveItems(QString userId);
    Task<void> write(Json row);
    // Now by the clock the sync dates this device's changes by.
    QDateTime now() const;

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
    Readiness ready_;
};

// "用户库存: 7 项 (农药 2 / 容器 5)"; none for no items.
std::optional<QString> inventorySummaryLine(const QMap<InventoryCategory, qint64>& counts);

} // namespace tallisk
