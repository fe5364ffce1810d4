/*
 * Defines the inventory categories and converts item rows to and from typed entities. One table
 * ties each category to its stored text and its Chinese label, and the lookup functions search it
 * in either direction. fromSupabaseRow checks the required fields strictly but is lenient about
 * category and attrs. Quantity, unit and threshold are not separate fields: they are read from
 * attrs on each call.
 */
#include "plugins/shared/inventory/types/inventory_item_entity.h"

#include "utils/failures.h"
#include "utils/time.h"

namespace tallisk {

namespace {

struct CategoryInfo {
    InventoryCategory value;
    const char* db;
    const char* label;
};

// Add a new category here and in allInventoryCategories; both lists are written by hand. Keep
// other at index 7, or change the fallback in info with it.
const CategoryInfo kCategories[] = {
    {InventoryCategory::pesticide, "pesticide", "农药"}, {InventoryCategory::fertilizer, "fertilizer", "肥料"},
    {InventoryCategory::container, "container", "容器"}, {InventoryCategory::tool, "tool", "工具"},
    {InventoryCategory::substrate, "substrate", "介质"}, {InventoryCategory::appliance, "appliance", "设备"},
    {InventoryCategory::condiment, "condiment", "调料"}, {InventoryCategory::other, "other", "其他"},
};

const CategoryInfo& info(InventoryCategory c)
{
    for (const CategoryInfo& i : kCategories)
        if (i.value == c)
            return i;
    // Index 7 is the entry for other, used for an enum value the table does not list.
    return kCategories[7];
}

// Throws for a missing, null or non-text value, but accepts an empty text.
QString inventoryRowText(const Json& row, const char* key)
{
    auto it = row.find(key);
    if (it == row.end() || !it->is_string())
        throw JsonTypeError(QStringLiteral("inventory row: \"%1\" must be a text").arg(QLatin1String(key)));
    return QString::fromStdString(it->get<std::string>());
}

QDateTime inventoryRowTime(const Json& row, const char* key)
{
    std::optional<QDateTime> t = parseIsoUtc(inventoryRowText(row, key));
    if (!t)
        throw JsonTypeError(QStringLiteral("inventory row: \"%1\" is no ISO-8601 time").arg(QLatin1String(key)));
    return *t;
}

// Only JSON numbers count; a quantity stored as the text "5" gives none.
std::optional<double> numberAt(const Json& attrs, const char* key)
{
    auto it = attrs.find(key);
    if (it == attrs.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

QString optionalText(const std::optional<QString>& v) { return v ? *v : QStringLiteral("null"); }

} // namespace

const std::vector<InventoryCategory>& allInventoryCategories()
{
    // Built once on the first call, so the returned reference stays valid between calls.
    static const std::vector<InventoryCategory> all = {InventoryCategory::pesticide, InventoryCategory::fertilizer, InventoryCategory::container,
                                                       InventoryCategory::tool,      InventoryCategory::substrate,  InventoryCategory::appliance,
                                                       InventoryCategory::condiment, InventoryCategory::other};
    return all;
}

QString inventoryCategoryDbValue(InventoryCategory category) { return QString::fromLatin1(info(category).db); }

std::optional<InventoryCategory> inventoryCategoryFromDbValue(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // Compared exactly: "tool" is found, "Tool" is not.
    for (const CategoryInfo& i : kCategories)
        if (*text == QLatin1String(i.db))
            return i.value;
    return std::nullopt;
}

QString inventoryCategoryLabel(InventoryCategory category) { return QString::fromUtf8(info(category).label); }

QString toString(InventoryCategory category) { return QStringLiteral("InventoryCategory.") + inventoryCategoryDbValue(category); }

InventoryItemEntity InventoryItemEntity::fromSupabaseRow(const Json& row)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("inventory row: not an object"));
    InventoryItemEntity e;
    auto attrs = row.find("attrs");
    // Absent or malformed attrs become an empty object, so the lookups below and the accessors can
    // rely on having an object.
    e.attrs = attrs != row.end() && attrs->is_object() ? *attrs : Json::object();
    std::optional<QString> categoryText;
    auto inner = e.attrs.find("category");
    // The category in attrs wins over a top-level one, which is read only when the inner one is
    // missing or null. An inner number 5 becomes the text "5", matches nothing and ends as other.
    if (inner != e.attrs.end() && !inner->is_null())
        categoryText = inner->is_string() ? QString::fromStdString(inner->get<std::string>()) : QString::fromStdString(inner->dump());
    else if (auto top = jsonOptString(row, "category"))
        categoryText = top;
    // The first default covers a missing text, the second an unknown one. The original text stays
    // in attrs either way.
    e.category = inventoryCategoryFromDbValue(categoryText.value_or(QStringLiteral("other"))).value_or(InventoryCategory::other);
    e.id = inventoryRowText(row, "id");
    e.userId = inventoryRowText(row, "user_id");
    e.name = inventoryRowText(row, "name");
    e.notes = jsonOptString(row, "notes");
    auto seq = row.find("user_seq");
    // Goes through double, so a sequence written as 12.0 is read as 12; a non-number leaves it
    // unset.
    if (seq != row.end() && seq->is_number())
        e.userSeq = static_cast<qint64>(seq->get<double>());
    e.createdAt = inventoryRowTime(row, "created_at");
    e.updatedAt = inventoryRowTime(row, "updated_at");
    auto deleted = row.find("deleted_at");
    // Null means not deleted. Any other value must be a valid time, or the whole row is refused.
    if (deleted != row.end() && !deleted->is_null())
        e.deletedAt = inventoryRowTime(row, "deleted_at");
    return e;
}

Json InventoryItemEntity::toJson() const
{
    // Keys are camelCase here while fromSupabaseRow reads user_id and created_at, so this output
    // cannot be fed back to it. Unset optionals are written as null, not left out.
    Json j = Json::object();
    j["id"] = id.toStdString();
    j["userId"] = userId.toStdString();
    j["name"] = name.toStdString();
    j["category"] = inventoryCategoryDbValue(category).toStdString();
    j["attrs"] = attrs;
    j["notes"] = notes ? Json(notes->toStdString()) : Json(nullptr);
    j["userSeq"] = userSeq ? Json(*userSeq) : Json(nullptr);
    j["createdAt"] = isoUtc(createdAt).toStdString();
    j["updatedAt"] = isoUtc(updatedAt).toStdString();
    j["deletedAt"] = deletedAt ? Json(isoUtc(*deletedAt).toStdString()) : Json(nullptr);
    return j;
}

QString InventoryItemEntity::toString() const
{
    // All values go into a single arg call, so a name that contains "%3" is printed as it is and
    // not taken for a placeholder.
    return QStringLiteral("InventoryItemEntity(id: %1, userId: %2, name: %3, category: %4, attrs: %5, notes: %6, userSeq: %7, createdAt: %8, "
                          "updatedAt: %9, deletedAt: %10)")
        .arg(id, userId, name, tallisk::toString(category), toJsonText(attrs), optionalText(notes),
             userSeq ? QString::number(*userSeq) : QStringLiteral("null"), isoUtc(createdAt), isoUtc(updatedAt),
             deletedAt ? isoUtc(*deletedAt) : QStringLiteral("null"));
}

std::optional<double> InventoryItemEntity::quantity() const { return numberAt(attrs, "quantity"); }

std::optional<QString> InventoryItemEntity::unit() const { return jsonOptString(attrs, "unit"); }

std::optional<double> InventoryItemEntity::lowStockThreshold() const { return numberAt(attrs, "low_stock_threshold"); }

bool InventoryItemEntity::isLowStock() const
{
    const std::optional<double> q = quantity(), t = lowStockThreshold();
    // An item without a numeric quantity or threshold is not low. Quantity 2 with threshold 3 is
    // low.
    return q && t && *q < *t;
}

} // namespace tallisk
