/*
 * Reads community treatments from backend rows and writes them as JSON, along with the stored
 * names and labels of their modes and approaches. fromSupabaseRow takes the plain columns first,
 * then unpacks the nested content object into agents, steps, frequency and cautions, and last
 * reads the version, rating and time columns. Structural errors in content throw and so drop the
 * whole treatment, while unknown modes and approaches fall back to defaults. toJson calls the
 * toJson of each nested part and puts the parts at the top level, without a content wrapper.
 */
#include "plugins/orchard/pest_control/types/pest_treatment.h"

#include "plugins/orchard/pest_control/types/pest_records.h"
#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {

// Ties a mode to its stored name and its untranslated label.
struct ModeInfo {
    TreatmentMode mode;
    const char* db;
    const char* label;
};
// Indexed by the enum value in the functions below, so the rows must keep the order of
// TreatmentMode.
const ModeInfo kModes[] = {{TreatmentMode::prevention, "prevention", I18N_NOOP("Prevention")},
                           {TreatmentMode::curative, "curative", I18N_NOOP("Control")},
                           {TreatmentMode::both, "both", I18N_NOOP("Prevention + control")}};

// Like ModeInfo, with an emoji added for display.
struct ApproachInfo {
    TreatmentApproach approach;
    const char* db;
    const char* label;
    const char* emoji;
};
// The order must follow TreatmentApproach for the same reason: a row out of place would give one
// approach the name and emoji of another.
const ApproachInfo kApproaches[] = {{TreatmentApproach::chemical, "chemical", I18N_NOOP("Chemical"), "🧪"},
                                    {TreatmentApproach::biological, "biological", I18N_NOOP("Biological"), "🐞"},
                                    {TreatmentApproach::physical, "physical", I18N_NOOP("Physical"), "🪤"},
                                    {TreatmentApproach::cultural, "cultural", I18N_NOOP("Cultural"), "🌱"},
                                    {TreatmentApproach::integrated, "integrated", I18N_NOOP("Integrated (IPM)"), "🛡️"}};

// A value that is not a string counts as missing. A number in treatment_mode thus leads to the
// default mode and does not fail the row.
std::optional<QString> textOf(const Json& row, const char* key)
{
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? std::optional(it->get<QString>()) : std::nullopt;
}

// A list in content must be a list (or missing) and hold objects.
const Json* contentList(const Json& content, const char* key)
{
    auto it = content.find(key);
    // An explicit null is treated like a missing key; the null pointer lets callers skip the list
    // in a single if.
    if (it == content.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw JsonTypeError(QStringLiteral("content.%1: expected list").arg(QString::fromLatin1(key)));
    // Points into the caller's content and owns nothing, so content must outlive the use of the
    // list and not be changed meanwhile.
    return &*it;
}

// Hands back the same element once it is known to be an object; key serves only the message, as in
// "content.steps: expected list of objects".
const Json& objectElement(const Json& e, const char* key)
{
    if (!e.is_object())
        throw JsonTypeError(QStringLiteral("content.%1: expected list of objects").arg(QString::fromLatin1(key)));
    return e;
}


} // namespace

QString treatmentModeDbValue(TreatmentMode m) { return QString::fromLatin1(kModes[int(m)].db); }
QString treatmentModeLabel(TreatmentMode m) { return I(QString::fromUtf8(kModes[int(m)].label)); }
// Matches the exact stored name and leaves the choice of a default to the caller.
std::optional<TreatmentMode> treatmentModeTryFromDbValue(const std::optional<QString>& text)
{
    if (text)
        for (const ModeInfo& m : kModes)
            if (*text == QLatin1String(m.db))
                return m.mode;
    return std::nullopt;
}

QString treatmentApproachDbValue(TreatmentApproach a) { return QString::fromLatin1(kApproaches[int(a)].db); }
QString treatmentApproachLabel(TreatmentApproach a) { return I(QString::fromUtf8(kApproaches[int(a)].label)); }
QString treatmentApproachEmoji(TreatmentApproach a) { return QString::fromUtf8(kApproaches[int(a)].emoji); }
// Works as the mode lookup does: absent text and unknown names both give nothing.
std::optional<TreatmentApproach> treatmentApproachTryFromDbValue(const std::optional<QString>& text)
{
    if (text)
        for (const ApproachInfo& a : kApproaches)
            if (*text == QLatin1String(a.db))
                return a.approach;
    return std::nullopt;
}

// safetyIntervalDays is null when not given, so a reader can tell an unstated interval from one of
// 0 days.
Json TreatmentAgent::toJson() const
{
    return Json{{"name", name.toStdString()}, {"type", type.toStdString()}, {"dose", textJson(dose)},
                {"safetyIntervalDays", pest_json::optIntJson(safetyIntervalDays)}, {"notes", textJson(notes)}};
}

Json TreatmentStep::toJson() const { return Json{{"order", order}, {"action", action.toStdString()}, {"notes", textJson(notes)}}; }

Json TreatmentFrequency::toJson() const { return Json{{"initial", textJson(initial)}, {"followUp", textJson(followUp)}}; }

// Needs an id, a title and both timestamps; without them it throws. The rest may be absent.
PestTreatmentEntity PestTreatmentEntity::fromSupabaseRow(const Json& row)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("pest treatment: not an object"));
    PestTreatmentEntity t;
    t.id = reqText(row, "id");
    t.authorId = optText(row, "author_id");
    t.isAnonymous = optBool(row, "is_anonymous").value_or(false);
    t.title = reqText(row, "title");
    t.description = optText(row, "description");
    t.coverEmoji = optText(row, "cover_emoji").value_or(QStringLiteral("🛡️"));
    t.targetPestIds = pest_json::looseList(row, "target_pest_ids");
    t.applicableSpeciesIds = pest_json::looseList(row, "applicable_species_ids");
    t.applicableCultivarIds = pest_json::looseList(row, "applicable_cultivar_ids");
    t.regionCodes = pest_json::looseList(row, "region_codes");
    // Only text reaches plantingModeFromName; for anything else plantingMode stays as constructed.
    if (const std::optional<QString> mode = textOf(row, "planting_mode"))
        t.plantingMode = plantingModeFromName(*mode);
    // Unknown or missing names settle on prevention here and on integrated for the approach, so a
    // row with a newer name still loads, and toJson then writes the default's name.
    t.treatmentMode = treatmentModeTryFromDbValue(textOf(row, "treatment_mode")).value_or(TreatmentMode::prevention);
    t.approach = treatmentApproachTryFromDbValue(textOf(row, "approach")).value_or(TreatmentApproach::integrated);
    t.organicFriendly = optBool(row, "organic_friendly").value_or(false);

    // Starts as an empty object, so with content missing or null the lookups below find nothing
    // and the lists stay empty. Any other non-object throws. This local copy also keeps the
    // pointers from contentList valid until the function returns.
    Json content = Json::object();
    if (auto it = row.find("content"); it != row.end() && !it->is_null()) {
        if (!it->is_object())
            throw JsonTypeError(QStringLiteral("content: expected object"));
        content = *it;
    }
    if (const Json* agents = contentList(content, "agents"))
        for (const Json& e : *agents) {
            // One element that is not an object rejects the treatment, not just that agent. Within
            // an object the fields are lenient: {} gives an agent with an empty name and type
            // "chemical".
            const Json& a = objectElement(e, "agents");
            TreatmentAgent agent;
            agent.name = optText(a, "name").value_or(QString());
            agent.type = optText(a, "type").value_or(QStringLiteral("chemical"));
            agent.dose = optText(a, "dose");
            agent.safetyIntervalDays = pest_json::optInt(a, "safety_interval_days");
            agent.notes = optText(a, "notes");
            t.agents << agent;
        }
    if (const Json* steps = contentList(content, "steps"))
        for (const Json& e : *steps) {
            // Steps keep the sequence of the list and are not sorted: orders 2, 1 stay 2, 1. A
            // step without a number gets 0.
            const Json& s = objectElement(e, "steps");
            TreatmentStep step;
            step.order = pest_json::intOr(s, "order", 0);
            step.action = optText(s, "action").value_or(QString());
            step.notes = optText(s, "notes");
            t.steps << step;
        }
    // More tolerant than the lists: a frequency of the wrong type is skipped without an error. An
    // empty object still sets frequency, with both parts absent, so toJson writes an object for it
    // and not null.
    if (auto it = content.find("frequency"); it != content.end() && it->is_object())
        t.frequency = TreatmentFrequency{optText(*it, "initial"), optText(*it, "follow_up")};
    // The value must be a list, but its entries are texts, so they go to looseTextList and not
    // through objectElement.
    if (const Json* cautions = contentList(content, "cautions"))
        t.cautions = looseTextList(*cautions);

    // A row without a version counts as the first one.
    t.version = pest_json::intOr(row, "version", 1);
    t.parentId = optText(row, "parent_id");
    t.isPublished = optBool(row, "is_published").value_or(false);
    t.isVerified = optBool(row, "is_verified").value_or(false);
    t.adoptionCount = pest_json::intOr(row, "adoption_count", 0);
    // The averages stay empty when the row has none, which keeps an unrated treatment apart from
    // one rated 0; the counts can simply start at 0.
    t.ratingAvg = optReal(row, "rating_avg");
    t.ratingCount = pest_json::intOr(row, "rating_count", 0);
    t.effectivenessAvg = optReal(row, "effectiveness_avg");
    t.createdAt = reqTime(row, "created_at");
    t.updatedAt = reqTime(row, "updated_at");
    return t;
}

// The keys are camel case and the content parts are lifted to the top level, so this output cannot
// be read back by fromSupabaseRow.
Json PestTreatmentEntity::toJson() const
{
    // Created as an array, so a treatment without agents writes [] and not null; the steps below
    // do likewise.
    Json agentsJson = Json::array();
    for (const TreatmentAgent& a : agents)
        agentsJson.push_back(a.toJson());
    Json stepsJson = Json::array();
    for (const TreatmentStep& s : steps)
        stepsJson.push_back(s.toJson());
    return Json{{"id", id.toStdString()},
                {"authorId", textJson(authorId)},
                {"isAnonymous", isAnonymous},
                {"title", title.toStdString()},
                {"description", textJson(description)},
                {"coverEmoji", coverEmoji.toStdString()},
                {"targetPestIds", pest_json::textArray(targetPestIds)},
                {"applicableSpeciesIds", pest_json::textArray(applicableSpeciesIds)},
                {"applicableCultivarIds", pest_json::textArray(applicableCultivarIds)},
                {"regionCodes", pest_json::textArray(regionCodes)},
                {"plantingMode", plantingMode ? Json(plantingModeName(*plantingMode).toStdString()) : Json(nullptr)},
                {"treatmentMode", treatmentModeDbValue(treatmentMode).toStdString()},
                {"approach", treatmentApproachDbValue(approach).toStdString()},
                {"organicFriendly", organicFriendly},
                {"agents", agentsJson},
                {"steps", stepsJson},
                {"frequency", frequency ? frequency->toJson() : Json(nullptr)},
                {"cautions", pest_json::textArray(cautions)},
                {"version", version},
                {"parentId", textJson(parentId)},
                {"isPublished", isPublished},
                {"isVerified", isVerified},
                {"adoptionCount", adoptionCount},
                {"ratingAvg", realJson(ratingAvg)},
                {"ratingCount", ratingCount},
                {"effectivenessAvg", realJson(effectivenessAvg)},
                {"createdAt", timeJson(createdAt)},
                {"updatedAt", timeJson(updatedAt)}};
}

} // namespace tallisk
