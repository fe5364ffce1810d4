/*
 * Wires the pest data layer into the state container: a repository, a vision service, and families
 * of loads and live lists built on that repository. Each family takes the repository with track
 * rather than read, which ties it to the repository provider. One-off lookups go through
 * loadAsync, while a tree's reports and alerts are LocalListWatch objects that get a readiness
 * step first and a watch on the repository second.
 */
#include "plugins/orchard/pest_control/application/pest_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/model_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/orchard/plant_library/application/local_list_watch_impl.h"
#include "plugins/shared/user_tables.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/global_sync_controller.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<std::shared_ptr<PestRepository>> pestRepositoryProvider(QStringLiteral("pestRepositoryProvider"), [](StateContainer& c) {
    UserTableServices s = userTableServices(c, QStringLiteral("pestRepositoryProvider"), true);
    return std::make_shared<PestRepository>(s.client, s.db, s.sync);
});

const Provider<std::shared_ptr<PestVisionService>> pestVisionServiceProvider(QStringLiteral("pestVisionServiceProvider"), [](StateContainer& c) {
    StateContainer* container = &c;
    // The lookup runs when the source is called, not when the service is built. The coroutine
    // reaches the container through a raw pointer, so the container has to outlive any
    // identification still running.
    AuxModelSource model = [container]() -> Task<std::optional<AiModel>> { co_return co_await firstAsyncData(*container, smallFastModelProvider); };
    // Identification belongs to no conversation: its usage goes to one process-wide total.
    static const std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    return std::make_shared<PestVisionService>(std::move(model), c.read(supabaseClientProvider), cost);
});

const ProviderFamily<AsyncNotifier<QList<PestEntity>>, QString> pestsProvider(QStringLiteral("pestsProvider"), [](StateContainer& c, const QString& query) {
    std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
    // The family passes its own member for this query to loadAsync, and the loader holds the
    // repository by shared_ptr, so the repository stays alive until the load ends.
    return loadAsync<QList<PestEntity>>(c, pestsProvider(query), [repository, query] { return repository->listPests(query); });
});

const ProviderFamily<AsyncNotifier<std::optional<PestEntity>>, QString> pestByIdProvider(
    QStringLiteral("pestByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
        return loadAsync<std::optional<PestEntity>>(c, pestByIdProvider(id), [repository, id] { return repository->getPest(id); });
    });

const ProviderFamily<AsyncNotifier<std::optional<PestTreatmentEntity>>, QString> treatmentByIdProvider(
    QStringLiteral("treatmentByIdProvider"), [](StateContainer& c, const QString& id) {
        std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
        return loadAsync<std::optional<PestTreatmentEntity>>(c, treatmentByIdProvider(id), [repository, id] { return repository->getTreatment(id); });
    });

std::size_t SpeciesPestsKeyHash::operator()(const SpeciesPestsKey& key) const
{
    // A missing cultivar adds 0 and a present one adds its hash plus 1, so a cultivar that hashes
    // to 0 still differs from none: with a species hash of 10 that is 311 against 310.
    return qHash(key.speciesId) * 31 + (key.cultivarId ? qHash(*key.cultivarId) + 1 : 0);
}

const ProviderFamily<AsyncNotifier<QList<SpeciesPestEntity>>, SpeciesPestsKey, SpeciesPestsKeyHash> speciesPestsProvider(
    QStringLiteral("speciesPestsProvider"), [](StateContainer& c, const SpeciesPestsKey& key) {
        std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
        return loadAsync<QList<SpeciesPestEntity>>(c, speciesPestsProvider(key),
                                                   [repository, key] { return repository->listSpeciesPests(key.speciesId, key.cultivarId); });
    });

// The member definitions come from local_list_watch_impl.h, so these instantiations let code that
// includes only local_list_watch.h link against both list types.
template class LocalListWatch<PestReportEntity>;
template class LocalListWatch<PestAlertEntity>;

const ProviderFamily<LocalListWatch<PestReportEntity>, QString> reportsForTreeProvider(
    QStringLiteral("reportsForTreeProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
        subscribeToDomain(c, SyncDomain::generic);
        return LocalListWatch<PestReportEntity>(tableReadiness(c), kPestReportsTable, [repository, treeId](auto onList, auto onError) {
            return repository->watchReportsForTree(treeId, std::move(onList), std::move(onError));
        });
    });

const ProviderFamily<LocalListWatch<PestAlertEntity>, QString> alertsForTreeProvider(
    QStringLiteral("alertsForTreeProvider"), [](StateContainer& c, const QString& treeId) {
        std::shared_ptr<PestRepository> repository = c.track(pestRepositoryProvider);
        StateContainer* container = &c;
        // Alerts arrive with the dictionary, not with the generic domain the reports use, so this
        // step waits for the dictionary domain. Without a controller it finishes at once and the
        // watch starts on what is stored locally.
        auto ready = [container]() -> Task<void> {
            std::shared_ptr<GlobalSyncController> controller = container->read(globalSyncControllerProvider);
            if (!controller)
                co_return;
            auto readying = controller->ensureDomainReady(SyncDomain::dictionary);
            co_await std::move(readying);
        };
        // The policy is given explicitly so that alerts already stored show even when the
        // dictionary does not become ready; the reports watch leaves that argument out.
        return LocalListWatch<PestAlertEntity>(ready, ListIfNotReady::showLocalRows, [repository, treeId](auto onList, auto onError) {
            return repository->watchAlertsForTree(treeId, std::move(onList), std::move(onError));
        });
    });

} // namespace tallisk
