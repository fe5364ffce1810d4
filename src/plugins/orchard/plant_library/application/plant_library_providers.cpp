/*
 * Wires the plant library's repositories, AI helpers, one-shot loads and live lists into the app's
 * state container. Repositories are built from the user table services, and the generators,
 * resolver and loads are built on top of them through track, so a replaced dependency leads to a
 * new value. Loads hand a task to loadAsync together with their own provider, while live lists
 * pair a readiness wait with a repository watch. Builders run only when a provider is used, so
 * they can name providers defined further down, but none should be used before this unit's static
 * initialisation is done.
 */
#include "plugins/orchard/plant_library/application/plant_library_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/orchard/plant_library/application/local_list_watch_impl.h"
#include "plugins/orchard/plant_library/application/stage_auto_advance.h"
#include "plugins/shared/user_tables.h"
#include "services/sync/global_sync_controller.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

// Returns a source that looks the model up each time it is called, not when the provider is built,
// so a generator made early still gets the model that is current at the time of use. Only a raw
// pointer to the container is kept, so the container must outlive each holder of the source.
AuxModelSource auxModel(StateContainer& c)
{
    StateContainer* container = &c;
    return [container]() -> Task<std::optional<AiModel>> { co_return co_await firstAsyncData(*container, smallFastModelProvider); };
}

// Builds the callback through which a caller asks for a fresh pull of the dictionary domain. The
// controller is looked up per call, so the callback can be made before a controller exists.
std::function<Task<DomainSyncResult>(QString)> dictionaryPull(StateContainer& c)
{
    StateContainer* container = &c;
    return [container](QString reason) -> Task<DomainSyncResult> {
        // Held as a local of the coroutine, so the controller stays alive while the pull is
        // suspended, even if the container lets go of it meanwhile.
        std::shared_ptr<GlobalSyncController> controller = container->read(globalSyncControllerProvider);
        // Having no controller counts as a skipped pull, not as an error, so callers go on with
        // the data they have.
        if (!controller)
            co_return DomainSyncResult::skippedResult();
        co_return co_await controller->requestDomainPull(SyncDomain::dictionary, std::move(reason));
    };
}

// Waits for a table to be ready and then runs the read, which happens even when the wait failed.
// The parameters are taken by value on purpose: they live in the coroutine frame, so the table
// name and both callables survive each suspension. A const reference here could dangle once the
// caller returns.
template <typename T>
Task<T> afterReady(TableReadyFn ready, QString table, std::function<Task<T>()> read)
{
    try {
        // An empty readiness function means there is nothing to wait for, and calling it would
        // throw std::bad_function_call.
        if (ready)
            co_await ready(table);
    } catch (const CancelledError&) {
        // Cancellation must end the whole task. Handlers are tried in order, so this one has to
        // stay ahead of the std::exception handler, which could otherwise swallow the cancellation
        // and let the read start.
        throw;
    } catch (const std::exception&) {
        // The read below waits again and reports a second failure.
    }
    // Stands outside the try block, so an error from the read itself reaches the caller and is not
    // dropped like a failed wait.
    co_return co_await read();
}

// One kind's published recipes under the key's filters.
template <typename R>
AsyncNotifier<QList<R>> listRecipesOf(StateContainer& c, Provider<AsyncNotifier<QList<R>>> self, RecipeKind kind, const RecipeListingKey& key)
{
    std::shared_ptr<RecipeRepository> recipes = c.track(recipeRepositoryProvider);
    // The filter is copied out of the key before the task is made, because the key is only a
    // reference and the task may run after the builder has returned.
    RecipeListFilter filter;
    filter.speciesId = key.speciesId;
    filter.cultivarId = key.cultivarId;
    filter.region = key.region;
    return loadAsync<QList<R>>(c, self, [recipes, kind, filter]() -> Task<QList<R>> {
        auto listing = recipes->list(kind, filter);
        const QList<AnyRecipe> all = co_await std::move(listing);
        // The repository answers with the variant type, so each row is unpacked to R and rows
        // holding another alternative are dropped. With R as SoilRecipe, a list of soil, feeding,
        // soil would give two rows, in their original order.
        QList<R> out;
        for (const AnyRecipe& r : all)
            if (const R* one = std::get_if<R>(&r))
                out.append(*one);
        co_return out;
    });
}

} // namespace

// The last argument of userTableServices is true in the three repository providers here that pass
// s.sync on (trees, plant groups, protocols) and false in the others. Keep the flag and the use of
// s.sync together when changing a constructor.
const Provider<std::shared_ptr<SpeciesRepository>> speciesRepositoryProvider(QStringLiteral("speciesRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("speciesRepositoryProvider"), false);
    return std::make_shared<SpeciesRepository>(s.db, tableReadiness(c));
});

const Provider<std::shared_ptr<CultivarRepository>> cultivarRepositoryProvider(QStringLiteral("cultivarRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("cultivarRepositoryProvider"), false);
    return std::make_shared<CultivarRepository>(s.client, s.db, tableReadiness(c));
});

// Passes s.sync on, hence the true flag, and also gives the repository its own readiness check.
// The all-trees load below therefore waits once itself and once more inside the repository.
const Provider<std::shared_ptr<TreeRepository>> treeRepositoryProvider(QStringLiteral("treeRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("treeRepositoryProvider"), true);
    return std::make_shared<TreeRepository>(s.client, s.db, s.sync, tableReadiness(c));
});

const Provider<std::shared_ptr<PlantGroupRepository>> plantGroupRepositoryProvider(QStringLiteral("plantGroupRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("plantGroupRepositoryProvider"), true);
    return std::make_shared<PlantGroupRepository>(s.client, s.db, s.sync);
});

// Takes the generic sync service by tracking its provider directly instead of through s.sync,
// which is why the flag is false although the repository does get a sync service.
const Provider<std::shared_ptr<RecipeSelectionRepository>> recipeSelectionRepositoryProvider(
    QStringLiteral("recipeSelectionRepositoryProvider"), [](StateContainer& c) {
        UserTableServices s = userTableServices(c, QStringLiteral("recipeSelectionRepositoryProvider"), false);
        return std::make_shared<RecipeSelectionRepository>(s.client, s.db, c.track(genericSyncServiceProvider));
    });

const Provider<std::shared_ptr<RecipeRepository>> recipeRepositoryProvider(QStringLiteral("recipeRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("recipeRepositoryProvider"), false);
    return std::make_shared<RecipeRepository>(s.client, s.db);
});

const Provider<std::shared_ptr<ProtocolBundleRepository>> protocolBundleRepositoryProvider(
    QStringLiteral("protocolBundleRepositoryProvider"), [](StateContainer& c) {
        UserTableServices s = userTableServices(c, QStringLiteral("protocolBundleRepositoryProvider"), false);
        return std::make_shared<ProtocolBundleRepository>(s.client, s.db);
    });

const Provider<std::shared_ptr<SpeciesProfileRepository>> speciesProfileRepositoryProvider(
    QStringLiteral("speciesProfileRepositoryProvider"), [](StateContainer& c) {
        UserTableServices s = userTableServices(c, QStringLiteral("speciesProfileRepositoryProvider"), false);
        return std::make_shared<SpeciesProfileRepository>(s.client, s.db, c.track(genericSyncServiceProvider), tableReadiness(c));
    });

const Provider<std::shared_ptr<ProtocolRepository>> protocolRepositoryProvider(QStringLiteral("protocolRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("protocolRepositoryProvider"), true);
    return std::make_shared<ProtocolRepository>(s.client, s.db, s.sync);
});

// The species repository is tracked, so a new repository gives a new classifier. The backend
// client is taken with read and is not registered as a dependency at this point.
const Provider<std::shared_ptr<SpeciesClassifier>> speciesClassifierProvider(QStringLiteral("speciesClassifierProvider"), [](StateContainer& c) {
    return std::make_shared<SpeciesClassifier>(auxModel(c), c.track(speciesRepositoryProvider), c.read(supabaseClientProvider));
});

const Provider<std::shared_ptr<SpeciesAiGenerator>> speciesAiGeneratorProvider(QStringLiteral("speciesAiGeneratorProvider"), [](StateContainer& c) {
    SpeciesAiGenerator::Options options;
    options.backend = c.read(supabaseClientProvider);
    return std::make_shared<SpeciesAiGenerator>(auxModel(c), c.track(speciesProfileRepositoryProvider), options);
});

const Provider<std::shared_ptr<RecipeAiGenerator>> recipeAiGeneratorProvider(QStringLiteral("recipeAiGeneratorProvider"), [](StateContainer& c) {
    return std::make_shared<RecipeAiGenerator>(auxModel(c), c.track(recipeRepositoryProvider), c.read(supabaseClientProvider));
});

const Provider<std::shared_ptr<RecipeTextParser>> recipeTextParserProvider(QStringLiteral("recipeTextParserProvider"), [](StateContainer& c) {
    return std::make_shared<RecipeTextParser>(auxModel(c), c.read(supabaseClientProvider));
});

// Sits on top of the recipe generator, which in turn tracks the recipe repository, so a rebuilt
// recipe repository carries through both generators.
const Provider<std::shared_ptr<ProtocolBundleAiGenerator>> protocolBundleAiGeneratorProvider(
    QStringLiteral("protocolBundleAiGeneratorProvider"), [](StateContainer& c) {
        return std::make_shared<ProtocolBundleAiGenerator>(auxModel(c), c.track(recipeAiGeneratorProvider), c.track(protocolBundleRepositoryProvider));
    });

// Holds only the three repositories. The AI generator and the dictionary pull are handed to each
// resolve call instead, so they can differ from one call to the next.
const Provider<std::shared_ptr<SpeciesProfileResolver>> speciesProfileResolverProvider(
    QStringLiteral("speciesProfileResolverProvider"), [](StateContainer& c) {
        return std::make_shared<SpeciesProfileResolver>(c.track(speciesRepositoryProvider), c.track(cultivarRepositoryProvider),
                                                        c.track(speciesProfileRepositoryProvider));
    });

// One entry per species id. The builder names its own provider so that loadAsync knows which entry
// the result belongs to; this works because the lambda runs after the variable has been
// constructed. The id is captured by value since the parameter is only a reference.
const ProviderFamily<AsyncNotifier<std::optional<SpeciesEntity>>, QString> speciesByIdProvider(
    QStringLiteral("speciesByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<SpeciesRepository> repository = c.track(speciesRepositoryProvider);
        return loadAsync<std::optional<SpeciesEntity>>(c, speciesByIdProvider(id), [repository, id] { return repository->getById(id); });
    });

const ProviderFamily<AsyncNotifier<std::optional<CultivarEntity>>, QString> cultivarByIdProvider(
    QStringLiteral("cultivarByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<CultivarRepository> repository = c.track(cultivarRepositoryProvider);
        return loadAsync<std::optional<CultivarEntity>>(c, cultivarByIdProvider(id), [repository, id] { return repository->getById(id); });
    });

const ProviderFamily<AsyncNotifier<QList<CultivarEntity>>, QString> cultivarsBySpeciesProvider(
    QStringLiteral("cultivarsBySpeciesProvider"), [](StateContainer& c, const QString& speciesId) {
        std::shared_ptr<CultivarRepository> repository = c.track(cultivarRepositoryProvider);
        return loadAsync<QList<CultivarEntity>>(c, cultivarsBySpeciesProvider(speciesId),
                                                [repository, speciesId] { return repository->listBySpecies(speciesId); });
    });

// A one-time load, unlike the live list in allTreesStreamProvider. It waits for the trees table
// first, so that a read before the table is ready does not pass for an empty collection, and it
// still reads the local rows if that wait fails.
const Provider<AsyncNotifier<QList<TreeEntity>>> allTreesFutureProvider(QStringLiteral("allTreesFutureProvider"), [](StateContainer& c) {
    std::shared_ptr<TreeRepository> repository = c.track(treeRepositoryProvider);
    // Fetched while building, because the builder's reference to the container is not carried into
    // the task.
    TableReadyFn ready = tableReadiness(c);
    return loadAsync<QList<TreeEntity>>(c, allTreesFutureProvider, [repository, ready] {
        return afterReady<QList<TreeEntity>>(ready, kTreesTable, [repository] { return repository->getAllTrees(); });
    });
});

const ProviderFamily<AsyncNotifier<std::optional<TreeEntity>>, QString> treeByIdProvider(
    QStringLiteral("treeByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<TreeRepository> repository = c.track(treeRepositoryProvider);
        return loadAsync<std::optional<TreeEntity>>(c, treeByIdProvider(id), [repository, id] { return repository->getTreeById(id); });
    });

const ProviderFamily<AsyncNotifier<std::optional<QString>>, QString> autoAdvanceStageProvider(
    QStringLiteral("autoAdvanceStageProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<TreeRepository> trees = c.track(treeRepositoryProvider);
        std::shared_ptr<ProtocolRepository> transitions = c.track(protocolRepositoryProvider);
        return loadAsync<std::optional<QString>>(c, autoAdvanceStageProvider(treeId), [trees, transitions, treeId]() -> Task<std::optional<QString>> {
            // A tree that is not found is not handled here: the empty optional goes on to
            // autoAdvanceStage, which decides the result for that case too.
            std::optional<TreeEntity> tree = co_await trees->getTreeById(treeId);
            co_return co_await autoAdvanceStage(std::move(tree), transitions);
        });
    });

// The key is the tree's whole JSON text, not its id. The profile is thus resolved from exactly the
// fields in the key, without reading the tree from storage, and an edited tree gets a new entry:
// two texts that differ in a single field are two keys. Make keys through resolvedProfileFor, so
// that equal trees give equal text.
const ProviderFamily<AsyncNotifier<ResolvedSpeciesProfile>, QString> resolvedProfileProvider(
    QStringLiteral("resolvedProfileProvider"), [](StateContainer& c, const QString& treeJson) {
        std::shared_ptr<SpeciesProfileResolver> resolver = c.track(speciesProfileResolverProvider);
        // Taken with read, not track: finished generations reach this entry through the signal
        // below instead.
        std::shared_ptr<SpeciesAiGenerator> generator = c.read(speciesAiGeneratorProvider);
        StateContainer* container = &c;
        // Every finished generation computes every resolved profile again.
        const QMetaObject::Connection ticked = QObject::connect(&AiGenerationCoordinator::instance(), &AiGenerationCoordinator::ticked,
                                                                &AiGenerationCoordinator::instance(),
                                                                [container, treeJson] { container->invalidate(resolvedProfileProvider(treeJson)); });
        // Each run of this builder makes a new connection, and the coordinator is both its sender
        // and its context object, so it would not end with this entry. Without the disconnect, old
        // connections would pile up and a later tick would still call into the container for an
        // entry that is gone.
        c.onDispose([ticked] { QObject::disconnect(ticked); });
        const TreeEntity tree = TreeEntity::fromJson(parseJson(treeJson));
        auto pull = dictionaryPull(c);
        return loadAsync<ResolvedSpeciesProfile>(c, resolvedProfileProvider(treeJson),
                                                 [resolver, generator, tree, pull] { return resolver->resolve(tree, generator, pull); });
    });

// These explicit instantiations emit the member code of LocalListWatch in this unit, using the
// definitions from local_list_watch_impl.h. There is one for each row type of the watch providers
// below. Code that sees only the class declaration links against them, so a new row type needs its
// own line here.
template class LocalListWatch<TreeEntity>;
template class LocalListWatch<TreeRecipeSelection>;
template class LocalListWatch<ProtocolBundleAdoption>;
template class LocalListWatch<SpeciesEntity>;
template class LocalListWatch<PlantGroupEntity>;
template class LocalListWatch<QString>;

// Live counterpart of allTreesFutureProvider. The builder subscribes to the generic sync domain
// and returns a watch made of three parts: how to wait for the table, which table that is, and how
// to start the repository's watch with the two callbacks it is given.
const Provider<LocalListWatch<TreeEntity>> allTreesStreamProvider(QStringLiteral("allTreesStreamProvider"), [](StateContainer& c) {
    std::shared_ptr<TreeRepository> repository = c.read(treeRepositoryProvider);
    subscribeToDomain(c, SyncDomain::generic);
    return LocalListWatch<TreeEntity>(tableReadiness(c), kTreesTable, [repository](auto onList, auto onError) {
        return repository->watchAllTrees(std::move(onList), std::move(onError));
    });
});

const Provider<LocalListWatch<SpeciesEntity>> speciesListProvider(QStringLiteral("speciesListProvider"), [](StateContainer& c) {
    std::shared_ptr<SpeciesRepository> repository = c.read(speciesRepositoryProvider);
    StateContainer* container = &c;
    // The whole dictionary domain, not one table: its first pull brings every dictionary table.
    TableReadyFn dictionaryReady = [container](QString) -> Task<void> {
        std::shared_ptr<GlobalSyncController> controller = container->read(globalSyncControllerProvider);
        // Without a controller the wait ends normally at once, so the list is not held back for a
        // sync that cannot happen.
        if (!controller)
            co_return;
        auto ready = controller->ensureDomainReady(SyncDomain::dictionary);
        co_await std::move(ready);
    };
    // The table name is still required by the constructor, but this readiness function ignores it.
    // Unlike the other live lists, this one makes no subscribeToDomain call.
    return LocalListWatch<SpeciesEntity>(std::move(dictionaryReady), kSpeciesTable, [repository](auto onList, auto onError) {
        return repository->watchSpecies(std::move(onList), std::move(onError));
    });
});

const Provider<LocalListWatch<PlantGroupEntity>> allGroupsStreamProvider(QStringLiteral("allGroupsStreamProvider"), [](StateContainer& c) {
    std::shared_ptr<PlantGroupRepository> repository = c.read(plantGroupRepositoryProvider);
    subscribeToDomain(c, SyncDomain::generic);
    return LocalListWatch<PlantGroupEntity>(tableReadiness(c), kPlantGroupsTable, [repository](auto onList, auto onError) {
        return repository->watchAllGroups(std::move(onList), std::move(onError));
    });
});

// Emits plain strings for one group instead of entities. The wait is on the plant groups table,
// the same one that the group list waits for.
const ProviderFamily<LocalListWatch<QString>, QString> groupMembersProvider(
    QStringLiteral("groupMembersProvider"), [](StateContainer& c, const QString& groupId) {
        std::shared_ptr<PlantGroupRepository> repository = c.read(plantGroupRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<QString>(tableReadiness(c), kPlantGroupsTable, [repository, groupId](auto onList, auto onError) {
            return repository->watchMembers(groupId, std::move(onList), std::move(onError));
        });
    });

// Besides serving as a live list, this is the trigger for selectedRecipesSnapshotProvider, which
// tracks it per tree. A change in when it emits also changes when snapshots are rebuilt.
const ProviderFamily<LocalListWatch<TreeRecipeSelection>, QString> treeRecipeSelectionsProvider(
    QStringLiteral("treeRecipeSelectionsProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<RecipeSelectionRepository> repository = c.read(recipeSelectionRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<TreeRecipeSelection>(tableReadiness(c), kRecipeSelectionsTable, [repository, treeId](auto onList, auto onError) {
            return repository->watchForTree(treeId, std::move(onList), std::move(onError));
        });
    });

// Shows only active adoptions. The filter sits between the repository and the listener, so it
// applies to each list that is emitted and not just to the first.
const ProviderFamily<LocalListWatch<ProtocolBundleAdoption>, QString> protocolBundleAdoptionsForTreeProvider(
    QStringLiteral("protocolBundleAdoptionsForTreeProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<ProtocolBundleRepository> repository = c.read(protocolBundleRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<ProtocolBundleAdoption>(tableReadiness(c), kBundleAdoptionsTable, [repository, treeId](auto onList, auto onError) {
            return repository->watchAdoptionsForTree(
                treeId,
                [onList = std::move(onList)](QList<ProtocolBundleAdoption> all) {
                    // The list is taken by value and may be trimmed in place. Of three adoptions
                    // with one inactive, two are passed on; if none is active, an empty list is
                    // still passed on, so that the listener drops the rows it showed before.
                    all.removeIf([](const ProtocolBundleAdoption& a) { return !a.isActive(); });
                    onList(std::move(all));
                },
                std::move(onError));
        });
    });

// Bundles for the cultivar win over bundles for the species, and the two lists are never merged.
// If the cultivar has two and the species five, the result is the two; if the cultivar has none,
// it is the five. An unknown tree gives an empty list, not an error.
const ProviderFamily<AsyncNotifier<QList<ProtocolBundleEntity>>, QString> protocolBundlesForTreeProvider(
    QStringLiteral("protocolBundlesForTreeProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<TreeRepository> trees = c.track(treeRepositoryProvider);
        std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
        return loadAsync<QList<ProtocolBundleEntity>>(c, protocolBundlesForTreeProvider(treeId), [trees, bundles, treeId]() -> Task<QList<ProtocolBundleEntity>> {
            const std::optional<TreeEntity> tree = co_await trees->getTreeById(treeId);
            if (!tree)
                co_return QList<ProtocolBundleEntity>();
            if (tree->cultivarId) {
                QList<ProtocolBundleEntity> forCultivar = co_await bundles->list(std::nullopt, tree->cultivarId);
                // Only a non-empty cultivar list ends the search. Returning an empty one would
                // hide the species bundles from trees whose cultivar has none of its own.
                if (!forCultivar.isEmpty())
                    co_return forCultivar;
            }
            co_return co_await bundles->list(tree->speciesId, std::nullopt);
        });
    });

// The key joins a recipe kind and an id with a colon, because an id alone does not tell the
// repository which kind to fetch.
const ProviderFamily<AsyncNotifier<std::optional<AnyRecipe>>, QString> recipeByIdProvider(
    QStringLiteral("recipeByIdProvider"), [](StateContainer& c, const QString& key) {
        std::shared_ptr<RecipeRepository> recipes = c.track(recipeRepositoryProvider);
        const std::optional<RecipeKind> kind = recipeKindTryFromDbValue(key.section(QLatin1Char(':'), 0, 0));
        // Takes everything after the first colon, so an id may contain colons itself: "k:ab:12"
        // splits into kind text "k" and id "ab:12". A key without a colon leaves the id empty.
        const QString id = key.section(QLatin1Char(':'), 1);
        return loadAsync<std::optional<AnyRecipe>>(c, recipeByIdProvider(key), [recipes, kind, id]() -> Task<std::optional<AnyRecipe>> {
            // Unknown kind text gives an empty result without asking the repository. The check
            // also guards the dereference of kind below.
            if (!kind)
                co_return std::nullopt;
            co_return co_await recipes->get(*kind, id);
        });
    });

// Uses the same kind and id key as recipeByIdProvider, so one key string serves both. An unknown
// kind yields an empty list of ratings.
const ProviderFamily<AsyncNotifier<QList<RecipeRating>>, QString> recipeRatingsProvider(
    QStringLiteral("recipeRatingsProvider"), [](StateContainer& c, const QString& key) {
        std::shared_ptr<RecipeRepository> recipes = c.track(recipeRepositoryProvider);
        const std::optional<RecipeKind> kind = recipeKindTryFromDbValue(key.section(QLatin1Char(':'), 0, 0));
        const QString id = key.section(QLatin1Char(':'), 1);
        return loadAsync<QList<RecipeRating>>(c, recipeRatingsProvider(key), [recipes, kind, id]() -> Task<QList<RecipeRating>> {
            if (!kind)
                co_return QList<RecipeRating>();
            co_return co_await recipes->listRatings(*kind, id);
        });
    });

// Folds the three optional filters into one hash for the listing families below. Equal keys must
// hash equally, so a field may be mixed in here only if key equality compares it as well.
std::size_t RecipeListingKeyHash::operator()(const RecipeListingKey& key) const
{
    std::size_t h = 0;
    // Multiplying by 31 makes the position count, and the added 1 keeps a present value apart from
    // an absent one, which adds 0. For a text whose qHash is 9: set as region only, the steps are
    // 0, 10, 310; set as species only, they are 0, 0, 10. Overflow just wraps, as the type is
    // unsigned.
    for (const std::optional<QString>& part : {key.cultivarId, key.region, key.speciesId})
        h = h * 31 + (part ? qHash(*part) + 1 : 0);
    return h;
}

// In this and the next three listings the recipe type and the RecipeKind must name the same kind.
// A mismatched pair would still compile, but listRecipesOf would then drop the rows of the kind it
// had asked for.
const ProviderFamily<AsyncNotifier<QList<SoilRecipe>>, RecipeListingKey, RecipeListingKeyHash> soilRecipesProvider(
    QStringLiteral("soilRecipesProvider"),
    [](StateContainer& c, const RecipeListingKey& key) { return listRecipesOf<SoilRecipe>(c, soilRecipesProvider(key), RecipeKind::soil, key); });

const ProviderFamily<AsyncNotifier<QList<FeedingRecipe>>, RecipeListingKey, RecipeListingKeyHash> feedingRecipesProvider(
    QStringLiteral("feedingRecipesProvider"),
    [](StateContainer& c, const RecipeListingKey& key) { return listRecipesOf<FeedingRecipe>(c, feedingRecipesProvider(key), RecipeKind::feeding, key); });

const ProviderFamily<AsyncNotifier<QList<PruningRecipe>>, RecipeListingKey, RecipeListingKeyHash> pruningRecipesProvider(
    QStringLiteral("pruningRecipesProvider"),
    [](StateContainer& c, const RecipeListingKey& key) { return listRecipesOf<PruningRecipe>(c, pruningRecipesProvider(key), RecipeKind::pruning, key); });

const ProviderFamily<AsyncNotifier<QList<RepotRecipe>>, RecipeListingKey, RecipeListingKeyHash> repotRecipesProvider(
    QStringLiteral("repotRecipesProvider"),
    [](StateContainer& c, const RecipeListingKey& key) { return listRecipesOf<RepotRecipe>(c, repotRecipesProvider(key), RecipeKind::repot, key); });

// Gathers the recipes selected for one tree into a single value with one slot per kind. An
// exception from any of the fetches fails the whole snapshot, whereas a recipe that is merely not
// found is left out.
const ProviderFamily<AsyncNotifier<SelectedRecipesSnapshot>, QString> selectedRecipesSnapshotProvider(
    QStringLiteral("selectedRecipesSnapshotProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<RecipeRepository> recipes = c.track(recipeRepositoryProvider);
        // A changed selection makes a new snapshot.
        (void)c.track(treeRecipeSelectionsProvider(treeId));
        StateContainer* container = &c;
        return loadAsync<SelectedRecipesSnapshot>(c, selectedRecipesSnapshotProvider(treeId), [container, recipes, treeId]() -> Task<SelectedRecipesSnapshot> {
            // The live list may have no rows yet when this builder runs, so the task waits for its
            // first data instead of treating "not loaded" as "nothing selected".
            auto waiting = firstAsyncDataOf<QList<TreeRecipeSelection>>(*container, treeRecipeSelectionsProvider(treeId));
            const QList<TreeRecipeSelection> selections = co_await std::move(waiting);
            SelectedRecipesSnapshot snapshot;
            // Fetches run one after another in list order, and a later selection of the same kind
            // replaces an earlier one. For soil A, feeding B, soil C, the snapshot ends with soil
            // C and feeding B; if C is not found, soil A stays.
            for (const TreeRecipeSelection& selection : selections) {
                auto getting = recipes->get(selection.recipeKind, selection.recipeId);
                const std::optional<AnyRecipe> recipe = co_await std::move(getting);
                // The empty check must come first because the second test dereferences the recipe.
                // That test also rejects a recipe whose actual kind differs from the selection's,
                // which would otherwise fill the wrong slot.
                if (!recipe || recipeKindOf(*recipe) != selection.recipeKind)
                    continue;
                std::visit(
                    [&snapshot](const auto& r) {
                        using R = std::decay_t<decltype(r)>;
                        // The slot is picked at compile time from the variant's alternative. The
                        // final else takes whatever is not named before it, so a new alternative
                        // in AnyRecipe needs its own branch ahead of it.
                        if constexpr (std::is_same_v<R, SoilRecipe>)
                            snapshot.soil = r;
                        else if constexpr (std::is_same_v<R, FeedingRecipe>)
                            snapshot.feeding = r;
                        else if constexpr (std::is_same_v<R, PruningRecipe>)
                            snapshot.pruning = r;
                        else
                            snapshot.repot = r;
                    },
                    *recipe);
            }
            // Slots without a usable selection keep their default, so a tree with no selections
            // gives a default snapshot, not an error.
            co_return snapshot;
        });
    });

const ProviderFamily<AsyncNotifier<std::optional<ProtocolBundleEntity>>, QString> protocolBundleByIdProvider(
    QStringLiteral("protocolBundleByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<ProtocolBundleRepository> bundles = c.track(protocolBundleRepositoryProvider);
        return loadAsync<std::optional<ProtocolBundleEntity>>(c, protocolBundleByIdProvider(id), [bundles, id] { return bundles->getById(id); });
    });

// Differs from myCultivarSubmissionProvider only in the ProfileTarget, which tells the shared
// repository method what kind of id it receives. Passing a cultivar id here would look it up as a
// species.
const ProviderFamily<AsyncNotifier<std::optional<UserProfileSubmission>>, QString> mySpeciesSubmissionProvider(
    QStringLiteral("mySpeciesSubmissionProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<SpeciesProfileRepository> profiles = c.track(speciesProfileRepositoryProvider);
        return loadAsync<std::optional<UserProfileSubmission>>(c, mySpeciesSubmissionProvider(id),
                                                               [profiles, id] { return profiles->getMySubmission(ProfileTarget::species, id); });
    });

const ProviderFamily<AsyncNotifier<std::optional<UserProfileSubmission>>, QString> myCultivarSubmissionProvider(
    QStringLiteral("myCultivarSubmissionProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<SpeciesProfileRepository> profiles = c.track(speciesProfileRepositoryProvider);
        return loadAsync<std::optional<UserProfileSubmission>>(c, myCultivarSubmissionProvider(id),
                                                               [profiles, id] { return profiles->getMySubmission(ProfileTarget::cultivar, id); });
    });

// Builds the key that resolvedProfileProvider parses back with TreeEntity::fromJson. A field that
// toJson leaves out never reaches the resolver, and changing it alone does not lead to a new
// entry.
Provider<AsyncNotifier<ResolvedSpeciesProfile>> resolvedProfileFor(const TreeEntity& tree) { return resolvedProfileProvider(toJsonText(tree.toJson())); }

// Returns at once with what is known now and registers the screen for later changes. The first
// result may therefore lack species or cultivar data; the rebuild callback is expected to lead to
// another call once they load. The callback is passed on as a copy because both watches may need
// it.
TreeDisplay watchTreeDisplay(StateContainer& c, QObject* screen, std::function<void()> rebuild, const TreeEntity& tree)
{
    // Without a species nothing is watched, and a cultivar id on the tree is not looked up either.
    if (!tree.speciesId)
        return resolveTreeDisplay(tree, std::nullopt, std::nullopt);
    // The latest value each one has, also one an error keeps; none before the first.
    std::optional<SpeciesEntity> species =
        c.watch(speciesByIdProvider(*tree.speciesId), screen, rebuild).value().value.value_or(std::nullopt);
    // Both lookups yield a nested optional: the outer one is empty until something has loaded, the
    // inner one when no row was found. Flattening them means resolveTreeDisplay sees both cases as
    // simply no data.
    std::optional<CultivarEntity> cultivar;
    if (tree.cultivarId)
        cultivar = c.watch(cultivarByIdProvider(*tree.cultivarId), screen, rebuild).value().value.value_or(std::nullopt);
    return resolveTreeDisplay(tree, species, cultivar);
}

} // namespace tallisk
