#pragma once

#include "plugins/orchard/plant_library/types/tree_entity.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

enum class RecipeKind { soil, feeding, pruning, repot };
inline constexpr RecipeKind kAllRecipeKinds[] = {RecipeKind::soil, RecipeKind::feeding, RecipeKind::pruning, RecipeKind::repot};

QString recipeKindDbValue(RecipeKind k);
std::optional<RecipeKind> recipeKindTryFromDbValue(const std::optional<QString>& text);
QString recipeKindLabel(RecipeKind k);
// The kind's name on a screen, in the interface language; the label above is the one recipe texts and the model read.
QString recipeKindShownLabel(RecipeKind k);
QString recipeKindEmoji(RecipeKind k);
// Who wrote a community recipe, as its page names the author.
QString recipeAuthorShown(bool anonymous);
QString recipeKindTable(RecipeKind k);

// Declared strongest first.
enum class PruneIntensity { major, heavy, light };
QString pruneIntensityDbValue(PruneIntensity p);
std::optional<PruneIntensity> pruneIntensityTryFromDbValue(const Json& value);
QString pruneIntensityLabel(PruneIntensity p);
QString pruneIntensityShownLabel(PruneIntensity p);

// What every recipe starts with.
struct RecipeMeta {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("📄");
    QStringList applicableSpeciesIds;
    QStringList applicableCultivarIds;
    QStringList regionCodes;
    std::optional<PlantingMode> plantingMode;
    qint64 version = 1;
    std::optional<QString> parentId;
    bool isPublished = false;
    bool isVerified = false;
    qint64 adoptionCount = 0;
    std::optional<double> ratingAvg;
    qint64 ratingCount = 0;
    std::optional<double> completionRateAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    // The camel-case local form.
    Json toJson() const;
    static RecipeMeta fromJson(const Json& j);
    bool operator==(const RecipeMeta&) const = default;
};

// A backend row (snake case, camel case or a mix) as the local form RecipeMeta::fromJson reads.
Json normaliseRecipeMetaRow(const Json& row);

struct RecipeRating {
    QString id;
    QString userId;
    RecipeKind recipeKind = RecipeKind::soil;
    QString recipeId;
    std::optional<QString> treeId;
    qint64 rating = 0;
    std::optional<QString> reviewText;
    std::optional<qint64> usedDurationDays;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json toJson() const;
    static RecipeRating fromSupabaseRow(const Json& row);
    bool operator==(const RecipeRating&) const = default;
};

} // namespace tallisk
