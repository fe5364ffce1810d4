#pragma once

#include "plugins/orchard/plant_library/data/dictionary_rows.h"
#include "plugins/orchard/plant_library/types/recipes.h"

#include <memory>

namespace tallisk {

struct RecipeListFilter {
    std::optional<QString> speciesId;
    std::optional<QString> cultivarId;
    std::optional<QString> region;
    int limit = 50;
};

// The four recipe tables: reads from the local dictionary copy, writes on the backend and then
// patched into the copy so listings show them at once. Every operation takes the kind.
class RecipeRepository {
public:
    RecipeRepository(BackendClient* client, std::shared_ptr<LocalDatabase> db) : client_(client), db_(std::move(db)) {}

    // Published recipes passing the filters, best rated first, then most adopted.
    Task<QList<AnyRecipe>> list(RecipeKind kind, RecipeListFilter filter = {});
    // The local copy, then the backend's row.
    Task<std::optional<AnyRecipe>> get(RecipeKind kind, QString id);
    // The signed-in user's unpublished recipes, last updated first.
    Task<QList<AnyRecipe>> myDrafts(RecipeKind kind);
    // The recipe as the backend stored it.
    // A new recipe, or a change of the one loaded at `madeOn` (its updated_at then); throws
    // AuthoredRowConflict when another device saved it since, with its row patched in here.
    Task<AnyRecipe> upsert(AnyRecipe recipe, std::optional<QDateTime> madeOn = std::nullopt);
    // Publishes or deletes the recipe as the user was shown it (`shown`, its updated_at then):
    // throws AuthoredRowConflict when another device saved it since, with its row patched in
    // here, and fails when the backend deleted no row (none there, or its policies refused).
    Task<void> publish(RecipeKind kind, QString id, QDateTime shown);
    Task<void> remove(RecipeKind kind, QString id, QDateTime shown);
    Task<QList<RecipeRating>> listRatings(RecipeKind kind, QString recipeId);
    Task<QString> rate(RecipeKind kind, QString recipeId, int rating, std::optional<QString> reviewText, std::optional<QString> treeId);

private:
    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
};

} // namespace tallisk
