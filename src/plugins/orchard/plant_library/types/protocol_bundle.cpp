/*
 * Maps care bundles, their adoptions by trees and a tree's single recipe choices between structs
 * and JSON. Bundles and adoptions use snake-case keys in both directions, so what toJson writes
 * has the keys fromSupabaseRow reads. A recipe choice is read from snake case but written in camel
 * case, so its output does not fit its own reader. Ids, titles and most times are required and
 * throw when absent, while flags, counts and versions fall back on defaults.
 */
#include "plugins/orchard/plant_library/types/protocol_bundle.h"

#include "plugins/orchard/plant_library/types/plant_json.h"
#include "utils/failures.h"

using namespace tallisk::plant;

namespace tallisk {

Json ProtocolBundleEntity::toJson() const
{
    Json j;
    j["id"] = id.toStdString();
    j["author_id"] = textJson(authorId);
    j["is_anonymous"] = isAnonymous;
    j["version"] = version;
    j["parent_id"] = textJson(parentId);
    j["title"] = title.toStdString();
    j["description"] = textJson(description);
    j["cover_emoji"] = coverEmoji.toStdString();
    j["applicable_species_ids"] = applicableSpeciesIds;
    j["applicable_cultivar_ids"] = applicableCultivarIds;
    j["region_codes"] = regionCodes;
    // Written by name, or as null when the bundle has no mode.
    j["planting_mode"] = plantingMode ? Json(plantingModeName(*plantingMode).toStdString()) : Json(nullptr);
    j["soil_recipe_id"] = textJson(soilRecipeId);
    j["feeding_recipe_id"] = textJson(feedingRecipeId);
    j["pruning_recipe_id"] = textJson(pruningRecipeId);
    j["repot_recipe_id"] = textJson(repotRecipeId);
    j["is_published"] = isPublished;
    j["is_verified"] = isVerified;
    j["published_at"] = timeJson(publishedAt);
    j["ai_source_model_id"] = textJson(aiSourceModelId);
    j["adoption_count"] = adoptionCount;
    j["favorite_count"] = favoriteCount;
    j["rating_count"] = ratingCount;
    j["rating_avg"] = ratingAvg ? Json(*ratingAvg) : Json(nullptr);
    j["created_at"] = timeJson(createdAt);
    j["updated_at"] = timeJson(updatedAt);
    return j;
}

ProtocolBundleEntity ProtocolBundleEntity::fromSupabaseRow(const Json& row)
{
    // Checked up front because row.value() below throws the JSON library's own error on a
    // non-object, not a JsonTypeError.
    if (!row.is_object())
        throw JsonTypeError(QStringLiteral("bundle: not an object"));
    ProtocolBundleEntity b;
    b.id = reqText(row, "id");
    b.authorId = optText(row, "author_id");
    b.isAnonymous = optBool(row, "is_anonymous").value_or(false);
    b.version = optInt(row, "version").value_or(1);
    b.parentId = optText(row, "parent_id");
    b.title = reqText(row, "title");
    b.description = optText(row, "description");
    b.coverEmoji = optText(row, "cover_emoji").value_or(QStringLiteral("📦"));
    // Lenient lists: a missing key, a null or a non-array gives an empty list, and numbers become
    // digits, so [12, "a"] gives "12" and "a".
    b.applicableSpeciesIds = looseTextList(row.value("applicable_species_ids", Json(nullptr)));
    b.applicableCultivarIds = looseTextList(row.value("applicable_cultivar_ids", Json(nullptr)));
    b.regionCodes = looseTextList(row.value("region_codes", Json(nullptr)));
    // A mode name that is not known leaves plantingMode as none and the bundle still loads, while
    // RecipeMeta::fromJson throws in that case.
    if (const std::optional<QString> mode = optText(row, "planting_mode"))
        b.plantingMode = plantingModeFromName(*mode);
    b.soilRecipeId = optText(row, "soil_recipe_id");
    b.feedingRecipeId = optText(row, "feeding_recipe_id");
    b.pruningRecipeId = optText(row, "pruning_recipe_id");
    b.repotRecipeId = optText(row, "repot_recipe_id");
    b.isPublished = optBool(row, "is_published").value_or(false);
    b.isVerified = optBool(row, "is_verified").value_or(false);
    b.publishedAt = optTime(row, "published_at");
    b.aiSourceModelId = optText(row, "ai_source_model_id");
    b.adoptionCount = optInt(row, "adoption_count").value_or(0);
    b.favoriteCount = optInt(row, "favorite_count").value_or(0);
    b.ratingCount = optInt(row, "rating_count").value_or(0);
    // No default here: none means there is no average, which differs from an average of 0.
    b.ratingAvg = optReal(row, "rating_avg");
    b.createdAt = reqTime(row, "created_at");
    b.updatedAt = reqTime(row, "updated_at");
    return b;
}

QStringList ProtocolBundleEntity::referencedRecipeIds() const
{
    QStringList out;
    // Goes over pointers to the members so the optionals are not copied: *id is the optional and
    // **id its text. With only soil "a" and repot "d" set the result is "a", "d". An id that
    // stands in two slots is listed twice.
    for (const std::optional<QString>* id : {&soilRecipeId, &feedingRecipeId, &pruningRecipeId, &repotRecipeId})
        if (*id)
            out << **id;
    return out;
}

// Gives the member itself, so a caller can set or clear the recipe of a kind through it. The
// reference is good only while the bundle lives.
std::optional<QString>& ProtocolBundleEntity::recipeIdOf(RecipeKind kind)
{
    switch (kind) {
    case RecipeKind::soil:
        return soilRecipeId;
    case RecipeKind::feeding:
        return feedingRecipeId;
    case RecipeKind::pruning:
        return pruningRecipeId;
    // Leaves the switch for the final return, so every path returns a slot. A kind added without
    // its own case would also end up at the repot slot.
    case RecipeKind::repot:
        break;
    }
    return repotRecipeId;
}

Json ProtocolBundleAdoption::toJson() const
{
    return Json{{"id", id.toStdString()},         {"user_id", userId.toStdString()},      {"tree_id", treeId.toStdString()},
                {"bundle_id", bundleId.toStdString()}, {"bundle_version", bundleVersion}, {"adopted_at", timeJson(adoptedAt)},
                {"detached_at", timeJson(detachedAt)}};
}

ProtocolBundleAdoption ProtocolBundleAdoption::fromSupabaseRow(const Json& row)
{
    // Needs no object check, since reqText on a non-object already throws a JsonTypeError naming
    // "id". The values fill the members by position; the first four are all QString, so a swapped
    // pair would compile unnoticed.
    return {reqText(row, "id"),       reqText(row, "user_id"),     reqText(row, "tree_id"),     reqText(row, "bundle_id"),
            optInt(row, "bundle_version").value_or(1), reqTime(row, "adopted_at"), optTime(row, "detached_at")};
}

Json TreeRecipeSelection::toJson() const
{
    return Json{{"id", id.toStdString()},
                {"userId", userId.toStdString()},
                {"treeId", treeId.toStdString()},
                {"recipeKind", recipeKindDbValue(recipeKind).toStdString()},
                {"recipeId", recipeId.toStdString()},
                {"notes", textJson(notes)},
                {"selectedAt", timeJson(selectedAt)},
                {"updatedAt", timeJson(updatedAt)}};
}

TreeRecipeSelection TreeRecipeSelection::fromSupabaseRow(const Json& row)
{
    // The required ids are read first, so a row that is not an object has already thrown before
    // row.value() is reached.
    TreeRecipeSelection s;
    s.id = reqText(row, "id");
    s.userId = reqText(row, "user_id");
    s.treeId = reqText(row, "tree_id");
    const Json kind = row.value("recipe_kind", Json(nullptr));
    // A kind that is missing, not text or unknown becomes soil; the row is not refused.
    s.recipeKind = recipeKindTryFromDbValue(kind.is_string() ? std::optional(kind.get<QString>()) : std::nullopt).value_or(RecipeKind::soil);
    s.recipeId = reqText(row, "recipe_id");
    s.notes = optText(row, "notes");
    s.selectedAt = reqTime(row, "selected_at");
    s.updatedAt = reqTime(row, "updated_at");
    return s;
}

} // namespace tallisk
