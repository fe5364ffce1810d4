#pragma once

// The recipe tools' schema pieces, results and reads that their files share.

#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tallisk {

namespace recipe_tool_parts {

Json recipeKindSchema();
Json recipeDescribed(Json schema, const char* description);
Json recipeStrSchema();
Json recipeStrListSchema();
Json recipeBoolSchema();
Json recipeObjectSchema(Json properties, std::vector<std::string> required = {});
QString recipeQuoted(const char* label, const QString& value);
Json recipeTextOrNull(const std::optional<QString>& t);
Json recipeFailure(const char* code, const QString& message);
bool recipeConfirmedOf(const Json& input);
Task<std::optional<AnyRecipe>> fetchRecipe(std::shared_ptr<RecipeRepository> recipes, RecipeKind kind, QString id);
// A title for a row that only shows it: a failed read gives none rather than failing the call.
Task<std::optional<QString>> recipeTitleOf(std::shared_ptr<RecipeRepository> recipes, RecipeKind kind, QString id);

} // namespace recipe_tool_parts

} // namespace tallisk
