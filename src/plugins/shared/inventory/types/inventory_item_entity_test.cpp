/*
 * Pins what inventory rows, category schemas and the stock summary turn into. Rows are built from
 * a minimal valid row plus overrides and decoded through fromSupabaseRow; the schema tests compare
 * rendered prompt text exactly, down to key order and line feeds. A change of wording or field
 * order in the registry therefore shows up here first.
 */
#include "plugins/shared/inventory/data/inventory_repository.h"
#include "plugins/shared/inventory/types/inventory_item_entity.h"
#include "plugins/shared/inventory/types/inventory_schema_registry.h"

#include <gtest/gtest.h>

using namespace tallisk;

namespace inventory_entity_test {

Json row(Json extra)
{
    // The smallest row the decoder accepts in these tests; each case adds to it or replaces
    // columns.
    Json r{{"id", "i1"}, {"user_id", "u1"}, {"name", "x"}, {"created_at", "2026-07-05T08:30:00.000Z"}, {"updated_at", "2026-07-05T08:30:00.000Z"}};
    // Overrides win over the defaults, so a case can add attrs or replace a column already set
    // above.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        r[it.key()] = it.value();
    return r;
}

TEST(InventoryItemEntity, CategoryAttrsAndStockFromTheRow)
{
    struct Case {
        const char* name;
        Json extra;
        InventoryCategory category;
        bool low;
    };
    // Attributes are read leniently: a missing or non-object attrs still decodes, ends as an
    // object and gives the category other. Low stock is a strict comparison of two numbers, so 3
    // against 3 is not low, 2.5 against 3 is, and the text "2" never counts.
    const std::vector<Case> cases = {
        {"no attrs", Json::object(), InventoryCategory::other, false},
        {"attrs not an object", Json{{"attrs", "pesticide"}}, InventoryCategory::other, false},
        {"capitalised category is unknown", Json{{"attrs", {{"category", "Condiment"}}}}, InventoryCategory::other, false},
        {"attrs category wins", Json{{"attrs", {{"category", "condiment"}}}, {"category", "tool"}}, InventoryCategory::condiment, false},
        {"top-level category as fallback", Json{{"category", "tool"}}, InventoryCategory::tool, false},
        {"equal is not low", Json{{"attrs", {{"quantity", 3}, {"low_stock_threshold", 3}}}}, InventoryCategory::other, false},
        {"below is low", Json{{"attrs", {{"quantity", 2.5}, {"low_stock_threshold", 3}}}}, InventoryCategory::other, true},
        {"a text quantity is no number", Json{{"attrs", {{"quantity", "2"}, {"low_stock_threshold", 3}}}}, InventoryCategory::other, false},
    };
    for (const Case& c : cases) {
        const InventoryItemEntity e = InventoryItemEntity::fromSupabaseRow(row(c.extra));
        EXPECT_EQ(e.category, c.category) << c.name;
        EXPECT_EQ(e.isLowStock(), c.low) << c.name;
        EXPECT_TRUE(e.attrs.is_object()) << c.name;
    }
    // These four columns are strict, unlike attrs: a number in place of the text must throw.
    for (const char* key : {"id", "user_id", "name", "created_at"}) {
        Json broken = row(Json::object());
        broken[key] = 7;
        EXPECT_THROW(InventoryItemEntity::fromSupabaseRow(broken), std::exception) << key;
    }
    // The lookup is case-sensitive, so a capitalised name gives no category.
    EXPECT_EQ(inventoryCategoryFromDbValue(QStringLiteral("Pesticide")), std::nullopt);
}

TEST(InventorySchemaRegistry, PromptRenderingAndCompactJson)
{
    const QString other = InventorySchemaRegistry::renderForPrompt(InventoryCategory::other);
    // Seven line feeds: the Required line, the Optional heading and five fields. This category has
    // no example, so nothing follows.
    EXPECT_EQ(other.count(QLatin1Char('\n')), 7);
    EXPECT_TRUE(other.startsWith(QStringLiteral("Required: category (must equal \"other\")\n")));
    EXPECT_FALSE(other.contains(QStringLiteral("Example:")));
    const QString fertilizer = InventorySchemaRegistry::renderForPrompt(InventoryCategory::fertilizer);
    EXPECT_TRUE(fertilizer.endsWith(QString::fromUtf8(
        "  json: {\"category\":\"fertilizer\",\"subcategory\":\"微量元素\",\"fertilizer_type\":\"螯合\",\"elements\":[\"Fe\",\"Mn\",\"Zn\",\"Cu\",\"B\","
        "\"Mo\"],\"usage\":\"叶面喷雾\"}\n")))
        << fertilizer.toStdString();
    // The keys must come out in the order the schema source writes them, not sorted; sorting would
    // put diameter_cm before subcategory.
    EXPECT_TRUE(InventorySchemaRegistry::renderForPrompt(InventoryCategory::container)
                    .contains(QString::fromUtf8("{\"category\":\"container\",\"subcategory\":\"加仑盆\",\"diameter_cm\":20,\"material\":\"塑料\","
                                                "\"has_drainage\":true,\"quantity\":5,\"unit\":\"个\"}")));
    EXPECT_TRUE(InventorySchemaRegistry::renderForPrompt(InventoryCategory::substrate).contains(QStringLiteral("\"ph_min\":5.5,\"ph_max\":6.5")));
}

TEST(InventorySummaryLine, CategoriesInOrderAndNoneWithoutItems)
{
    // The input names container first, yet pesticide is printed first; the total is 5 + 2 = 7.
    EXPECT_EQ(inventorySummaryLine({{InventoryCategory::container, 5}, {InventoryCategory::pesticide, 2}}),
              QString::fromUtf8("用户库存: 7 项 (农药 2 / 容器 5)"));
    EXPECT_EQ(inventorySummaryLine({}), std::nullopt);
    // A count of zero is treated like no entry, so there is no line at all.
    EXPECT_EQ(inventorySummaryLine({{InventoryCategory::tool, 0}}), std::nullopt);
}

} // namespace inventory_entity_test
