/*
 * Maps species and cultivar rows to entities and back, and puts lists of them in display order. In
 * both types toJson and fromJson use the same snake-case keys, so a key changed on one side must
 * change on the other or its value is lost on the way back. Reading goes field by field, with
 * identity, names and timestamps required and the rest falling back to none, an empty list or a
 * default. The sorts work in place and touch nothing but the order.
 */
#include "plugins/orchard/plant_library/types/species_entity.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"

#include <algorithm>

using namespace tallisk::plant;

namespace tallisk {

Json SpeciesEntity::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["canonical_name"] = canonicalName.toStdString();
    j["display_name_zh"] = displayNameZh.toStdString();
    j["display_name_en"] = textJson(displayNameEn);
    j["emoji"] = emoji.toStdString();
    j["image_path"] = textJson(imagePath);
    j["aliases"] = aliases;
    j["is_verified"] = isVerified;
    j["created_by"] = textJson(createdBy);
    j["created_at"] = timeJson(createdAt);
    j["updated_at"] = timeJson(updatedAt);
    return j;
}

SpeciesEntity SpeciesEntity::fromJson(const Json& j)
{
    // Checked first so that a wrong value is reported as such and not as a missing field.
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("species: not an object"));
    SpeciesEntity s;
    s.id = reqText(j, "id");
    s.canonicalName = reqText(j, "canonical_name");
    s.displayNameZh = reqText(j, "display_name_zh");
    s.displayNameEn = optText(j, "display_name_en");
    // The fallback is repeated here because assigning from optText replaces the struct's own
    // default.
    s.emoji = optText(j, "emoji").value_or(QStringLiteral("🌿"));
    s.imagePath = optText(j, "image_path");
    s.aliases = textList(j, "aliases");
    s.isVerified = optBool(j, "is_verified").value_or(false);
    s.createdBy = optText(j, "created_by");
    s.createdAt = reqTime(j, "created_at");
    s.updatedAt = reqTime(j, "updated_at");
    return s;
}

void sortSpeciesForDisplay(QList<SpeciesEntity>& species)
{
    std::stable_sort(species.begin(), species.end(), [](const SpeciesEntity& a, const SpeciesEntity& b) {
        // Returning a's own flag puts the verified one first, and only when the flags differ; with
        // equal flags the name decides. Code units, not pinyin or strokes, set the order: 李
        // (U+674E) comes before 桃 (U+6843). Equal names keep their incoming order, thanks to the
        // stable sort.
        if (a.isVerified != b.isVerified)
            return a.isVerified;
        return QString::compare(a.displayNameZh, b.displayNameZh, Qt::CaseSensitive) < 0;
    });
}

Json CultivarEntity::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["species_id"] = speciesId.toStdString();
    j["canonical_name"] = canonicalName.toStdString();
    j["display_name_zh"] = displayNameZh.toStdString();
    j["display_name_en"] = textJson(displayNameEn);
    j["aliases"] = aliases;
    // None is written as null and so stays distinct from a real 0 hours.
    j["chill_hours_min"] = chillHoursMin ? Json(*chillHoursMin) : Json(nullptr);
    j["chill_hours_max"] = chillHoursMax ? Json(*chillHoursMax) : Json(nullptr);
    j["origin_region"] = textJson(originRegion);
    // An empty list goes out as [], not null.
    Json months = Json::array();
    for (qint64 m : ripeningMonth)
        months.push_back(m);
    j["ripening_month"] = months;
    j["notes"] = textJson(notes);
    j["is_unspecified"] = isUnspecified;
    j["is_verified"] = isVerified;
    j["created_by"] = textJson(createdBy);
    j["created_at"] = timeJson(createdAt);
    j["updated_at"] = timeJson(updatedAt);
    j["image_path"] = textJson(imagePath);
    return j;
}

CultivarEntity CultivarEntity::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("cultivar: not an object"));
    CultivarEntity c;
    c.id = reqText(j, "id");
    c.speciesId = reqText(j, "species_id");
    c.canonicalName = reqText(j, "canonical_name");
    c.displayNameZh = reqText(j, "display_name_zh");
    c.displayNameEn = optText(j, "display_name_en");
    c.aliases = textList(j, "aliases");
    c.chillHoursMin = optInt(j, "chill_hours_min");
    c.chillHoursMax = optInt(j, "chill_hours_max");
    c.originRegion = optText(j, "origin_region");
    // Months are read as real numbers and cut to whole ones, so both 6 and 6.0 give 6. Without a
    // list the entity keeps its empty one.
    if (const std::optional<QList<double>> months = optRealList(j, "ripening_month"))
        for (double m : *months)
            c.ripeningMonth << qint64(m);
    c.notes = optText(j, "notes");
    c.isUnspecified = optBool(j, "is_unspecified").value_or(false);
    c.isVerified = optBool(j, "is_verified").value_or(false);
    c.createdBy = optText(j, "created_by");
    c.createdAt = reqTime(j, "created_at");
    c.updatedAt = reqTime(j, "updated_at");
    c.imagePath = optText(j, "image_path");
    return c;
}

void sortCultivarsForPicker(QList<CultivarEntity>& cultivars)
{
    std::stable_sort(cultivars.begin(), cultivars.end(), [](const CultivarEntity& a, const CultivarEntity& b) {
        // The flags are compared in order of weight, so an unspecified cultivar leads even when it
        // is unverified and others are verified. Moving the verified test up would let verified
        // ones overtake it.
        if (a.isUnspecified != b.isUnspecified)
            return a.isUnspecified;
        if (a.isVerified != b.isVerified)
            return a.isVerified;
        return QString::compare(a.displayNameZh, b.displayNameZh, Qt::CaseSensitive) < 0;
    });
}

} // namespace tallisk
