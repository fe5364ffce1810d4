/*
 * Puts the cooking domain together: its feature ids, the capabilities it uses, its recipe tools,
 * and the live summaries of its three features. Recipes are counted from the recipe list,
 * appliances and condiments from the shared inventory counts per category. Each watchSummary
 * follows the providers that its feature's summary or dot reads, so a new value read there needs a
 * watch here as well.
 */
#include "plugins/cooking/cooking_domain.h"

#include "plugins/cooking/application/cooking_providers.h"
#include "plugins/cooking/tools/cooking_tools.h"
#include "plugins/shared/capability_providers.h"
#include "utils/i18n/i18n_count.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// "Loading" until the counts are there, then the category's count.
QString categoryCountSummary(StateContainer& c, InventoryCategory category, const char* one, const char* many)
{
    // Any state other than data reads as "Loading", a failure included. A category with no entry
    // in the counts is 0.
    const auto& counts = c.read(inventoryCategoryCountsProvider).value();
    if (counts.kind != std::decay_t<decltype(counts)>::Kind::data || !counts.value || !*counts.value)
        return I(QStringLiteral("Loading"));
    return ICount((**counts.value).value(category, 0), QString::fromLatin1(one), QString::fromLatin1(many));
}

} // namespace

QStringList CookingDomain::featureIds() const
{
    // Each id must equal the id() of one of the feature classes in the header.
    return {QStringLiteral("cooking_recipes"), QStringLiteral("kitchen_appliances"), QStringLiteral("condiment_inventory")};
}

QSet<CapabilityType> CookingDomain::capabilities() const
{
    return {CapabilityType::inventory, CapabilityType::schedule, CapabilityType::episodes, CapabilityType::photo};
}

AiToolList CookingDomain::ownTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString&) const
{
    // Needs a signed-in user: the provider fails without one, and the failure passes to the
    // caller. The four tools share this one repository.
    std::shared_ptr<CookingRecipeRepository> repository = c.read(cookingRecipeRepositoryProvider);
    return {
        std::make_shared<AddCookingRecipeTool>(repository, currentUser),
        std::make_shared<QueryCookingRecipesTool>(repository, currentUser),
        std::make_shared<GetCookingRecipeTool>(repository, currentUser),
        std::make_shared<DeleteCookingRecipeTool>(repository, currentUser),
    };
}

QString CookingRecipesFeature::briefSummary(StateContainer& c) const
{
    try {
        // Counts whatever list is held, so after a failed change the last known number stays.
        // Signed out, the read throws and the answer is the count for 0.
        const auto& recipes = c.read(cookingRecipesProvider).value();
        return ICount(recipes.value ? recipes.value->size() : 0, QStringLiteral("1 dish"), QStringLiteral("{count} dishes"));
    } catch (const std::exception&) {
        return ICount(0, QStringLiteral("1 dish"), QStringLiteral("{count} dishes"));
    }
}

void CookingRecipesFeature::watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const
{
    try {
        c.watch(cookingRecipesProvider, context, std::move(onChange));
    } catch (const std::exception&) {
        // Signed out: there is nothing to follow.
    }
}

QString KitchenAppliancesFeature::briefSummary(StateContainer& c) const { return categoryCountSummary(c, InventoryCategory::appliance, "1 appliance", "{count} appliances"); }

void KitchenAppliancesFeature::watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const
{
    c.watch(inventoryCategoryCountsProvider, context, std::move(onChange));
}

bool CondimentInventoryFeature::showRedDot(StateContainer& c) const
{
    // No dot while the value is still missing; an empty list gives none either.
    const auto& low = c.read(cookingLowStockItemsProvider).value();
    return low.value && !low.value->empty();
}

QString CondimentInventoryFeature::briefSummary(StateContainer& c) const { return categoryCountSummary(c, InventoryCategory::condiment, "1 condiment", "{count} condiments"); }

void CondimentInventoryFeature::watchSummary(StateContainer& c, QObject* context, std::function<void()> onChange) const
{
    // The summary depends on the counts and the dot on the low stock list, so both are followed.
    // The callback is copied for the first watch and moved only into the last.
    c.watch(inventoryCategoryCountsProvider, context, onChange);
    c.watch(cookingLowStockItemsProvider, context, std::move(onChange));
}

} // namespace tallisk
