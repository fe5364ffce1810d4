/*
 * Gives the recipe enums their stored names, labels and table names, and maps the common part of a
 * recipe and its ratings to and from JSON. A backend row passes through normaliseRecipeMetaRow
 * first, which adds camel-case keys and defaults; RecipeMeta::fromJson then reads only camel case
 * and is strict about types. Ratings skip that step: they are read straight from snake case and
 * written in camel case.
 */
#include "plugins/orchard/plant_library/types/recipe_meta.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"
#include "utils/shown_failure.h"
#include "utils/i18n/i18n.h"

using namespace tallisk::plant;

namespace tallisk {

namespace {

// This and the kind tables below are indexed by the number of a RecipeKind, and the lookup turns
// an index back into the enum. All of them must therefore keep the enum's order and grow together:
// index 2 is "pruning", "修剪" and "orchard_pruning_recipes".
const char* const kKindDb[] = {"soil", "feeding", "pruning", "repot"};
const char* const kKindLabel[] = {"配土", "肥水", "修剪", "换盆"};
const char* const kKindShown[] = {I18N_NOOP("Soil"), I18N_NOOP("Feeding"), I18N_NOOP("Pruning"), I18N_NOOP("Repotting")};
// U+FE0F after the scissors asks for the colour emoji form, since U+2702 alone may be drawn as a
// plain text symbol.
const char* const kKindEmoji[] = {"🪴", "💧", "\u2702\uFE0F", "🔄"};
const char* const kKindTable[] = {"orchard_soil_recipes", "orchard_feeding_recipes", "orchard_pruning_recipes", "orchard_repot_recipes"};
// The same rule holds for the three pruning tables, indexed by PruneIntensity.
const char* const kPruneDb[] = {"major", "heavy", "light"};
const char* const kPruneLabel[] = {"大剪", "重剪", "小修"};
const char* const kPruneShown[] = {I18N_NOOP("Major pruning"), I18N_NOOP("Heavy pruning"), I18N_NOOP("Light trim")};

// The snake-case key wins, but a null there counts as absent: {"is_verified": null, "isVerified":
// true} gives true. A stored false or 0 is not null and is kept. Each contains test guards the
// operator[] after it, and gives false on a non-object, so such a row yields null.
Json present(const Json& row, const char* snake, const char* camel)
{
    if (row.contains(snake) && !row[snake].is_null())
        return row[snake];
    if (row.contains(camel) && !row[camel].is_null())
        return row[camel];
    return nullptr;
}

// The result is an array of texts for any input: [7, "b"] becomes ["7", "b"] and null becomes [].
// The strict textList in RecipeMeta::fromJson can then read it.
Json textArray(const Json& v)
{
    Json out = Json::array();
    for (const QString& s : looseTextList(v))
        out.push_back(s.toStdString());
    return out;
}

} // namespace

QString recipeKindDbValue(RecipeKind k) { return QString::fromLatin1(kKindDb[int(k)]); }
QString recipeKindLabel(RecipeKind k) { return QString::fromUtf8(kKindLabel[int(k)]); }
QString recipeKindShownLabel(RecipeKind k) { return I(QString::fromUtf8(kKindShown[int(k)])); }
QString recipeKindEmoji(RecipeKind k) { return QString::fromUtf8(kKindEmoji[int(k)]); }
// Yields one of two general labels and never the author's own name or id.
QString recipeAuthorShown(bool anonymous) { return anonymous ? I(QStringLiteral("Anonymous expert")) : I(QStringLiteral("Community expert")); }
QString recipeKindTable(RecipeKind k) { return QString::fromLatin1(kKindTable[int(k)]); }

std::optional<RecipeKind> recipeKindTryFromDbValue(const std::optional<QString>& text)
{
    if (text)
        for (int i = 0; i < 4; ++i)
            if (*text == QLatin1String(kKindDb[i]))
                return RecipeKind(i);
    return std::nullopt;
}

QString pruneIntensityDbValue(PruneIntensity p) { return QString::fromLatin1(kPruneDb[int(p)]); }
QString pruneIntensityLabel(PruneIntensity p) { return QString::fromUtf8(kPruneLabel[int(p)]); }
QString pruneIntensityShownLabel(PruneIntensity p) { return I(QString::fromUtf8(kPruneShown[int(p)])); }

// Takes the raw JSON value, so null or a number gives none without an exception.
std::optional<PruneIntensity> pruneIntensityTryFromDbValue(const Json& value)
{
    if (value.is_string())
        for (int i = 0; i < 3; ++i)
            if (value.get<std::string>() == kPruneDb[i])
                return PruneIntensity(i);
    return std::nullopt;
}

Json RecipeMeta::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["authorId"] = textJson(authorId);
    j["isAnonymous"] = isAnonymous;
    j["title"] = title.toStdString();
    j["description"] = textJson(description);
    j["coverEmoji"] = coverEmoji.toStdString();
    j["applicableSpeciesIds"] = applicableSpeciesIds;
    j["applicableCultivarIds"] = applicableCultivarIds;
    j["regionCodes"] = regionCodes;
    // Written by name, which fromJson turns back into the mode; null stands for no mode.
    j["plantingMode"] = plantingMode ? Json(plantingModeName(*plantingMode).toStdString()) : Json(nullptr);
    j["version"] = version;
    j["parentId"] = textJson(parentId);
    j["isPublished"] = isPublished;
    j["isVerified"] = isVerified;
    j["adoptionCount"] = adoptionCount;
    j["ratingAvg"] = ratingAvg ? Json(*ratingAvg) : Json(nullptr);
    j["ratingCount"] = ratingCount;
    j["completionRateAvg"] = completionRateAvg ? Json(*completionRateAvg) : Json(nullptr);
    j["createdAt"] = timeJson(createdAt);
    j["updatedAt"] = timeJson(updatedAt);
    return j;
}

RecipeMeta RecipeMeta::fromJson(const Json& j)
{
    if (!j.is_object())
        throw JsonTypeError(QStringLiteral("recipe meta: not an object"));
    RecipeMeta m;
    m.id = reqText(j, "id");
    m.authorId = optText(j, "authorId");
    m.isAnonymous = optBool(j, "isAnonymous").value_or(false);
    m.title = reqText(j, "title");
    m.description = optText(j, "description");
    m.coverEmoji = optText(j, "coverEmoji").value_or(QStringLiteral("📄"));
    // Unlike the bundle's lists, an element that is not text throws here, so backend rows need
    // textArray to have run before.
    m.applicableSpeciesIds = textList(j, "applicableSpeciesIds");
    m.applicableCultivarIds = textList(j, "applicableCultivarIds");
    m.regionCodes = textList(j, "regionCodes");
    if (const std::optional<QString> mode = optText(j, "plantingMode")) {
        m.plantingMode = plantingModeFromName(*mode);
        // A name that is not known stops the read with an error meant for the screen, carrying the
        // name as the {value} argument. A missing or null mode is fine and stays none.
        if (!m.plantingMode)
            throw ShownError(ErrorKind::parse, ShownText{QString::fromUtf8(I18N_NOOP("Unknown planting mode \"{value}\"")), {ShownTextArg{QStringLiteral("value"), *mode}}});
    }
    m.version = optInt(j, "version").value_or(1);
    m.parentId = optText(j, "parentId");
    m.isPublished = optBool(j, "isPublished").value_or(false);
    m.isVerified = optBool(j, "isVerified").value_or(false);
    m.adoptionCount = optInt(j, "adoptionCount").value_or(0);
    m.ratingAvg = optReal(j, "ratingAvg");
    m.ratingCount = optInt(j, "ratingCount").value_or(0);
    m.completionRateAvg = optReal(j, "completionRateAvg");
    m.createdAt = reqTime(j, "createdAt");
    m.updatedAt = reqTime(j, "updatedAt");
    return m;
}

Json normaliseRecipeMetaRow(const Json& row)
{
    // Starts from a copy, so extra keys of the row survive, the snake-case ones included. A
    // non-object starts from {} and ends with a null id, which RecipeMeta::fromJson then refuses.
    Json out = row.is_object() ? row : Json::object();
    // For keys spelled alike in both forms. It reads from row and not from out, so the order of
    // the assignments below does not matter.
    auto same = [&](const char* key) { return row.contains(key) ? row[key] : Json(nullptr); };
    out["id"] = same("id");
    out["title"] = same("title");
    out["description"] = same("description");
    out["version"] = same("version").is_null() ? Json(1) : same("version");
    // Only null is replaced, and types are not checked: "yes" for is_published passes through and
    // throws later in optBool.
    auto orDefault = [](Json v, Json fallback) { return v.is_null() ? fallback : v; };
    out["isAnonymous"] = orDefault(present(row, "is_anonymous", "isAnonymous"), false);
    out["isPublished"] = orDefault(present(row, "is_published", "isPublished"), false);
    out["isVerified"] = orDefault(present(row, "is_verified", "isVerified"), false);
    out["coverEmoji"] = orDefault(present(row, "cover_emoji", "coverEmoji"), "📄");
    out["adoptionCount"] = orDefault(present(row, "adoption_count", "adoptionCount"), 0);
    out["ratingCount"] = orDefault(present(row, "rating_count", "ratingCount"), 0);
    // Lists need no orDefault, as textArray already turns null into [].
    out["applicableSpeciesIds"] = textArray(present(row, "applicable_species_ids", "applicableSpeciesIds"));
    out["applicableCultivarIds"] = textArray(present(row, "applicable_cultivar_ids", "applicableCultivarIds"));
    out["regionCodes"] = textArray(present(row, "region_codes", "regionCodes"));
    out["plantingMode"] = present(row, "planting_mode", "plantingMode");
    out["parentId"] = present(row, "parent_id", "parentId");
    out["authorId"] = present(row, "author_id", "authorId");
    out["ratingAvg"] = present(row, "rating_avg", "ratingAvg");
    out["completionRateAvg"] = present(row, "completion_rate_avg", "completionRateAvg");
    // No default for times: a row without them gets null, and reqTime throws when the result is
    // read.
    out["createdAt"] = present(row, "created_at", "createdAt");
    out["updatedAt"] = present(row, "updated_at", "updatedAt");
    return out;
}

// Camel-case keys, while fromSupabaseRow reads snake case, so this output cannot be fed back to
// it.
Json RecipeRating::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"userId", userId.toStdString()},
                {"recipeKind", recipeKindDbValue(recipeKind).toStdString()},
                {"recipeId", recipeId.toStdString()},
                {"treeId", textJson(treeId)},
                {"rating", rating},
                {"reviewText", textJson(reviewText)},
                {"usedDurationDays", usedDurationDays ? Json(*usedDurationDays) : Json(nullptr)},
                {"createdAt", timeJson(createdAt)},
                {"updatedAt", timeJson(updatedAt)}};
}

RecipeRating RecipeRating::fromSupabaseRow(const Json& row)
{
    RecipeRating r;
    r.id = reqText(row, "id");
    r.userId = reqText(row, "user_id");
    // The kind is tested for presence and type before it is read, and whatever is not a known kind
    // becomes soil.
    r.recipeKind = recipeKindTryFromDbValue(row.contains("recipe_kind") && row["recipe_kind"].is_string() ? std::optional(row["recipe_kind"].get<QString>())
                                                                                                       : std::nullopt)
                       .value_or(RecipeKind::soil);
    r.recipeId = reqText(row, "recipe_id");
    r.treeId = optText(row, "tree_id");
    const std::optional<qint64> rating = optInt(row, "rating");
    // optInt already throws for a wrong type; this gives a missing or null rating the same
    // message. A fraction is cut, so 4.9 is read as 4.
    if (!rating)
        throw JsonTypeError(QStringLiteral("rating: expected number"));
    r.rating = *rating;
    r.reviewText = optText(row, "review_text");
    // None when the row has no duration, which stays distinct from 0 days.
    r.usedDurationDays = optInt(row, "used_duration_days");
    r.createdAt = reqTime(row, "created_at");
    r.updatedAt = reqTime(row, "updated_at");
    return r;
}

} // namespace tallisk
