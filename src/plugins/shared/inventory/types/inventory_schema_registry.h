#pragma once

#include "plugins/shared/inventory/types/inventory_item_entity.h"

#include <QtCore/QString>

#include <optional>
#include <utility>
#include <vector>

namespace tallisk {

struct InventorySchemaExample {
    QString description;
    Json json;
};

// The attribute keys the normalizer extracts for one category, each with its line for the model.
struct InventoryFieldSchema {
    InventoryCategory category = InventoryCategory::other;
    std::vector<std::pair<QString, QString>> fields;
    std::optional<InventorySchemaExample> example;
};

class InventorySchemaRegistry {
public:
    static const InventoryFieldSchema& get(InventoryCategory category);
    // The schema as the normalizer's prompt shows it; every line ends with a line feed.
    static QString renderForPrompt(InventoryCategory category);
    // {"k":"v","n":5,"l":["a",1]}: texts unescaped, as the prompt has always shown them.
    static QString compactJson(const Json& attrs);
};

} // namespace tallisk
