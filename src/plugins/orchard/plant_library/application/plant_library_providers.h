#pragma once

#include "plugins/orchard/plant_library/application/local_list_watch.h"
#include "plugins/orchard/plant_library/application/species_classifier.h"
#include "plugins/orchard/plant_library/application/species_profile_resolver.h"
#include "plugins/orchard/plant_library/data/dictionary_repositories.h"
#include "plugins/orchard/plant_library/data/orchard_user_repositories.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_ai_generator.h"
#include "plugins/orchard/plant_library/data/protocol_bundle_repository.h"
#include "plugins/orchard/plant_library/data/recipe_ai_generator.h"
#include "plugins/orchard/plant_library/data/recipe_repository.h"
#include "plugins/orchard/plant_library/data/recipe_text_parser.h"
#include "plugins/orchard/plant_library/data/species_profile_repository.h"
#include "plugins/orchard/plant_library/data/tree_repository.h"
#include "plugins/orchard/plant_library/types/tree_display.h"
#include "utils/async/task_scope.h"
#include "utils/state/async_value.h"
#include "utils/state/provider.h"
#include "utils/state/provider_family.h"

#include <memory>

namespace tallisk {

// Each repository provider fails with "<name> read before sign-in." while nobody is signed in.
extern const Provider<std::shared_ptr<SpeciesRepository>> speciesRepositoryProvider;
extern const Provider<std::shared_ptr<CultivarRepository>> cultivarRepositoryProvider;
extern const Provider<std::shared_ptr<TreeRepository>> treeRepositoryProvider;
extern const Provider<std::shared_ptr<PlantGroupRepository>> plantGroupRepositoryProvider;
extern const Provider<std::shared_ptr<RecipeSelectionRepository>> recipeSelectionRepositoryProvider;
extern const Provider<std::shared_ptr<RecipeRepository>> recipeRepositoryProvider;
extern const Provider<std::shared_ptr<ProtocolBundleRepository>> protocolBundleRepositoryProvider;
extern const Provider<std::shared_ptr<SpeciesProfileRepository>> speciesProfileRepositoryProvider;
// Backend only, without a sign-in guard.
extern const Provider<std::shared_ptr<ProtocolRepository>> protocolRepositoryProvider;

extern const Provider<std::shared_ptr<SpeciesClassifier>> speciesClassifierProvider;
extern const Provider<std::shared_ptr<SpeciesAiGenerator>> speciesAiGeneratorProvider;
extern const Provider<std::shared_ptr<RecipeAiGenerator>> recipeAiGeneratorProvider;
extern const Provider<std::shared_ptr<RecipeTextParser>> recipeTextParserProvider;
extern const Provider<std::shared_ptr<ProtocolBundleAiGenerator>> protocolBundleAiGeneratorProvider;
extern const Provider<std::shared_ptr<SpeciesProfileResolver>> speciesProfileResolverProvider;

// One-shot reads, kept until invalidated.
extern const ProviderFamily<AsyncNotifier<std::optional<SpeciesEntity>>, QString> speciesByIdProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<CultivarEntity>>, QString> cultivarByIdProvider;
extern const ProviderFamily<AsyncNotifier<QList<CultivarEntity>>, QString> cultivarsBySpeciesProvider;
extern const Provider<AsyncNotifier<QList<TreeEntity>>> allTreesFutureProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<TreeEntity>>, QString> treeByIdProvider;
// The stored text of the stage the advance just recorded, or none.
extern const ProviderFamily<AsyncNotifier<std::optional<QString>>, QString> autoAdvanceStageProvider;
// Keyed by the tree's row JSON, so a changed tree is a new entry; see resolvedProfileFor.
extern const ProviderFamily<AsyncNotifier<ResolvedSpeciesProfile>, QString> resolvedProfileProvider;
Provider<AsyncNotifier<ResolvedSpeciesProfile>> resolvedProfileFor(const TreeEntity& tree);

// For a screen while it builds: the tree's display from the species and cultivar values there
// are now; rebuild runs when either arrives or changes, for as long as screen lives.
TreeDisplay watchTreeDisplay(StateContainer& c, QObject* screen, std::function<void()> rebuild, const TreeEntity& tree);

extern const Provider<LocalListWatch<TreeEntity>> allTreesStreamProvider;
// The dictionary's species once its first pull has ended, then after every change of the local copy.
extern const Provider<LocalListWatch<SpeciesEntity>> speciesListProvider;
extern const Provider<LocalListWatch<PlantGroupEntity>> allGroupsStreamProvider;
// Keyed by group id: its tree ids, newest added first, following the backend's changes.
extern const ProviderFamily<LocalListWatch<QString>, QString> groupMembersProvider;
extern const ProviderFamily<LocalListWatch<TreeRecipeSelection>, QString> treeRecipeSelectionsProvider;
extern const ProviderFamily<LocalListWatch<ProtocolBundleAdoption>, QString> protocolBundleAdoptionsForTreeProvider;
// Published bundles that suit the tree: its cultivar's, else its species', else all.
extern const ProviderFamily<AsyncNotifier<QList<ProtocolBundleEntity>>, QString> protocolBundlesForTreeProvider;
// Keyed by the kind's stored text, ":" and the recipe id.
extern const ProviderFamily<AsyncNotifier<std::optional<AnyRecipe>>, QString> recipeByIdProvider;
// Keyed like recipeByIdProvider.
extern const ProviderFamily<AsyncNotifier<QList<RecipeRating>>, QString> recipeRatingsProvider;

// The filters of a recipe listing; each one absent means any.
struct RecipeListingKey {
    std::optional<QString> cultivarId;
    std::optional<QString> region;
    std::optional<QString> speciesId;
    bool operator==(const RecipeListingKey&) const = default;
};
struct RecipeListingKeyHash {
    std::size_t operator()(const RecipeListingKey& key) const;
};
// Published recipes of one kind, best rated first, at most the listing's default count.
extern const ProviderFamily<AsyncNotifier<QList<SoilRecipe>>, RecipeListingKey, RecipeListingKeyHash> soilRecipesProvider;
extern const ProviderFamily<AsyncNotifier<QList<FeedingRecipe>>, RecipeListingKey, RecipeListingKeyHash> feedingRecipesProvider;
extern const ProviderFamily<AsyncNotifier<QList<PruningRecipe>>, RecipeListingKey, RecipeListingKeyHash> pruningRecipesProvider;
extern const ProviderFamily<AsyncNotifier<QList<RepotRecipe>>, RecipeListingKey, RecipeListingKeyHash> repotRecipesProvider;

// The tree's selected recipe of each kind; a selection whose recipe is gone leaves its slot empty.
extern const ProviderFamily<AsyncNotifier<SelectedRecipesSnapshot>, QString> selectedRecipesSnapshotProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<ProtocolBundleEntity>>, QString> protocolBundleByIdProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<UserProfileSubmission>>, QString> mySpeciesSubmissionProvider;
extern const ProviderFamily<AsyncNotifier<std::optional<UserProfileSubmission>>, QString> myCultivarSubmissionProvider;

} // namespace tallisk
