/*
 * Wires the inventory and schedule services into the state container. For the category counts, a
 * change notifier invalidates the provider, its builder runs again and starts a new asynchronous
 * load for the current user, and the summary line reads whatever result is held at that moment.
 * Schedule repositories are chosen by domain, with the orchard on its own adapter and the other
 * domains on one generic repository.
 */
#include "plugins/shared/capability_providers.h"

#include "app/state/async_load.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/model_providers.h"
#include "app/state/persona_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/orchard/plant_care/application/plant_care_providers.h"
#include "plugins/shared/schedule/data/generic_schedule_repository.h"
#include "plugins/shared/user_table_rows.h"
#include "plugins/shared/user_tables.h"
#include "utils/state/state_container.h"

namespace tallisk {

using CategoryCounts = std::optional<QMap<InventoryCategory, qint64>>;

namespace {

// Both parameters are by value, so they live in the coroutine frame and the repository stays alive
// while the count is pending.
Task<CategoryCounts> loadCounts(std::shared_ptr<InventoryRepository> repository, std::optional<QString> user)
{
    // No user or no repository is a normal result, not an error: the task completes with nullopt
    // instead of throwing.
    if (!user || !repository)
        co_return std::nullopt;
    auto counting = repository->categoryCounts(*user);
    co_return co_await std::move(counting);
}

} // namespace

const Provider<std::shared_ptr<InventoryRepository>> inventoryRepositoryProvider(QStringLiteral("inventoryRepositoryProvider"),
                                                                                  [](StateContainer& c) {
                                                                                      // Signed out it reads nothing and refuses writes.
                                                                                      return std::make_shared<InventoryRepository>(
                                                                                          c.track(supabaseClientProvider), c.track(localDatabaseProvider),
                                                                                          c.track(genericSyncServiceProvider), tableReadiness(c));
                                                                                  });

const Provider<std::shared_ptr<InventoryNormalizer>> inventoryNormalizerProvider(
    QStringLiteral("inventoryNormalizerProvider"), [](StateContainer& c) {
        StateContainer* container = &c;
        // The model is looked up on each call, not when the normalizer is built. The capture sits
        // in the closure and not in the coroutine frame, so the function object and the container
        // have to outlive the call.
        InventoryNormalizer::ModelSource model = [container]() -> Task<std::optional<AiModel>> {
            co_return co_await firstAsyncData(*container, smallFastModelProvider);
        };
        return std::make_shared<InventoryNormalizer>(std::move(model), c.read(supabaseClientProvider));
    });

const Provider<AsyncNotifier<CategoryCounts>> inventoryCategoryCountsProvider(
    QStringLiteral("inventoryCategoryCountsProvider"), [](StateContainer& c) {
        // The counter is a notifier held by pointer: a raise recounts.
        std::shared_ptr<Notifier<int>> changes = c.read(inventoryChangeEventProvider);
        StateContainer* container = &c;
        // The notifier is also the context object, so the connection ends by itself if the
        // notifier is destroyed.
        const QMetaObject::Connection raised = QObject::connect(changes.get(), &NotifierBase::changed, changes.get(),
                                                                [container] { container->invalidate(inventoryCategoryCountsProvider); });
        // Each build connects once. Without the disconnect, a first build and three rebuilds on
        // the same notifier would leave four connections, and one raise would invalidate four
        // times.
        c.onDispose([raised] { QObject::disconnect(raised); });
        BackendClient* client = c.track(supabaseClientProvider);
        std::shared_ptr<InventoryRepository> repository = c.read(inventoryRepositoryProvider);
        const std::optional<QString> user = backendUserId(client);
        return loadAsync<CategoryCounts>(c, inventoryCategoryCountsProvider, [repository, user] { return loadCounts(repository, user); });
    });

std::optional<QString> currentInventorySummaryLine(StateContainer& c)
{
    const AsyncValue<CategoryCounts>& counts = c.read(inventoryCategoryCountsProvider).value();
    // The value is optional twice over. Loading and failure stop at the kind test; a signed-out
    // load is data whose inner optional is empty, so it passes the first two tests and stops at
    // the third.
    if (counts.kind != AsyncValue<CategoryCounts>::Kind::data || !counts.value || !*counts.value)
        return std::nullopt;
    return inventorySummaryLine(**counts.value);
}

const Provider<std::shared_ptr<ScheduleRepository>> genericScheduleRepositoryProvider(
    QStringLiteral("genericScheduleRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<ScheduleRepository> {
        UserTableServices s = userTableServices(c, QStringLiteral("genericScheduleRepositoryProvider"), false);
        return std::make_shared<GenericScheduleRepository>(s.client, s.db, c.track(genericSyncServiceProvider), tableReadiness(c));
    });

const ProviderFamily<std::shared_ptr<ScheduleRepository>, QString> scheduleRepositoryFamily(
    QStringLiteral("scheduleRepositoryFamily"), [](StateContainer& c, const QString& domainId) -> std::shared_ptr<ScheduleRepository> {
        // The orchard keeps its tasks in its own care tables.
        if (domainId == u"orchard")
            return c.read(orchardScheduleAdapterProvider);
        // The domain id is not handed on: two domains other than the orchard get the same
        // repository, and the schedule tools carry the id themselves.
        return c.read(genericScheduleRepositoryProvider);
    });

} // namespace tallisk
