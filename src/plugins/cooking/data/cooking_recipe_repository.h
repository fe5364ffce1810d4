#pragma once

#include "plugins/cooking/types/cooking_recipe.h"
#include "utils/async/task.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>

namespace tallisk {

class BackendClient;
class GenericSyncService;
class LocalDatabase;

inline const QString kCookingRecipesTable = QStringLiteral("cooking_recipes");

class CookingRecipeRepository {
public:
    virtual ~CookingRecipeRepository() = default;
    // Newest first, from the local rows; empty when signed out.
    virtual Task<QList<CookingRecipe>> getAllRecipes() = 0;
    // Calls onList now and after every change while the handle lives; onError when a row does
    // not read. Nothing is emitted when signed out.
    virtual std::unique_ptr<QObject> watchAllRecipes(std::function<void(QList<CookingRecipe>)> onList,
                                                     std::function<void(std::exception_ptr)> onError) = 0;
    virtual Task<CookingRecipe> createRecipe(CookingRecipe recipe) = 0;
    virtual Task<void> updateRecipe(CookingRecipe recipe) = 0;
    virtual Task<void> deleteRecipe(QString recipeId) = 0;
};

// Local first: a write is the local row and its queued change together, sent by the row sync
// over the version it was made on.
class CookingRecipeRepositoryImpl : public CookingRecipeRepository {
public:
    CookingRecipeRepositoryImpl(BackendClient* client, std::shared_ptr<LocalDatabase> db, std::shared_ptr<GenericSyncService> sync)
        : client_(client), db_(std::move(db)), sync_(std::move(sync))
    {
    }

    Task<QList<CookingRecipe>> getAllRecipes() override;
    std::unique_ptr<QObject> watchAllRecipes(std::function<void(QList<CookingRecipe>)> onList,
                                             std::function<void(std::exception_ptr)> onError) override;
    Task<CookingRecipe> createRecipe(CookingRecipe recipe) override;
    Task<void> updateRecipe(CookingRecipe recipe) override;
    Task<void> deleteRecipe(QString recipeId) override;

private:
    Task<Json> write(Json row);

    BackendClient* client_;
    std::shared_ptr<LocalDatabase> db_;
    std::shared_ptr<GenericSyncService> sync_;
};

} // namespace tallisk
