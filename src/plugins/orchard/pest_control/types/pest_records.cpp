/*
 * Converts pest dictionary entries, species susceptibility records and pest alerts from backend
 * rows to structs and from structs to JSON, and supplies the names, labels and colours that go
 * with them. Each fromSupabaseRow first checks that the row is an object, then reads field by
 * field: a bad required field throws and no entity is returned, while chosen optional fields fall
 * back to defaults. The pest_json helpers carry the shared number and list rules. Kind lookups in
 * both directions go through the one table kKinds.
 */
#include "plugins/orchard/pest_control/types/pest_records.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"
#include "utils/i18n/i18n.h"

#include <cmath>

using namespace tallisk::plant;

namespace tallisk {

namespace {

// Ties a kind to its stored name, its untranslated label and its emoji.
struct KindInfo {
    PestKind kind;
    const char* db;
    const char* label;
    const char* emoji;
};
// Rows must stand in the order of the PestKind enumerators, since infoOf uses the enum value as
// the index: deficiency is 2 and so picks the third row. A new kind needs its row at the matching
// place.
const KindInfo kKinds[] = {{PestKind::insect, "insect", I18N_NOOP("Insect pests"), "🪲"},
                           {PestKind::disease, "disease", I18N_NOOP("Diseases"), "🍄"},
                           {PestKind::deficiency, "deficiency", I18N_NOOP("Nutrient deficiencies"), "🧲"},
                           {PestKind::physiological, "physiological", I18N_NOOP("Physiological disorders"), "☀️"}};

const KindInfo& infoOf(PestKind k) { return kKinds[int(k)]; }

// Run before any field is read, so a row of the wrong shape fails with the record's name in the
// message and not with a complaint about its first field.
void requireObject(const Json& row, const char* what)
{
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("%1: not an object").arg(QString::fromLatin1(what)));
}

// A missing, null or non-list value gives no months, but a non-number inside a list throws and so
// rejects the whole pest. Fractions are cut towards zero: [5, 6.9] reads as 5 and 6.
QList<int> monthsOf(const Json& row)
{
    QList<int> out;
    auto it = row.find("season_months");
    if (it == row.end() || !it->is_array())
        return out;
    for (const Json& e : *it) {
        if (!e.is_number())
            throw JsonTypeError(QStringLiteral("season_months: expected list of numbers"));
        out << int(std::trunc(e.get<double>()));
    }
    return out;
}


} // namespace

QString pestKindDbValue(PestKind k) { return QString::fromLatin1(infoOf(k).db); }
// The table keeps the source text and the translation is looked up here, on each call.
QString pestKindLabel(PestKind k) { return I(QString::fromUtf8(infoOf(k).label)); }
QString pestKindEmoji(PestKind k) { return QString::fromUtf8(infoOf(k).emoji); }

std::optional<PestKind> pestKindTryFromDbValue(const std::optional<QString>& text)
{
    if (!text)
        return std::nullopt;
    // Searches the same table that pestKindDbValue writes from, so a name written by one is read
    // back by the other.
    for (const KindInfo& k : kKinds)
        if (*text == QLatin1String(k.db))
            return k.kind;
    return std::nullopt;
}

// Levels outside 1 to 5 still get a colour: 0 falls in with 1 and 2 as green, and 6 with 4 and 5
// as red.
QString pestLevelColor(int level)
{
    if (level <= 2)
        return QStringLiteral("#22C55E");
    if (level == 3)
        return QStringLiteral("#F59E0B");
    return QStringLiteral("#EF4444");
}

namespace pest_json {

// A missing key gives an empty list, so callers need no test of their own.
QStringList looseList(const Json& row, const char* key)
{
    auto it = row.find(key);
    return it == row.end() ? QStringList() : looseTextList(*it);
}

std::optional<int> optInt(const Json& row, const char* key)
{
    // The plant:: qualifier matters: inside pest_json a bare optInt finds this very function first
    // and would call itself without end.
    const std::optional<qint64> v = plant::optInt(row, key);
    return v ? std::optional<int>(int(*v)) : std::nullopt;
}

// Falls back only when there is no number; a stored 0 is kept, so severity 0 does not turn into
// the default 3.
int intOr(const Json& row, const char* key, int fallback) { return optInt(row, key).value_or(fallback); }

// Writes null for no value, which keeps the key in the output and tells "not given" apart from 0.
Json optIntJson(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

Json textArray(const QStringList& list)
{
    // Started as an array so that an empty list comes out as [] and not as null.
    Json a = Json::array();
    for (const QString& s : list)
        a.push_back(s.toStdString());
    return a;
}

} // namespace pest_json

// Ids, names and the two timestamps are required and end the read by throwing. The other fields
// may be absent and then stay empty or take the default given on their line.
PestEntity PestEntity::fromSupabaseRow(const Json& row)
{
    requireObject(row, "pest");
    PestEntity p;
    p.id = reqText(row, "id");
    p.canonicalName = reqText(row, "canonical_name");
    p.displayNameZh = reqText(row, "display_name_zh");
    p.displayNameEn = optText(row, "display_name_en");
    // Text is taken only from a string. A missing kind, a number or an unknown name such as
    // "Insect" ends up as insect, so an unfamiliar kind does not cost the whole entry.
    const Json kind = row.value("kind", Json(nullptr));
    p.kind = pestKindTryFromDbValue(kind.is_string() ? std::optional(kind.get<QString>()) : std::nullopt).value_or(PestKind::insect);
    p.category = optText(row, "category");
    p.emoji = optText(row, "emoji").value_or(QStringLiteral("🐛"));
    p.aliases = pest_json::looseList(row, "aliases");
    p.symptoms = optText(row, "symptoms");
    p.affectedParts = pest_json::looseList(row, "affected_parts");
    p.seasonMonths = monthsOf(row);
    p.severityDefault = pest_json::optInt(row, "severity_default");
    p.referencePhotoUrls = pest_json::looseList(row, "reference_photo_urls");
    p.isVerified = optBool(row, "is_verified").value_or(false);
    p.createdBy = optText(row, "created_by");
    p.createdAt = reqTime(row, "created_at");
    p.updatedAt = reqTime(row, "updated_at");
    return p;
}

// Keys are camel case, so the result does not fit fromSupabaseRow, which looks for display_name_zh
// where this writes displayNameZh.
Json PestEntity::toJson() const
{
    Json months = Json::array();
    for (int m : seasonMonths)
        months.push_back(m);
    return Json{{"id", id.toStdString()},
                {"canonicalName", canonicalName.toStdString()},
                {"displayNameZh", displayNameZh.toStdString()},
                {"displayNameEn", textJson(displayNameEn)},
                {"kind", pestKindDbValue(kind).toStdString()},
                {"category", textJson(category)},
                {"emoji", emoji.toStdString()},
                {"aliases", pest_json::textArray(aliases)},
                {"symptoms", textJson(symptoms)},
                {"affectedParts", pest_json::textArray(affectedParts)},
                {"seasonMonths", months},
                {"severityDefault", pest_json::optIntJson(severityDefault)},
                {"referencePhotoUrls", pest_json::textArray(referencePhotoUrls)},
                {"isVerified", isVerified},
                {"createdBy", textJson(createdBy)},
                {"createdAt", timeJson(createdAt)},
                {"updatedAt", timeJson(updatedAt)}};
}

SpeciesPestEntity SpeciesPestEntity::fromSupabaseRow(const Json& row)
{
    requireObject(row, "species pest");
    SpeciesPestEntity s;
    s.id = reqText(row, "id");
    s.speciesId = reqText(row, "species_id");
    s.cultivarId = optText(row, "cultivar_id");
    s.pestId = reqText(row, "pest_id");
    const std::optional<int> sus = pest_json::optInt(row, "susceptibility");
    if (!sus)
        throw JsonTypeError(QStringLiteral("susceptibility: expected number"));
    s.susceptibility = *sus;
    s.notes = optText(row, "notes");
    s.contributorCount = pest_json::intOr(row, "contributor_count", 1);
    s.isVerified = optBool(row, "is_verified").value_or(false);
    return s;
}

Json SpeciesPestEntity::toJson() const
{
    return Json{{"id", id.toStdString()},          {"speciesId", speciesId.toStdString()}, {"cultivarId", textJson(cultivarId)},
                {"pestId", pestId.toStdString()},  {"susceptibility", susceptibility},      {"notes", textJson(notes)},
                {"contributorCount", contributorCount}, {"isVerified", isVerified}};
}

// Requires the user, tree, pest and trigger time. A missing severity becomes 3, the amber level of
// pestLevelColor, and dismissedAt stays optional.
PestAlertEntity PestAlertEntity::fromSupabaseRow(const Json& row)
{
    requireObject(row, "pest alert");
    PestAlertEntity a;
    a.id = reqText(row, "id");
    a.userId = reqText(row, "user_id");
    a.treeId = reqText(row, "tree_id");
    a.pestId = reqText(row, "pest_id");
    a.severity = pest_json::intOr(row, "severity", 3);
    a.reason = optText(row, "reason");
    a.recommendedTreatmentIds = pest_json::looseList(row, "recommended_treatment_ids");
    a.triggeredAt = reqTime(row, "triggered_at");
    a.dismissedAt = optTime(row, "dismissed_at");
    return a;
}

Json PestAlertEntity::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"userId", userId.toStdString()},
                {"treeId", treeId.toStdString()},
                {"pestId", pestId.toStdString()},
                {"severity", severity},
                {"reason", textJson(reason)},
                {"recommendedTreatmentIds", pest_json::textArray(recommendedTreatmentIds)},
                {"triggeredAt", timeJson(triggeredAt)},
                {"dismissedAt", timeJson(dismissedAt)}};
}

} // namespace tallisk
