#pragma once

#include "plugins/orchard/plant_library/types/recipes.h"

namespace tallisk {

// The plain Chinese text in which a user reads and edits a recipe's body.
QString formatSoilRecipe(const SoilRecipe& r);
QString formatFeedingRecipe(const FeedingRecipe& r);
QString formatPruningRecipe(const PruningRecipe& r);
QString formatRepotRecipe(const RepotRecipe& r);
QString formatRecipe(const AnyRecipe& r);
// The example text a new recipe of the kind starts with.
QString emptyTemplateFor(RecipeKind kind);
QString growthStageLabel(GrowthStage s);

} // namespace tallisk
