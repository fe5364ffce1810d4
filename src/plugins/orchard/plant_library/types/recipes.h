/*
 * Holds the four recipe kinds as plain value types, each made of a shared RecipeMeta plus its own
 * fields and lists of parts. AnyRecipe lets one of any kind travel as a single value:
 * recipeFromSupabaseRow builds it, recipeMetaOf reaches the shared part and recipeRowPayload turns
 * it back into a row. Equality is memberwise throughout, so a new field joins the comparison by
 * itself, and timestamps and exact doubles count too.
 */
#pragma once

#include "plugins/orchard/plant_library/types/recipe_meta.h"

#include <QtCore/QList>

#include <optional>
#include <variant>

namespace tallisk {

struct SoilComponent {
    QString name;
    // The 0 is only for a component built in code; fromJson refuses one without a ratio.
    double ratio = 0;
    std::optional<QString> notes;
    bool isAcidifier = false;

    Json toJson() const;
    static SoilComponent fromJson(const Json& j);
    bool operator==(const SoilComponent&) const = default;
};

struct SoilRecipe {
    RecipeMeta meta;
    QList<SoilComponent> components;
    std::optional<double> phMin;
    std::optional<double> phMax;
    std::optional<qint64> drainageLevel;
    bool organicFriendly = false;

    Json toJson() const;
    static SoilRecipe fromSupabaseRow(const Json& row);
    bool operator==(const SoilRecipe&) const = default;
};

struct FeedingPhase {
    QString name;
    // Three zeros stand when a row gives no npk array; the length is not enforced, so code that
    // indexes the list should check its size.
    QList<qint64> npk{0, 0, 0};
    std::optional<qint64> freqDays;
    std::optional<double> doseG;
    std::optional<double> ecMs;
    std::optional<QString> notes;

    Json toJson() const;
    bool operator==(const FeedingPhase&) const = default;
};

struct FeedingRecipe {
    RecipeMeta meta;
    QList<FeedingPhase> phases;
    bool foliarSpray = false;
    bool organicFriendly = false;
    std::optional<qint64> totalCycleDays;

    Json toJson() const;
    static FeedingRecipe fromSupabaseRow(const Json& row);
    bool operator==(const FeedingRecipe&) const = default;
};

struct PruningSeason {
    QString name;
    // Numbers are kept as the row gives them, with no range check and no sorting.
    QList<qint64> months;
    std::optional<PruneIntensity> intensity;
    QStringList goals;
    QStringList techniques;
    QStringList tools;
    std::optional<QString> notes;

    Json toJson() const;
    bool operator==(const PruningSeason&) const = default;
};

struct PruningRecipe {
    RecipeMeta meta;
    QList<PruningSeason> seasons;
    // None both when the row has no stage and when its text is not a known stage name.
    std::optional<GrowthStage> targetStage;
    std::optional<PruneIntensity> maxIntensity;

    Json toJson() const;
    static PruningRecipe fromSupabaseRow(const Json& row);
    bool operator==(const PruningRecipe&) const = default;
};

// The field order is part of the contract, as fromJson fills the struct by position; the same
// holds for RepotStep.
struct RepotTrigger {
    QString type;
    std::optional<double> value;
    std::optional<QString> notes;

    Json toJson() const;
    static RepotTrigger fromJson(const Json& j);
    bool operator==(const RepotTrigger&) const = default;
};

struct RepotStep {
    qint64 order = 0;
    QString action;
    std::optional<QString> notes;

    Json toJson() const;
    bool operator==(const RepotStep&) const = default;
};

struct RepotRecipe {
    RecipeMeta meta;
    std::optional<qint64> cycleMonths;
    std::optional<double> fromPotDiameterCm;
    std::optional<double> toPotDiameterCm;
    // Only the id is kept; the soil recipe itself is not loaded along with this one.
    std::optional<QString> defaultSoilRecipeId;
    QList<RepotTrigger> triggers;
    QList<RepotStep> procedureSteps;

    Json toJson() const;
    static RepotRecipe fromSupabaseRow(const Json& row);
    bool operator==(const RepotRecipe&) const = default;
};

// A recipe of any kind; the alternative's index is its RecipeKind.
using AnyRecipe = std::variant<SoilRecipe, FeedingRecipe, PruningRecipe, RepotRecipe>;

// The recipe a tree follows of each kind, where it has one.
struct SelectedRecipesSnapshot {
    // Held by value, so a later change to the recipe elsewhere does not reach the snapshot.
    std::optional<SoilRecipe> soil;
    std::optional<FeedingRecipe> feeding;
    std::optional<PruningRecipe> pruning;
    std::optional<RepotRecipe> repot;
    bool operator==(const SelectedRecipesSnapshot&) const = default;
};

RecipeKind recipeKindOf(const AnyRecipe& r);
const RecipeMeta& recipeMetaOf(const AnyRecipe& r);
// Lets a caller edit the shared fields without knowing the kind. The reference is valid only while
// the variant keeps its current recipe.
RecipeMeta& recipeMetaOf(AnyRecipe& r);
AnyRecipe recipeFromSupabaseRow(RecipeKind kind, const Json& row);
// What a save sends: the 13 meta columns, then the kind's own; author filled in when none.
Json recipeRowPayload(const AnyRecipe& r, const QString& signedInUser);

} // namespace tallisk
