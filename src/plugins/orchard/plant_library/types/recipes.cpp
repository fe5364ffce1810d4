/*
 * Turns the four kinds of recipe into JSON and back. A backend row enters through
 * recipeFromSupabaseRow, which picks the kind's fromSupabaseRow; that reads the shared columns
 * with metaOfRow, then the kind's own, with the list helpers at the top unpacking nested arrays.
 * Two forms lead out: toJson gives a camel-case object with the shared part nested under "meta",
 * while recipeRowPayload gives one flat snake-case row under the column names fromSupabaseRow
 * reads. A new column on a kind therefore touches its reader, its toJson and its branch of the
 * payload.
 */
#include "plugins/orchard/plant_library/types/recipes.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"
#include "utils/uuid.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {

Json intsJson(const QList<qint64>& values)
{
    // Starts as an array because a default Json is null, and an empty list would then be written
    // as null instead of [].
    Json a = Json::array();
    for (qint64 v : values)
        a.push_back(v);
    return a;
}
Json intensityJson(const std::optional<PruneIntensity>& p) { return p ? Json(pruneIntensityDbValue(*p).toStdString()) : Json(nullptr); }

// A missing key, a null or a value that is not an array all give an empty list, so a row without
// the column still loads. The contains test has to come first, since [] on a const Json needs the
// key to exist.
QList<Json> objectList(const Json& row, const char* key)
{
    QList<Json> out;
    if (!row.contains(key) || !row[key].is_array())
        return out;
    for (const Json& e : row[key]) {
        // One wrong element fails the whole row instead of being skipped, so a recipe is never
        // loaded with parts silently dropped.
        if (!e.is_object())
            throw JsonTypeError(QStringLiteral("%1: expected a list of objects").arg(QString::fromLatin1(key)));
        out << e;
    }
    return out;
}

// As lenient as objectList about a missing list and as strict about its elements: [3, "4"] throws,
// while null gives an empty list.
QList<qint64> intList(const Json& row, const char* key)
{
    QList<qint64> out;
    if (!row.contains(key) || !row[key].is_array())
        return out;
    for (const Json& e : row[key]) {
        if (!e.is_number())
            throw JsonTypeError(QStringLiteral("%1: expected numbers").arg(QString::fromLatin1(key)));
        // Fractions are cut towards zero, so 6.0 and 6.9 both become 6.
        out << (e.is_number_integer() ? e.get<qint64>() : qint64(e.get<double>()));
    }
    return out;
}

// The snake-case key wins unless it is missing or null; a value that is not a number counts as
// none and does not throw. With {"dose_g": null, "doseG": 5} the result is 5.0, but with
// {"dose_g": "5", "doseG": 3} it is none, because the text is chosen first and the camel-case key
// is not tried again.
std::optional<double> looseReal(const Json& j, const char* snake, const char* camel)
{
    Json v = j.contains(snake) && !j[snake].is_null() ? j[snake] : (j.contains(camel) ? j[camel] : Json(nullptr));
    return v.is_number() ? std::optional(v.get<double>()) : std::nullopt;
}

// Shared columns pass through the normaliser, so they may arrive in either case, while each kind
// looks up its own top-level columns in snake case only.
RecipeMeta metaOfRow(const Json& row) { return RecipeMeta::fromJson(normaliseRecipeMetaRow(row)); }

} // namespace

Json SoilComponent::toJson() const
{
    return Json{{"name", name.toStdString()}, {"ratio", ratio}, {"notes", textJson(notes)}, {"isAcidifier", isAcidifier}};
}

SoilComponent SoilComponent::fromJson(const Json& j)
{
    SoilComponent c;
    c.name = reqText(j, "name");
    // Unlike the notes and the flag below, the ratio has no fallback: a component without one
    // makes the whole soil recipe fail to load, where a silent 0 would pass as a real share.
    const std::optional<double> ratio = optReal(j, "ratio");
    if (!ratio)
        throw JsonTypeError(QStringLiteral("ratio: expected number"));
    c.ratio = *ratio;
    c.notes = optText(j, "notes");
    c.isAcidifier = optBool(j, "isAcidifier").value_or(false);
    return c;
}

Json SoilRecipe::toJson() const
{
    Json comps = Json::array();
    for (const SoilComponent& c : components)
        comps.push_back(c.toJson());
    return Json{{"meta", meta.toJson()},      {"components", comps},
                {"phMin", realJson(phMin)}, {"phMax", realJson(phMax)},
                {"drainageLevel", intJson(drainageLevel)}, {"organicFriendly", organicFriendly}};
}

SoilRecipe SoilRecipe::fromSupabaseRow(const Json& row)
{
    SoilRecipe r;
    r.meta = metaOfRow(row);
    for (const Json& c : objectList(row, "components"))
        r.components << SoilComponent::fromJson(c);
    // The bounds are read independently, so a recipe may have just one of them.
    r.phMin = optReal(row, "ph_min");
    r.phMax = optReal(row, "ph_max");
    r.drainageLevel = optInt(row, "drainage_level");
    r.organicFriendly = optBool(row, "organic_friendly").value_or(false);
    return r;
}

Json FeedingPhase::toJson() const
{
    return Json{{"name", name.toStdString()}, {"npk", intsJson(npk)}, {"freqDays", intJson(freqDays)},
                {"doseG", realJson(doseG)}, {"ecMs", realJson(ecMs)}, {"notes", textJson(notes)}};
}

Json FeedingRecipe::toJson() const
{
    Json list = Json::array();
    for (const FeedingPhase& p : phases)
        list.push_back(p.toJson());
    return Json{{"meta", meta.toJson()}, {"phases", list}, {"foliarSpray", foliarSpray}, {"organicFriendly", organicFriendly},
                {"totalCycleDays", intJson(totalCycleDays)}};
}

FeedingRecipe FeedingRecipe::fromSupabaseRow(const Json& row)
{
    FeedingRecipe r;
    r.meta = metaOfRow(row);
    // Phases accept both spellings for the interval, dose and ec values, since
    // FeedingPhase::toJson writes freqDays, doseG and ecMs while recipeRowPayload writes
    // freq_days, dose_g and ec_ms.
    for (const Json& p : objectList(row, "phases")) {
        FeedingPhase phase;
        phase.name = optText(p, "name").value_or(QString());
        // The test keeps the default 0, 0, 0 when the row has no npk array; calling intList
        // regardless would replace it with an empty list. An array that is present is taken at its
        // own length, even when empty.
        if (p.contains("npk") && p["npk"].is_array())
            phase.npk = intList(p, "npk");
        const Json freq = p.contains("freq_days") && !p["freq_days"].is_null() ? p["freq_days"] : (p.contains("freqDays") ? p["freqDays"] : Json(nullptr));
        if (!freq.is_null()) {
            // Stricter than looseReal and intList: 7 is accepted, but 7.5, 7.0 or "7" throws, as
            // JSON keeps 7.0 as a floating-point number.
            if (!freq.is_number_integer())
                throw JsonTypeError(QStringLiteral("freq_days: expected an integer"));
            phase.freqDays = freq.get<qint64>();
        }
        phase.doseG = looseReal(p, "dose_g", "doseG");
        phase.ecMs = looseReal(p, "ec_ms", "ecMs");
        phase.notes = optText(p, "notes");
        r.phases << phase;
    }
    r.foliarSpray = optBool(row, "foliar_spray").value_or(false);
    r.organicFriendly = optBool(row, "organic_friendly").value_or(false);
    r.totalCycleDays = optInt(row, "total_cycle_days");
    return r;
}

Json PruningSeason::toJson() const
{
    return Json{{"name", name.toStdString()}, {"months", intsJson(months)}, {"intensity", intensityJson(intensity)}, {"goals", goals},
                {"techniques", techniques},   {"tools", tools},             {"notes", textJson(notes)}};
}

Json PruningRecipe::toJson() const
{
    Json list = Json::array();
    for (const PruningSeason& s : seasons)
        list.push_back(s.toJson());
    return Json{{"meta", meta.toJson()},
                {"seasons", list},
                {"targetStage", targetStage ? Json(growthStageName(*targetStage).toStdString()) : Json(nullptr)},
                {"maxIntensity", intensityJson(maxIntensity)}};
}

PruningRecipe PruningRecipe::fromSupabaseRow(const Json& row)
{
    PruningRecipe r;
    r.meta = metaOfRow(row);
    for (const Json& s : objectList(row, "seasons")) {
        PruningSeason season;
        season.name = optText(s, "name").value_or(QString());
        season.months = intList(s, "months");
        // value() needs an object to look in, which objectList has already made sure of for every
        // season. A missing key is handed on as null.
        season.intensity = pruneIntensityTryFromDbValue(s.value("intensity", Json(nullptr)));
        season.goals = looseTextList(s.value("goals", Json(nullptr)));
        season.techniques = looseTextList(s.value("techniques", Json(nullptr)));
        season.tools = looseTextList(s.value("tools", Json(nullptr)));
        season.notes = optText(s, "notes");
        r.seasons << season;
    }
    // This column holds the name form that recipeRowPayload writes, such as "firstFruit". A text
    // that growthStageFromName does not know, "first_fruit" included, leaves the recipe without a
    // target stage and raises no error.
    if (const std::optional<QString> stage = optText(row, "target_stage"))
        r.targetStage = growthStageFromName(*stage);
    r.maxIntensity = pruneIntensityTryFromDbValue(row.value("max_intensity", Json(nullptr)));
    return r;
}

Json RepotTrigger::toJson() const { return Json{{"type", type.toStdString()}, {"value", realJson(value)}, {"notes", textJson(notes)}}; }

// Filled by position, so the order here has to follow the field order of RepotTrigger: type,
// value, notes.
RepotTrigger RepotTrigger::fromJson(const Json& j) { return {reqText(j, "type"), optReal(j, "value"), optText(j, "notes")}; }

Json RepotStep::toJson() const { return Json{{"order", order}, {"action", action.toStdString()}, {"notes", textJson(notes)}}; }

Json RepotRecipe::toJson() const
{
    Json triggerList = Json::array();
    for (const RepotTrigger& t : triggers)
        triggerList.push_back(t.toJson());
    Json steps = Json::array();
    for (const RepotStep& s : procedureSteps)
        steps.push_back(s.toJson());
    return Json{{"meta", meta.toJson()},
                {"cycleMonths", intJson(cycleMonths)},
                {"fromPotDiameterCm", realJson(fromPotDiameterCm)},
                {"toPotDiameterCm", realJson(toPotDiameterCm)},
                {"defaultSoilRecipeId", textJson(defaultSoilRecipeId)},
                {"triggers", triggerList},
                {"procedureSteps", steps}};
}

RepotRecipe RepotRecipe::fromSupabaseRow(const Json& row)
{
    RepotRecipe r;
    r.meta = metaOfRow(row);
    r.cycleMonths = optInt(row, "cycle_months");
    r.fromPotDiameterCm = optReal(row, "from_pot_diameter_cm");
    r.toPotDiameterCm = optReal(row, "to_pot_diameter_cm");
    r.defaultSoilRecipeId = optText(row, "default_soil_recipe_id");
    for (const Json& t : objectList(row, "triggers"))
        r.triggers << RepotTrigger::fromJson(t);
    // Steps keep the sequence of the row's array; they are not sorted by their order value, which
    // falls back to 0 when absent.
    for (const Json& s : objectList(row, "procedure_steps"))
        r.procedureSteps << RepotStep{optInt(s, "order").value_or(0), optText(s, "action").value_or(QString()), optText(s, "notes")};
    return r;
}

// A plain cast of the variant's index, so the alternatives of AnyRecipe and the enumerators of
// RecipeKind must keep the same order: index 1 is FeedingRecipe and RecipeKind::feeding.
// Reordering one of them alone would still compile and give wrong kinds.
RecipeKind recipeKindOf(const AnyRecipe& r) { return RecipeKind(r.index()); }

const RecipeMeta& recipeMetaOf(const AnyRecipe& r)
{
    // The written return type matters: without it the lambda would return a copy, and the
    // reference handed to the caller would dangle. It also relies on every alternative having a
    // member called meta.
    return std::visit([](const auto& x) -> const RecipeMeta& { return x.meta; }, r);
}

RecipeMeta& recipeMetaOf(AnyRecipe& r)
{
    return std::visit([](auto& x) -> RecipeMeta& { return x.meta; }, r);
}

AnyRecipe recipeFromSupabaseRow(RecipeKind kind, const Json& row)
{
    switch (kind) {
    case RecipeKind::soil:
        return SoilRecipe::fromSupabaseRow(row);
    case RecipeKind::feeding:
        return FeedingRecipe::fromSupabaseRow(row);
    case RecipeKind::pruning:
        return PruningRecipe::fromSupabaseRow(row);
    case RecipeKind::repot:
        return RepotRecipe::fromSupabaseRow(row);
    }
    // The switch covers every enumerator, so this is reached only by a number cast to RecipeKind
    // that matches none of them.
    throw StateError(QStringLiteral("unknown recipe kind"));
}

// The verified flag, adoption count, ratings, completion rate and both timestamps are left out of
// the row, so editing them in a RecipeMeta has no effect on what is sent.
Json recipeRowPayload(const AnyRecipe& recipe, const QString& signedInUser)
{
    const RecipeMeta& m = recipeMetaOf(recipe);
    Json j;
    // A new id exists only in the returned row, as the recipe itself is not changed. Building the
    // payload twice for a recipe without an id gives two different ids, so a caller that needs the
    // id has to take it from the row.
    j["id"] = (m.id.isEmpty() ? newUuidV4() : m.id).toStdString();
    j["author_id"] = m.authorId.value_or(signedInUser).toStdString();
    j["is_anonymous"] = m.isAnonymous;
    j["title"] = m.title.toStdString();
    j["description"] = textJson(m.description);
    j["cover_emoji"] = m.coverEmoji.toStdString();
    j["applicable_species_ids"] = m.applicableSpeciesIds;
    j["applicable_cultivar_ids"] = m.applicableCultivarIds;
    j["region_codes"] = m.regionCodes;
    j["planting_mode"] = m.plantingMode ? Json(plantingModeName(*m.plantingMode).toStdString()) : Json(nullptr);
    j["version"] = m.version;
    j["parent_id"] = textJson(m.parentId);
    j["is_published"] = m.isPublished;
    // Exactly one branch matches, as the variant holds one kind; the row carries no column naming
    // that kind.
    if (const auto* s = std::get_if<SoilRecipe>(&recipe)) {
        Json comps = Json::array();
        for (const SoilComponent& c : s->components)
            comps.push_back(c.toJson());
        j["components"] = comps;
        j["ph_min"] = realJson(s->phMin);
        j["ph_max"] = realJson(s->phMax);
        j["drainage_level"] = intJson(s->drainageLevel);
        j["organic_friendly"] = s->organicFriendly;
    } else if (const auto* f = std::get_if<FeedingRecipe>(&recipe)) {
        Json phases = Json::array();
        // Written out by hand because FeedingPhase::toJson uses camel-case keys. The nested parts
        // of the other kinds go out through their own toJson, whose keys are the ones their
        // readers look up.
        for (const FeedingPhase& p : f->phases)
            phases.push_back(Json{{"name", p.name.toStdString()}, {"npk", intsJson(p.npk)}, {"freq_days", intJson(p.freqDays)},
                                  {"dose_g", realJson(p.doseG)}, {"ec_ms", realJson(p.ecMs)}, {"notes", textJson(p.notes)}});
        j["phases"] = phases;
        j["foliar_spray"] = f->foliarSpray;
        j["organic_friendly"] = f->organicFriendly;
        j["total_cycle_days"] = intJson(f->totalCycleDays);
    } else if (const auto* p = std::get_if<PruningRecipe>(&recipe)) {
        Json seasons = Json::array();
        for (const PruningSeason& s : p->seasons)
            seasons.push_back(s.toJson());
        j["seasons"] = seasons;
        // Has to stay the name form, since fromSupabaseRow reads this column with
        // growthStageFromName.
        j["target_stage"] = p->targetStage ? Json(growthStageName(*p->targetStage).toStdString()) : Json(nullptr);
        j["max_intensity"] = intensityJson(p->maxIntensity);
    } else if (const auto* r = std::get_if<RepotRecipe>(&recipe)) {
        j["cycle_months"] = intJson(r->cycleMonths);
        j["from_pot_diameter_cm"] = realJson(r->fromPotDiameterCm);
        j["to_pot_diameter_cm"] = realJson(r->toPotDiameterCm);
        j["default_soil_recipe_id"] = textJson(r->defaultSoilRecipeId);
        Json triggers = Json::array();
        for (const RepotTrigger& t : r->triggers)
            triggers.push_back(t.toJson());
        j["triggers"] = triggers;
        Json steps = Json::array();
        for (const RepotStep& s : r->procedureSteps)
            steps.push_back(s.toJson());
        j["procedure_steps"] = steps;
    }
    return j;
}

} // namespace tallisk
