/*
 * Carries a tree and its nested parts between JSON and typed fields, and derives its growth stage.
 * TreeEntity::fromJson hands the soil mix, pot and overrides to their own fromJson, and toJson
 * mirrors it key by key. Grafting details stay raw text inside the tree; GraftingInfo decodes and
 * encodes that text separately. For the stage, resolvedGrowthStage takes the override if there is
 * one, else the age from effectiveAgeYears goes through the limits in growthStageForAge.
 */
#include "plugins/orchard/plant_library/types/tree_entity.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {

// Both tables are indexed by the GrowthStage value, so they must follow the enum's order and keep
// five entries, the count the lookup loops use. They differ only in the third entry, "firstFruit"
// against "first_fruit", so mixing them up goes unnoticed for every other stage.
const char* const kStageNames[] = {"nursery", "juvenile", "firstFruit", "peak", "decline"};
const char* const kStageDb[] = {"nursery", "juvenile", "first_fruit", "peak", "decline"};

double realOr(const Json& j, const char* key, double fallback) { return optReal(j, key).value_or(fallback); }

} // namespace

QString growthStageName(GrowthStage s) { return QString::fromLatin1(kStageNames[int(s)]); }
QString growthStageDbValue(GrowthStage s) { return QString::fromLatin1(kStageDb[int(s)]); }

// Exact match on the name form only; "first_fruit" and the extra words accepted by
// growthStageTryFromDbValue give none here.
std::optional<GrowthStage> growthStageFromName(const QString& name)
{
    for (int i = 0; i < 5; ++i)
        if (name == QLatin1String(kStageNames[i]))
            return GrowthStage(i);
    return std::nullopt;
}

std::optional<GrowthStage> growthStageTryFromDbValue(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    for (int i = 0; i < 5; ++i)
        if (*text == QLatin1String(kStageDb[i]))
            return GrowthStage(i);
    // Further words are folded into the five stages, so the mapping is one way: "sapling" reads as
    // juvenile and is written back as "juvenile".
    if (*text == QLatin1String("sprout") || *text == QLatin1String("seedling"))
        return GrowthStage::nursery;
    if (*text == QLatin1String("sapling"))
        return GrowthStage::juvenile;
    if (*text == QLatin1String("mature"))
        return GrowthStage::peak;
    if (*text == QLatin1String("veteran"))
        return GrowthStage::decline;
    return std::nullopt;
}

QString plantingModeName(PlantingMode m) { return m == PlantingMode::pot ? QStringLiteral("pot") : QStringLiteral("ground"); }

std::optional<PlantingMode> plantingModeFromName(const QString& name)
{
    if (name == QLatin1String("pot"))
        return PlantingMode::pot;
    if (name == QLatin1String("ground"))
        return PlantingMode::ground;
    return std::nullopt;
}

Json SoilMixRatio::toJson() const { return Json{{"organic", organic}, {"perlite", perlite}, {"soil", soil}}; }

SoilMixRatio SoilMixRatio::fromJson(const Json& j)
{
    // Each missing part is filled on its own and nothing is rescaled. An empty object gives 0.4,
    // 0.3 and 0.3, while one with only organic 0.6 gives 0.6, 0.3 and 0.3, a sum of 1.2.
    return {realOr(j, "organic", 0.4), realOr(j, "perlite", 0.3), realOr(j, "soil", 0.3)};
}

Json PotMetadata::toJson() const
{
    return Json{{"material", material.toStdString()}, {"diameter_cm", diameterCm}, {"depth_cm", depthCm}, {"has_drainage", hasDrainage}};
}

PotMetadata PotMetadata::fromJson(const Json& j)
{
    // Filled by position, so the order must follow the fields of PotMetadata.
    return {optText(j, "material").value_or(QStringLiteral("terracotta")), realOr(j, "diameter_cm", 30), realOr(j, "depth_cm", 25),
            optBool(j, "has_drainage").value_or(true)};
}

Json CustomProfileOverrides::toJson() const
{
    return setCareFieldsJson(*this);
}

CustomProfileOverrides CustomProfileOverrides::fromJson(const Json& j)
{
    CustomProfileOverrides o;
    // Anything but an object counts as no overrides at all, so a malformed value here does not
    // stop the tree from loading.
    if (!j.is_object())
        return o;
    o.sunlightHoursMin = optReal(j, "sunlight_hours_min");
    o.sunlightHoursMax = optReal(j, "sunlight_hours_max");
    o.lightIntensityStars = optReal(j, "light_intensity_stars");
    o.wateringStars = optReal(j, "watering_stars");
    o.careTips = optText(j, "care_tips");
    o.stageThresholds = optRealList(j, "stage_thresholds");
    return o;
}

// The column holds either free text or a JSON object. Whatever cannot be read as such an object
// comes back whole in legacy, so the user's words are not lost: "on M9, from a friend" gives an
// info with only legacy set.
std::optional<GraftingInfo> GraftingInfo::decodeFromColumn(const std::optional<QString>& column)
{
    if (!column || column->isEmpty())
        return std::nullopt;
    GraftingInfo legacyOnly;
    legacyOnly.legacy = *column;
    const QString text = *column;
    qsizetype i = 0;
    while (i < text.size() && text.at(i).isSpace())
        ++i;
    // Text that does not begin with a brace, after any spaces, goes straight to legacy without
    // being parsed.
    if (i == text.size() || text.at(i) != QLatin1Char('{'))
        return legacyOnly;
    const std::optional<Json> parsed = tryParseJson(text.toUtf8());
    if (!parsed || !parsed->is_object())
        return legacyOnly;
    try {
        GraftingInfo g;
        // An absent or unfamiliar kind matches none of the branches and leaves the default kind,
        // while the other fields are still read.
        const std::optional<QString> kind = optText(*parsed, "kind");
        if (kind == QLatin1String("seedling"))
            g.kind = GraftingKind::seedling;
        else if (kind == QLatin1String("grafted"))
            g.kind = GraftingKind::grafted;
        else if (kind == QLatin1String("cutting"))
            g.kind = GraftingKind::cutting;
        // Turns text of nothing but spaces into none, but returns other text untrimmed.
        auto nonBlank = [](std::optional<QString> s) -> std::optional<QString> {
            if (!s || s->trimmed().isEmpty())
                return std::nullopt;
            return s;
        };
        g.rootstock = nonBlank(optText(*parsed, "rootstock"));
        g.scion = nonBlank(optText(*parsed, "scion"));
        g.legacy = optText(*parsed, "legacy");
        return g;
    } catch (const JsonTypeError&) {
        // A field of the wrong type drops the half-read g and keeps the original text instead.
        return legacyOnly;
    }
}

bool GraftingInfo::isEmpty() const
{
    auto blank = [](const std::optional<QString>& s) { return !s || s->isEmpty(); };
    return kind == GraftingKind::unknown && blank(rootstock) && blank(scion) && blank(legacy);
}

// Free text becomes structured on its first pass through here: a decoded "old note" is written as
// {"kind":"unknown","legacy":"old note"}, and decoding that gives the same legacy text again. An
// empty info gives no column value.
std::optional<QString> GraftingInfo::encodeToColumn() const
{
    if (isEmpty())
        return std::nullopt;
    // Indexed by the GraftingKind value, so the names must stay in the enum's order and match
    // those decodeFromColumn compares with.
    static const char* const names[] = {"seedling", "grafted", "cutting", "unknown"};
    Json j{{"kind", names[int(kind)]}};
    if (rootstock && !rootstock->isEmpty())
        j["rootstock"] = rootstock->toStdString();
    if (scion && !scion->isEmpty())
        j["scion"] = scion->toStdString();
    // The notes of an older free-text record stay with the structured one.
    if (legacy && !legacy->trimmed().isEmpty())
        j["legacy"] = legacy->toStdString();
    return toJsonText(j);
}

QString GraftingInfo::displayLabel() const
{
    switch (kind) {
    case GraftingKind::unknown:
        // Only an unknown kind shows the free text; for the other kinds it is kept in the column
        // but not displayed.
        return legacy && !legacy->isEmpty() ? *legacy : I(QStringLiteral("Not sure"));
    case GraftingKind::seedling:
        return I(QStringLiteral("Grown from seed"));
    case GraftingKind::cutting:
        return I(QStringLiteral("Cutting"));
    case GraftingKind::grafted: {
        // Rootstock comes first, then scion, and a missing one leaves no stray slash: "M9" and
        // "Fuji" give "Grafted · M9/Fuji", "Fuji" alone gives "Grafted · Fuji".
        QStringList parts;
        if (rootstock && !rootstock->isEmpty())
            parts << *rootstock;
        if (scion && !scion->isEmpty())
            parts << *scion;
        return parts.isEmpty() ? I(QStringLiteral("Grafted"))
                               : I(QStringLiteral("Grafted · {parts}"), {{QStringLiteral("parts"), parts.join(QLatin1Char('/'))}});
    }
    }
    return {};
}

Json TreeEntity::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["user_id"] = userId.toStdString();
    j["plant_date"] = timeJson(plantDate);
    j["node_count"] = nodeCount;
    j["branch_angle"] = branchAngle;
    j["canopy_radius_cm"] = canopyRadiusCm;
    j["trunk_diameter_mm"] = trunkDiameterMm;
    j["height_cm"] = heightCm;
    j["soil_mix_ratio"] = soilMixRatio ? soilMixRatio->toJson() : Json(nullptr);
    j["watering_interval_hours"] = wateringIntervalHours;
    j["light_requirement_lux"] = lightRequirementLux;
    j["pot_metadata"] = potMetadata ? potMetadata->toJson() : Json(nullptr);
    j["purchase_date"] = timeJson(purchaseDate);
    j["nursery_age_years"] = nurseryAgeYears ? Json(*nurseryAgeYears) : Json(nullptr);
    j["grafting_info"] = textJson(graftingInfo);
    j["planting_mode"] = plantingModeName(plantingMode).toStdString();
    // Written in the name form, because fromJson reads it with growthStageFromName and throws on a
    // text it does not know.
    j["growth_stage_override"] = growthStageOverride ? Json(growthStageName(*growthStageOverride).toStdString()) : Json(nullptr);
    j["species_id"] = textJson(speciesId);
    j["cultivar_id"] = textJson(cultivarId);
    j["cultivar_name"] = textJson(cultivarName);
    j["custom_profile_overrides"] = customProfileOverrides.toJson();
    j["description"] = textJson(description);
    j["location_name"] = textJson(locationName);
    j["location_lat"] = locationLat ? Json(*locationLat) : Json(nullptr);
    j["location_lon"] = locationLon ? Json(*locationLon) : Json(nullptr);
    j["created_at"] = timeJson(createdAt);
    j["updated_at"] = timeJson(updatedAt);
    return j;
}

TreeEntity TreeEntity::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("tree: not an object"));
    TreeEntity t;
    t.id = reqText(j, "id");
    t.userId = reqText(j, "user_id");
    t.plantDate = reqTime(j, "plant_date");
    t.nodeCount = optInt(j, "node_count").value_or(1);
    t.branchAngle = realOr(j, "branch_angle", 45);
    t.canopyRadiusCm = realOr(j, "canopy_radius_cm", 0);
    t.trunkDiameterMm = realOr(j, "trunk_diameter_mm", 5);
    t.heightCm = realOr(j, "height_cm", 10);
    // Tested first so that a tree without a mix keeps none; calling SoilMixRatio::fromJson
    // regardless would invent the 0.4, 0.3, 0.3 defaults. The pot below follows the same rule.
    if (isPresent(j, "soil_mix_ratio"))
        t.soilMixRatio = SoilMixRatio::fromJson(j["soil_mix_ratio"]);
    t.wateringIntervalHours = optInt(j, "watering_interval_hours").value_or(48);
    t.lightRequirementLux = optInt(j, "light_requirement_lux").value_or(30000);
    if (isPresent(j, "pot_metadata"))
        t.potMetadata = PotMetadata::fromJson(j["pot_metadata"]);
    t.purchaseDate = optTime(j, "purchase_date");
    t.nurseryAgeYears = optReal(j, "nursery_age_years");
    t.graftingInfo = optText(j, "grafting_info");
    // A missing mode keeps the struct's default, but an unknown one throws: guessing pot or ground
    // would be written back as fact at the next save. The stage override below is treated alike.
    if (const std::optional<QString> mode = optText(j, "planting_mode")) {
        const std::optional<PlantingMode> m = plantingModeFromName(*mode);
        if (!m)
            throw ShownError(ErrorKind::parse, ShownText{QString::fromUtf8(I18N_NOOP("Unknown planting mode \"{value}\"")), {ShownTextArg{QStringLiteral("value"), *mode}}});
        t.plantingMode = *m;
    }
    if (const std::optional<QString> stage = optText(j, "growth_stage_override")) {
        t.growthStageOverride = growthStageFromName(*stage);
        if (!t.growthStageOverride)
            throw ShownError(ErrorKind::parse, ShownText{QString::fromUtf8(I18N_NOOP("Unknown growth stage \"{value}\"")), {ShownTextArg{QStringLiteral("value"), *stage}}});
    }
    t.speciesId = optText(j, "species_id");
    t.cultivarId = optText(j, "cultivar_id");
    t.cultivarName = optText(j, "cultivar_name");
    if (isPresent(j, "custom_profile_overrides"))
        t.customProfileOverrides = CustomProfileOverrides::fromJson(j["custom_profile_overrides"]);
    t.description = optText(j, "description");
    t.locationName = optText(j, "location_name");
    t.locationLat = optReal(j, "location_lat");
    t.locationLon = optReal(j, "location_lon");
    t.createdAt = reqTime(j, "created_at");
    t.updatedAt = reqTime(j, "updated_at");
    return t;
}

// Counts from the purchase date if there is one, else from the planting date, and adds the nursery
// age in both cases.
double TreeEntity::effectiveAgeYears(const QDateTime& now) const
{
    const QDateTime start = purchaseDate ? *purchaseDate : plantDate;
    // Whole spans of 24 hours, the remainder dropped. 730 days make 730 / 365.25 = 1.9986 years,
    // still juvenile without a nursery age; day 731 makes 2.0014 and reaches firstFruit. A start
    // later than now gives a negative age.
    const qint64 days = start.msecsTo(now) / 86400000;
    return double(days) / 365.25 + nurseryAgeYears.value_or(0);
}

GrowthStage growthStageForAge(double age)
{
    // Each limit belongs to the later stage, so exactly 0.5 is juvenile and exactly 15 is decline.
    // The tests rely on running from the lowest limit up, and a negative age falls into nursery.
    if (age < 0.5)
        return GrowthStage::nursery;
    if (age < 2)
        return GrowthStage::juvenile;
    if (age < 4)
        return GrowthStage::firstFruit;
    if (age < 15)
        return GrowthStage::peak;
    return GrowthStage::decline;
}

GrowthStage TreeEntity::resolvedGrowthStage(const QDateTime& now) const
{
    // With an override the dates play no part, so the stage stays fixed however old the tree gets.
    return growthStageOverride ? *growthStageOverride : growthStageForAge(effectiveAgeYears(now));
}

} // namespace tallisk
