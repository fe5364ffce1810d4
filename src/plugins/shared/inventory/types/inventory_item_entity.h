#pragma once

#include "utils/json.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <optional>
#include <vector>

namespace tallisk {

// In listing order.
enum class InventoryCategory { pesticide, fertilizer, container, tool, substrate, appliance, condiment, other };

const std::vector<InventoryCategory>& allInventoryCategories();
// The stored text: the value's name.
QString inventoryCategoryDbValue(InventoryCategory category);
// Exact, case-sensitive; none for a missing or unknown text.
std::optional<InventoryCategory> inventoryCategoryFromDbValue(const std::optional<QString>& text);
// "农药", "肥料", ... as the summary line shows them.
QString inventoryCategoryLabel(InventoryCategory category);
// "InventoryCategory.pesticide"
QString toString(InventoryCategory category);

// One row of the user's inventory.
struct InventoryItemEntity {
    QString id{};
    QString userId{};
    QString name{};
    InventoryCategory category = InventoryCategory::other;
    Json attrs = Json::object();
    std::optional<QString> notes{};
    std::optional<qint64> userSeq{};
    QDateTime createdAt{};
    QDateTime updatedAt{};
    std::optional<QDateTime> deletedAt{};
    bool operator==(const InventoryItemEntity&) const = default;

    // Throws JsonTypeError for a missing or non-text id, user_id, name, created_at or updated_at.
    static InventoryItemEntity fromSupabaseRow(const Json& row);
    Json toJson() const;
    QString toString() const;

    std::optional<double> quantity() const;
    std::optional<QString> unit() const;
    std::optional<double> lowStockThreshold() const;
    // Strictly below the threshold; equal is not low.
    bool isLowStock() const;
};

} // namespace tallisk
