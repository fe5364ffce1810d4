/*
 * Converts care profiles, stage transitions and plant groups between their structs and JSON rows.
 * Each toJson writes the keys its fromJson reads, with null for an unset optional. The fromJson
 * methods first refuse a non-object, then take one field after another through the plant_json
 * readers, so the first bad field ends the read with an exception. How they treat unexpected
 * values differs by record, from throwing to falling back on a default.
 */
#include "plugins/orchard/plant_library/types/profile_records.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {


} // namespace

// keyField names the key that holds targetId, which lets one struct serve species and cultivar
// rows. fromJson has to be given the same name, or its reqText finds no target and throws.
Json UserProfileSubmission::toJson(const char* keyField) const
{
    Json j;
    j["id"] = id.toStdString();
    j["user_id"] = userId.toStdString();
    j[keyField] = targetId.toStdString();
    j["sunlight_hours_min"] = realJson(sunlightHoursMin);
    j["sunlight_hours_max"] = realJson(sunlightHoursMax);
    j["light_intensity_stars"] = realJson(lightIntensityStars);
    j["watering_stars"] = realJson(wateringStars);
    j["care_tips"] = textJson(careTips);
    // A set but empty list is written as [] and only none as null; fromJson keeps the two apart.
    j["stage_thresholds"] = stageThresholds ? realListJson(*stageThresholds) : Json(nullptr);
    j["is_shared"] = isShared;
    j["shared_at"] = timeJson(sharedAt);
    j["weight"] = weight;
    j["created_at"] = timeJson(createdAt);
    j["updated_at"] = timeJson(updatedAt);
    return j;
}

UserProfileSubmission UserProfileSubmission::fromJson(const Json& j, const char* keyField)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("submission: not an object"));
    UserProfileSubmission s;
    s.id = reqText(j, "id");
    s.userId = reqText(j, "user_id");
    s.targetId = reqText(j, keyField);
    s.sunlightHoursMin = optReal(j, "sunlight_hours_min");
    s.sunlightHoursMax = optReal(j, "sunlight_hours_max");
    s.lightIntensityStars = optReal(j, "light_intensity_stars");
    s.wateringStars = optReal(j, "watering_stars");
    s.careTips = optText(j, "care_tips");
    s.stageThresholds = optRealList(j, "stage_thresholds");
    // A missing or null flag counts as not shared and a missing weight as 1.0, matching the
    // struct's defaults. A value of the wrong type still throws.
    s.isShared = optBool(j, "is_shared").value_or(false);
    s.sharedAt = optTime(j, "shared_at");
    s.weight = optReal(j, "weight").value_or(1.0);
    s.createdAt = reqTime(j, "created_at");
    s.updatedAt = reqTime(j, "updated_at");
    return s;
}

// Leaves unset fields out where UserProfileSubmission::toJson writes nulls: a draft with only
// wateringStars = 3 gives {"watering_stars": 3.0}, and a draft with nothing set gives {}.
Json SubmissionDraft::toMap() const
{
    return setCareFieldsJson(*this);
}

Json ProfileAggregate::toJson(const char* keyField) const
{
    // Indexed by the enum's number, so the order must follow AggregateSource: mixed is 2 and picks
    // "mixed".
    static const char* const sources[] = {"ai", "community", "mixed"};
    Json j;
    j[keyField] = targetId.toStdString();
    j["sunlight_hours_min"] = realJson(sunlightHoursMin);
    j["sunlight_hours_max"] = realJson(sunlightHoursMax);
    j["light_intensity_stars"] = realJson(lightIntensityStars);
    j["watering_stars"] = realJson(wateringStars);
    j["care_tips"] = textJson(careTips);
    j["stage_thresholds"] = stageThresholds ? realListJson(*stageThresholds) : Json(nullptr);
    j["sample_count"] = sampleCount;
    j["source"] = sources[int(source)];
    j["ai_generated_at"] = timeJson(aiGeneratedAt);
    j["ai_model"] = textJson(aiModel);
    j["updated_at"] = timeJson(updatedAt);
    return j;
}

ProfileAggregate ProfileAggregate::fromJson(const Json& j, const char* keyField)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("aggregate: not an object"));
    ProfileAggregate a;
    a.targetId = reqText(j, keyField);
    a.sunlightHoursMin = optReal(j, "sunlight_hours_min");
    a.sunlightHoursMax = optReal(j, "sunlight_hours_max");
    a.lightIntensityStars = optReal(j, "light_intensity_stars");
    a.wateringStars = optReal(j, "watering_stars");
    a.careTips = optText(j, "care_tips");
    // More lenient than a submission's thresholds: a value that is not an array counts as none,
    // and elements that are not numbers are dropped, so [10, "x", 30] gives {10, 30}. The contains
    // test must come first, since operator[] on a const Json is undefined for a missing key.
    if (j.contains("stage_thresholds") && j["stage_thresholds"].is_array()) {
        QList<double> values;
        for (const Json& e : j["stage_thresholds"])
            if (e.is_number())
                values << e.get<double>();
        // Keeps a set list from ever being empty here: [] and ["x"] both leave none.
        if (!values.isEmpty())
            a.stageThresholds = values;
    }
    a.sampleCount = optInt(j, "sample_count").value_or(0);
    // Missing or null leaves the default ai. A text outside the three names throws FormatError,
    // and a value that is not text throws inside optText.
    if (const std::optional<QString> source = optText(j, "source")) {
        if (*source == QLatin1String("ai"))
            a.source = AggregateSource::ai;
        else if (*source == QLatin1String("community"))
            a.source = AggregateSource::community;
        else if (*source == QLatin1String("mixed"))
            a.source = AggregateSource::mixed;
        else
            throw FormatError(QStringLiteral("`%1` is not one of the supported values: ai, community, mixed").arg(*source));
    }
    a.aiGeneratedAt = optTime(j, "ai_generated_at");
    a.aiModel = optText(j, "ai_model");
    a.updatedAt = reqTime(j, "updated_at");
    return a;
}

Json TreeStageTransition::toJson() const
{
    // Follows the order of StageTransitionSource; autoAdvance is written as "auto".
    static const char* const sources[] = {"auto", "manual", "import"};
    return Json{{"id", id.toStdString()},
                {"tree_id", treeId.toStdString()},
                {"stage", growthStageDbValue(stage).toStdString()},
                {"transitioned_at", timeJson(transitionedAt)},
                {"source", sources[int(source)]},
                {"created_at", timeJson(createdAt)}};
}

TreeStageTransition TreeStageTransition::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("stage transition: not an object"));
    TreeStageTransition t;
    t.id = reqText(j, "id");
    t.treeId = reqText(j, "tree_id");
    std::optional<QString> stage;
    // A stage that is not text is looked up by its JSON form, so 3 is tried as "3". Missing, null
    // and unknown stages all end as nursery instead of throwing.
    if (isPresent(j, "stage"))
        stage = j["stage"].is_string() ? j["stage"].get<QString>() : QString::fromStdString(j["stage"].dump());
    t.stage = growthStageTryFromDbValue(stage).value_or(GrowthStage::nursery);
    t.transitionedAt = reqTime(j, "transitioned_at");
    if (isPresent(j, "source")) {
        // Whatever is not "manual" or "import" becomes autoAdvance, a non-text value included,
        // while an unknown source in an aggregate throws.
        const QString source = j["source"].is_string() ? j["source"].get<QString>() : QString();
        t.source = source == QLatin1String("manual") ? StageTransitionSource::manual
                   : source == QLatin1String("import") ? StageTransitionSource::import
                                                       : StageTransitionSource::autoAdvance;
    }
    t.createdAt = reqTime(j, "created_at");
    return t;
}

Json PlantGroupEntity::toJson() const
{
    return Json{{"id", id.toStdString()},          {"user_id", userId.toStdString()},
                {"name", name.toStdString()},      {"sort_order", sortOrder},
                {"created_at", timeJson(createdAt)}, {"updated_at", timeJson(updatedAt)}};
}

PlantGroupEntity PlantGroupEntity::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("plant group: not an object"));
    // The values fill the members by position, so they must stay in the struct's order: id, userId
    // and name are all QString, and swapping two would still compile. A braced list is evaluated
    // left to right, so the first bad field is the one reported.
    return {reqText(j, "id"), reqText(j, "user_id"), reqText(j, "name"), optInt(j, "sort_order").value_or(0), reqTime(j, "created_at"),
            reqTime(j, "updated_at")};
}

} // namespace tallisk
