/*
 * Supplies the cooking screens with their state: the recipe repository, a live recipe list built
 * on it, and the condiments that run low. The list first waits for the recipes table to be ready,
 * then follows the repository's watch and turns each list or failure into an AsyncValue. The low
 * stock load stands apart: it queries the shared inventory repository for the current user and
 * filters the result.
 */
#include "plugins/cooking/application/cooking_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/user_table_rows.h"
#include "plugins/shared/user_tables.h"
#include "utils/error.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// Parameters are taken by value, so the coroutine keeps its own copies across the await. Without a
// user or a repository the answer is an empty list, not a failure.
Task<std::vector<InventoryItemEntity>> lowStockCondiments(std::shared_ptr<InventoryRepository> repository, std::optional<QString> user)
{
    if (!user || !repository)
        co_return std::vector<InventoryItemEntity>();
    InventoryRepository::Query q;
    q.lowStockOnly = true;
    auto querying = repository->query(*user, q);
    std::vector<InventoryItemEntity> items = co_await std::move(querying);
    // The query sets no category, so the other categories are dropped here.
    std::erase_if(items, [](const InventoryItemEntity& e) { return e.category != InventoryCategory::condiment; });
    co_return items;
}

} // namespace

const Provider<std::shared_ptr<CookingRecipeRepository>> cookingRecipeRepositoryProvider(
    QStringLiteral("cookingRecipeRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<CookingRecipeRepository> {
        UserTableServices s = userTableServices(c, QStringLiteral("cookingRecipeRepositoryProvider"), true);
        return std::make_shared<CookingRecipeRepositoryImpl>(s.client, s.db, s.sync);
    });

CookingRecipesWatch::CookingRecipesWatch(std::shared_ptr<CookingRecipeRepository> repository, std::function<Task<void>(QString)> ready)
{
    scope_.spawn(
        [this, repository, ready]() -> Task<void> {
            try {
                if (ready) {
                    auto readying = ready(kCookingRecipesTable);
                    co_await std::move(readying);
                }
            } catch (const CancelledError&) {
                // Cancellation has to pass on; the handler below would turn it into a failed load.
                throw;
            } catch (...) {
                set(AsyncValue<QList<CookingRecipe>>::failure(std::current_exception()));
                co_return;
            }
            // Started only once the table is ready. An error keeps the last list beside it, so a
            // reader that looks at the value alone still has the recipes.
            watch_ = repository->watchAllRecipes([this](QList<CookingRecipe> list) { set(AsyncValue<QList<CookingRecipe>>::data(std::move(list))); },
                                                 [this](std::exception_ptr e) { set(AsyncValue<QList<CookingRecipe>>::failure(e, value().value)); });
        },
        "recipes watch");
}

// Members go in reverse order of declaration: scope_, whose task assigns watch_, is destroyed
// before watch_.
CookingRecipesWatch::~CookingRecipesWatch() = default;

const Provider<CookingRecipesWatch> cookingRecipesProvider(QStringLiteral("cookingRecipesProvider"), [](StateContainer& c) {
    std::shared_ptr<CookingRecipeRepository> repository = c.read(cookingRecipeRepositoryProvider);
    subscribeToDomain(c, SyncDomain::generic);
    return CookingRecipesWatch(std::move(repository), tableReadiness(c));
});

const Provider<AsyncNotifier<std::vector<InventoryItemEntity>>> cookingLowStockItemsProvider(
    QStringLiteral("cookingLowStockItemsProvider"), [](StateContainer& c) {
        BackendClient* client = c.track(supabaseClientProvider);
        std::shared_ptr<InventoryRepository> repository = c.read(inventoryRepositoryProvider);
        const std::optional<QString> user = backendUserId(client);
        return loadAsync<std::vector<InventoryItemEntity>>(c, cookingLowStockItemsProvider,
                                                            [repository, user] { return lowStockCondiments(repository, user); });
    });

} // namespace tallisk
