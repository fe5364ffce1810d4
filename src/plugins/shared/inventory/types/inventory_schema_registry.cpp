/*
 * Holds the attribute schema of each inventory category and turns it into prompt text for a model.
 * The table is built once, on the first lookup, and then shared read-only by later calls.
 * Rendering looks up the schema, writes the category rule and one line per field, and, when the
 * schema has an example, prints its JSON through the compact writer. Field order here is the order
 * in the prompt, and the schema for other must stay last because the lookup falls back to it.
 */
#include "plugins/shared/inventory/types/inventory_schema_registry.h"

namespace tallisk {

namespace {

// Decodes the literal as UTF-8, which the Chinese texts below need to arrive intact in a QString.
QString u8(const char* text) { return QString::fromUtf8(text); }

// Builds the schemas one block at a time; each block fills its own local schema and moves it into
// the result. A key added here reaches the prompt with no other change, since the renderer walks
// the fields.
std::vector<InventoryFieldSchema> buildSchemas()
{
    std::vector<InventoryFieldSchema> out;
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::pesticide;
        // The first part is the JSON key the model is to use, the second the explanation printed
        // after it. Raw strings let the explanations hold quotes without escapes.
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(kind of pest target (e.g. 杀螨剂 / 杀菌剂 / 杀虫剂))__"));
        s.fields.emplace_back(QStringLiteral("active_ingredient"), u8(R"__(chemical name + concentration (e.g. "炔螨特 73%"))__"));
        s.fields.emplace_back(QStringLiteral("targets"), u8(R"__(string[] — pests/diseases this treats (e.g. ["红蜘蛛","白粉虱"]))__"));
        s.fields.emplace_back(QStringLiteral("form"), u8(R"__(formulation: 乳油 / 水剂 / 可湿性粉剂 / 颗粒 / 悬浮剂)__"));
        s.fields.emplace_back(QStringLiteral("dilution"), u8(R"__(recommended dilution ratio (e.g. "1500-2000 倍"))__"));
        s.fields.emplace_back(QStringLiteral("usage"), u8(R"__(how to apply (e.g. "叶面喷雾, 7-10 天一次"))__"));
        s.fields.emplace_back(QStringLiteral("compatible_with"), u8(R"__(string[] — safe to tank-mix with these)__"));
        s.fields.emplace_back(QStringLiteral("incompatible_with"), u8(R"__(string[] — do NOT tank-mix with these)__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number — current remaining amount)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__(unit of quantity (e.g. "ml" / "g"))__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number — alert when quantity drops below this)__"));
        s.fields.emplace_back(QStringLiteral("purchased_at"), u8(R"__(date string YYYY-MM-DD (optional))__"));
        s.fields.emplace_back(QStringLiteral("expires_at"), u8(R"__(date string YYYY-MM-DD (optional))__"));
        // An example pairs a sentence as a user would say it with the attributes to extract from
        // it: "100ml" is split into the number 100 and the unit "ml", so the quantity stays
        // comparable with a threshold.
        s.example = InventorySchemaExample{u8(R"__(用户家里有一瓶 100ml 的克螨特乳油, 治红蜘蛛, 前天买的)__"), parseJson(QByteArray(R"__({"category":"pesticide","subcategory":"杀螨剂","active_ingredient":"炔螨特 73%","targets":["红蜘蛛"],"form":"乳油","quantity":100,"unit":"ml"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::fertilizer;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(fertilizer family (e.g. 叶面肥 / 复合肥 / 有机肥 / 微量元素))__"));
        s.fields.emplace_back(QStringLiteral("fertilizer_type"), u8(R"__(速效 / 缓释 / 螯合 / 水溶 / 颗粒)__"));
        s.fields.emplace_back(QStringLiteral("elements"), u8(R"__(string[] of element symbols (e.g. ["N","P","K"] or ["Fe","Mn","Zn","Cu","B","Mo"]))__"));
        s.fields.emplace_back(QStringLiteral("npk_ratio"), u8(R"__(NPK ratio if present (e.g. "20-20-20"))__"));
        s.fields.emplace_back(QStringLiteral("form"), u8(R"__(剂型: 粉剂 / 液体 / 颗粒 / 水溶粉)__"));
        s.fields.emplace_back(QStringLiteral("dilution"), u8(R"__(recommended dilution if foliar/water-soluble)__"));
        s.fields.emplace_back(QStringLiteral("usage"), u8(R"__(how to apply (e.g. "灌根 / 叶面喷雾 / 撒施"))__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number — current remaining amount)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__(unit of quantity)__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number — alert threshold)__"));
        s.fields.emplace_back(QStringLiteral("purchased_at"), u8(R"__(YYYY-MM-DD)__"));
        s.fields.emplace_back(QStringLiteral("expires_at"), u8(R"__(YYYY-MM-DD)__"));
        // The elements list is the one array of several items among the examples, and it prints as
        // ["Fe","Mn","Zn","Cu","B","Mo"]. The tests compare this line exactly.
        s.example = InventorySchemaExample{u8(R"__(用户告诉我, 他家里有一瓶杜高 EDTA-TE 全微量元素, 前天新买的)__"), parseJson(QByteArray(R"__({"category":"fertilizer","subcategory":"微量元素","fertilizer_type":"螯合","elements":["Fe","Mn","Zn","Cu","B","Mo"],"usage":"叶面喷雾"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::container;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(kind of container (e.g. 加仑盆 / 陶盆 / 控根盆 / 育苗盆))__"));
        s.fields.emplace_back(QStringLiteral("diameter_cm"), u8(R"__(number — top diameter in cm)__"));
        s.fields.emplace_back(QStringLiteral("height_cm"), u8(R"__(number — height in cm)__"));
        s.fields.emplace_back(QStringLiteral("volume_l"), u8(R"__(number — volume in liters (use when diameter/height unknown))__"));
        s.fields.emplace_back(QStringLiteral("material"), u8(R"__(塑料 / 陶瓷 / 紫砂 / 无纺布 / 木)__"));
        s.fields.emplace_back(QStringLiteral("has_drainage"), u8(R"__(boolean — does it have drainage holes)__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number — how many of this exact spec)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__("个" by default)__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number — alert threshold (rare for containers))__"));
        // Shows a size and a yes/no fact taken out of running text: Φ20cm becomes diameter_cm 20,
        // and the mention of holes in the bottom becomes has_drainage true as a boolean, not a
        // text.
        s.example = InventorySchemaExample{u8(R"__(我有 5 个 Φ20cm 的塑料加仑盆, 都带底孔)__"), parseJson(QByteArray(R"__({"category":"container","subcategory":"加仑盆","diameter_cm":20,"material":"塑料","has_drainage":true,"quantity":5,"unit":"个"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::tool;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(kind of tool (e.g. 爬藤杆 / 修剪剪 / 喷壶 / 嫁接刀))__"));
        s.fields.emplace_back(QStringLiteral("length_cm"), u8(R"__(number — length if applicable)__"));
        s.fields.emplace_back(QStringLiteral("diameter_mm"), u8(R"__(number — diameter if applicable)__"));
        s.fields.emplace_back(QStringLiteral("material"), u8(R"__(包塑钢 / 不锈钢 / 竹 / 塑料)__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__("根" / "把" / "个")__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number — alert threshold)__"));
        // The unit belongs to the key, so the example converts: 1.2m is given as length_cm 120.
        s.example = InventorySchemaExample{u8(R"__(家里有 10 根 1.2m 的包塑爬藤杆)__"), parseJson(QByteArray(R"__({"category":"tool","subcategory":"爬藤杆","length_cm":120,"material":"包塑钢","quantity":10,"unit":"根"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::substrate;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(介质类型 (e.g. 营养土 / 椰糠 / 珍珠岩 / 蛭石 / 赤玉土))__"));
        s.fields.emplace_back(QStringLiteral("composition"), u8(R"__(配比描述 (e.g. "泥炭 60% + 珍珠岩 20% + 蛭石 20%"))__"));
        s.fields.emplace_back(QStringLiteral("ph_min"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("ph_max"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__("L" / "kg" / "袋")__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number)__"));
        // A spoken range is split over two keys: 5.5 to 6.5 becomes ph_min 5.5 and ph_max 6.5.
        // Both are fractions and so take the float path of plainText.
        s.example = InventorySchemaExample{u8(R"__(剩 20L 椰糠, pH 大概 5.5 到 6.5)__"), parseJson(QByteArray(R"__({"category":"substrate","subcategory":"椰糠","ph_min":5.5,"ph_max":6.5,"quantity":20,"unit":"L"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        // This schema offers no low_stock_threshold and no dates, so the prompt for an appliance
        // does not mention them.
        s.category = InventoryCategory::appliance;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(appliance type (e.g. 微波炉 / 烤箱 / 压力锅 / 电磁炉))__"));
        s.fields.emplace_back(QStringLiteral("brand"), u8(R"__(brand name (e.g. 美的 / 苏泊尔))__"));
        s.fields.emplace_back(QStringLiteral("model"), u8(R"__(model number/name (e.g. "MP-501"))__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number — how many of this appliance)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__("台" / "个" / "双")__"));
        s.example = InventorySchemaExample{u8(R"__(家里有两台美的的微波炉)__"), parseJson(QByteArray(R"__({"category":"appliance","subcategory":"微波炉","brand":"美的","quantity":2,"unit":"台"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        s.category = InventoryCategory::condiment;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(condiment type (e.g. 生抽 / 盐 / 白糖 / 料酒))__"));
        s.fields.emplace_back(QStringLiteral("brand"), u8(R"__(brand name (e.g. 海天 / 海堤))__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number — current remaining amount)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__(unit of quantity (e.g. "ml" / "g" / "瓶"))__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number — alert threshold)__"));
        s.fields.emplace_back(QStringLiteral("expires_at"), u8(R"__(date string YYYY-MM-DD (optional))__"));
        // Shows a vague date made exact: the end of 2027 becomes 2027-12-31, in the YYYY-MM-DD
        // form the field asks for.
        s.example = InventorySchemaExample{u8(R"__(我刚买了一瓶 500ml 海天生抽，保质期到 2027 年底)__"), parseJson(QByteArray(R"__({"category":"condiment","subcategory":"生抽","brand":"海天","quantity":500,"unit":"ml","expires_at":"2027-12-31"})__"))};
        out.push_back(std::move(s));
    }
    {
        InventoryFieldSchema s;
        // Keep this block last: get returns the final schema when no category matches. It sets no
        // example, so its prompt ends after the field lines, and extra takes whatever has no key
        // of its own.
        s.category = InventoryCategory::other;
        s.fields.emplace_back(QStringLiteral("subcategory"), u8(R"__(free-form sub-classification)__"));
        s.fields.emplace_back(QStringLiteral("quantity"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("unit"), u8(R"__(free-form)__"));
        s.fields.emplace_back(QStringLiteral("low_stock_threshold"), u8(R"__(number)__"));
        s.fields.emplace_back(QStringLiteral("extra"), u8(R"__(object — any free-form key/value pairs that do not fit a standard slot)__"));
        out.push_back(std::move(s));
    }
    return out;
}

// Gives a value as bare text: a string without quotes, which the caller adds where needed, and
// other values in their JSON form, such as 20, true or null.
QString plainText(const Json& v)
{
    if (v.is_string())
        return QString::fromStdString(v.get<std::string>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Fifteen significant digits keep decimal input as it was typed, and the 'g' format drops
        // trailing zeros: 5.5 prints as 5.5 and 20.0 as 20.
        return QString::number(d, 'g', 15);
    }
    return QString::fromStdString(v.dump());
}

} // namespace

// The static vector is filled on the first call, which C++ makes thread-safe, and is not changed
// afterwards, so the returned reference stays valid for the rest of the run. A linear search is
// enough for so few entries.
const InventoryFieldSchema& InventorySchemaRegistry::get(InventoryCategory category)
{
    static const std::vector<InventoryFieldSchema> schemas = buildSchemas();
    for (const InventoryFieldSchema& s : schemas)
        if (s.category == category)
            return s;
    // Reached when no schema carries this category; the last one built is other.
    return schemas.back();
}

// Writes one object without spaces, in the iteration order of the Json value. Strings get quotes,
// arrays are written item by item and the rest goes through plainText, so {"quantity": 5, "unit":
// "个"} becomes {"quantity":5,"unit":"个"}. An empty object gives {}.
QString InventorySchemaRegistry::compactJson(const Json& attrs)
{
    QStringList entries;
    for (auto it = attrs.begin(); it != attrs.end(); ++it) {
        const QString key = QLatin1Char('"') + QString::fromStdString(it.key()) + QLatin1Char('"');
        const Json& v = it.value();
        if (v.is_string()) {
            entries << key + QStringLiteral(":\"") + plainText(v) + QLatin1Char('"');
        } else if (v.is_array()) {
            // Only strings inside the array are quoted: the items "a" and 1 give ["a",1]. A nested
            // array or object is written by the library's own dump, with its escapes.
            QStringList items;
            for (const Json& item : v)
                items << (item.is_string() ? QLatin1Char('"') + plainText(item) + QLatin1Char('"') : plainText(item));
            entries << key + QStringLiteral(":[") + items.join(QLatin1Char(',')) + QLatin1Char(']');
        } else {
            // Numbers, booleans, null and nested objects need no added quotes.
            entries << key + QLatin1Char(':') + plainText(v);
        }
    }
    return QLatin1Char('{') + entries.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Builds the text from the top down: the category rule, the heading for the optional fields, one
// line per field, then three example lines if there is an example. For container that is 2 + 9 + 3
// = 14 lines.
QString InventorySchemaRegistry::renderForPrompt(InventoryCategory category)
{
    const InventoryFieldSchema& s = get(category);
    // The name comes from the schema found, not from the argument, so after a fallback in get the
    // rule and the fields still belong to the same category.
    QString out = QStringLiteral("Required: category (must equal \"") + inventoryCategoryDbValue(s.category) + QStringLiteral("\")\n");
    out += QStringLiteral("Optional fields (omit if not mentioned in description):\n");
    for (const auto& [key, description] : s.fields)
        out += QStringLiteral("  - ") + key + QStringLiteral(": ") + description + QLatin1Char('\n');
    // Without an example the heading is left out too, so the prompt never shows an empty Example
    // section.
    if (s.example) {
        out += QStringLiteral("Example:\n");
        out += QStringLiteral("  description: ") + s.example->description + QLatin1Char('\n');
        // The example goes through compactJson rather than the library's dump, so its texts and
        // numbers look as they do in the schema source.
        out += QStringLiteral("  json: ") + compactJson(s.example->json) + QLatin1Char('\n');
    }
    return out;
}

} // namespace tallisk
