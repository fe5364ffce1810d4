/*
 * Value types for care bundles and for what a tree takes from them. A bundle has one optional slot
 * per recipe kind, an adoption ties a tree to a bundle and a version number, and a selection names
 * a single recipe for a tree. Times and ids are kept as read; the types do not check them against
 * each other.
 */
#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <optional>

namespace tallisk {

// A named care plan of at most one recipe per kind. One row form (snake case).
struct ProtocolBundleEntity {
    QString id;
    std::optional<QString> authorId;
    bool isAnonymous = false;
    // The reader also uses 1 when the row has no version.
    qint64 version = 1;
    std::optional<QString> parentId;
    QString title;
    std::optional<QString> description;
    QString coverEmoji = QStringLiteral("📦");
    QStringList applicableSpeciesIds;
    QStringList applicableCultivarIds;
    QStringList regionCodes;
    std::optional<PlantingMode> plantingMode;
    std::optional<QString> soilRecipeId;
    std::optional<QString> feedingRecipeId;
    std::optional<QString> pruningRecipeId;
    std::optional<QString> repotRecipeId;
    bool isPublished = false;
    bool isVerified = false;
    // Read on its own from the row; nothing here ties it to isPublished.
    std::optional<QDateTime> publishedAt;
    std::optional<QString> aiSourceModelId;
    qint64 adoptionCount = 0;
    qint64 favoriteCount = 0;
    qint64 ratingCount = 0;
    std::optional<double> ratingAvg;
    QDateTime createdAt;
    QDateTime updatedAt;

    Json toJson() const;
    static ProtocolBundleEntity fromSupabaseRow(const Json& row);
    bool operator==(const ProtocolBundleEntity&) const = default;

    // Soil, feeding, pruning, repot: the ids that are set.
    QStringList referencedRecipeIds() const;
    // From 0 to 4. It builds the whole id list on each call, so keep the result when it is needed
    // often.
    int recipeCount() const { return int(referencedRecipeIds().size()); }
    std::optional<QString>& recipeIdOf(RecipeKind kind);
};

struct ProtocolBundleAdoption {
    // The members must keep this order, as fromSupabaseRow fills them by position.
    QString id;
    QString userId;
    QString treeId;
    QString bundleId;
    qint64 bundleVersion = 1;
    QDateTime adoptedAt;
    std::optional<QDateTime> detachedAt;

    Json toJson() const;
    static ProtocolBundleAdoption fromSupabaseRow(const Json& row);
    bool operator==(const ProtocolBundleAdoption&) const = default;
    // An adoption counts as active until a detach time is set, whatever that time is.
    bool isActive() const { return !detachedAt; }
};

// A tree's choice of one recipe of a kind.
struct TreeRecipeSelection {
    QString id;
    QString userId;
    QString treeId;
    RecipeKind recipeKind = RecipeKind::soil;
    QString recipeId;
    std::optional<QString> notes;
    QDateTime selectedAt;
    QDateTime updatedAt;

    // The camel-case local form.
    Json toJson() const;
    static TreeRecipeSelection fromSupabaseRow(const Json& row);
    bool operator==(const TreeRecipeSelection&) const = default;
};

} // namespace tallisk
