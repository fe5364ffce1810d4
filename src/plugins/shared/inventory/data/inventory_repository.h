#pragma once

#include "plugins/shared/inventory/types/inventory_item_entity.h"
#include "utils/async/task.h"

#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

class BackendClient;

inline const QString kInventoryTable = QStringLiteral("g_user_inventory");

// The user's inventory in the backend table, read and written there directly: no local copy.
// Every operation takes the user id from its caller.
class InventoryRepository {
public:
    explicit InventoryRepository(BackendClient* client) : client_(client) {}
    static constexpr int kWriteAttempts = 5;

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
    BackendClient* client_;
};

// "用户库存: 7 项 (农药 2 / 容器 5)"; none for no items.
std::optional<QString> inventorySummaryLine(const QMap<InventoryCategory, qint64>& counts);

} // namespace tallisk
