#pragma once

#include "plugins/cooking/data/cooking_recipe_repository.h"
#include "plugins/shared/inventory/types/inventory_item_entity.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"

#include <memory>
#include <vector>

namespace tallisk {

// Fails with "cookingRecipeRepositoryProvider read before sign-in." while signed out.
extern const Provider<std::shared_ptr<CookingRecipeRepository>> cookingRecipeRepositoryProvider;

// The user's recipes, newest first, following the local rows once the table is ready.
class CookingRecipesWatch : public AsyncNotifier<QList<CookingRecipe>> {
public:
    CookingRecipesWatch(std::shared_ptr<CookingRecipeRepository> repository, std::function<Task<void>(QString)> ready);
    ~CookingRecipesWatch() override;

private:
    std::unique_ptr<QObject> watch_;
    TaskScope scope_;
};
extern const Provider<CookingRecipesWatch> cookingRecipesProvider;

// The newest 100 items low on stock, condiments only; lights the condiment feature's dot.
extern const Provider<AsyncNotifier<std::vector<InventoryItemEntity>>> cookingLowStockItemsProvider;

} // namespace tallisk
