/*
 * Builds the shared tools that a domain's capabilities ask for and joins them into one list. Each
 * family has a helper that reads its services from the container and passes them to its tools.
 * Where a value must be current, such as the turn's messages or the cost accumulator, the tools
 * get a callback that reads the container when called. Those callbacks hold the container's
 * address, so it must outlive the tools.
 */
#include "plugins/shared/capability_tools.h"

#include "app/state/auth/local_database_provider.h"
#include "app/state/conversation/conversation_sources.h"
#include "app/state/sync/sync_providers.h"
#include "app/chat_session/photo_providers.h"
#include "app/state/small_fast_providers.h"
#include "plugins/orchard/plant_library/application/plant_library_providers.h"
#include "plugins/orchard/tools/tree_ref.h"
#include "plugins/shared/capability_providers.h"
#include "plugins/shared/tools/episode_tools.h"
#include "plugins/shared/tools/inventory_tools.h"
#include "plugins/shared/tools/photo_tools.h"
#include "plugins/shared/tools/schedule_tools.h"
#include "utils/failures.h"
#include "plugins/shared/user_tables.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

AiToolList episodeTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId)
{
    const bool episodesOn = c.read(userSettingsEpisodesEnabledProvider).value();
    const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
    // Both switches are needed: the episodes setting and the feature id. With either missing the
    // family is empty and the database provider is not read.
    if (!episodesOn || !enabled.contains(QStringLiteral("general_episodes")))
        return {};
    std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
    std::shared_ptr<GenericSyncService> sync = c.read(genericSyncServiceProvider);
    if (!db || !sync)
        return {};
    // Saving and querying share this repository; the delete tool is given the database and the
    // sync service instead.
    auto repository = std::make_shared<EpisodeRepository>(db, tableReadiness(c));
    StateContainer* container = &c;
    // Read when a save runs, so the quote is checked against the turn as it stands then.
    CurrentMessagesFn messages = [container, conversationId]() -> QList<MessagePtr> {
        std::shared_ptr<ConversationSources> sources = container->read(conversationSourcesProvider);
        // Missing sources or an unset callback give an empty message list instead of a failure.
        return sources && sources->conversationMessages ? sources->conversationMessages(conversationId) : QList<MessagePtr>{};
    };
    return {
        std::make_shared<SaveEpisodeTool>(db, sync, repository, currentUser, messages, conversationId),
        std::make_shared<QueryEpisodesTool>(repository, currentUser),
        std::make_shared<DeleteEpisodeTool>(db, sync, currentUser),
    };
}

AiToolList inventoryTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId)
{
    std::shared_ptr<InventoryRepository> repository = c.read(inventoryRepositoryProvider);
    std::shared_ptr<InventoryNormalizer> normalizer = c.read(inventoryNormalizerProvider);
    StateContainer* container = &c;
    // Looked up by conversation on each call, so the callback does not hold on to one accumulator.
    CostAccumulatorFn cost = [container, conversationId] { return container->read(sessionCostAccumulatorProvider(conversationId)); };
    return {
        std::make_shared<AddInventoryItemTool>(repository, currentUser, normalizer, cost),
        std::make_shared<QueryInventoryTool>(repository, currentUser),
        std::make_shared<UpdateInventoryItemTool>(repository, currentUser),
        std::make_shared<DeleteInventoryItemTool>(repository, currentUser),
    };
}

AiToolList photoTools(StateContainer& c)
{
    // A null repository is thrown as an error here, while the episode family returns an empty list
    // when a service is missing. The exception leaves build(), so the families already added are
    // not returned either.
    std::shared_ptr<PhotoRepository> photos = c.read(photoRepositoryProvider);
    if (!photos)
        throw StateError(QStringLiteral("photoRepositoryProvider read before sign-in."));
    // The cards name the plant as the user sees it in the library.
    std::shared_ptr<TreeRepository> trees = c.read(treeRepositoryProvider);
    std::shared_ptr<SpeciesRepository> species = c.read(speciesRepositoryProvider);
    // Captures the repositories by value, so both photo tools keep them alive; the id is taken by
    // value so that it can be moved on.
    PhotoOwnerNameFn plantName = [trees, species](QString treeId) { return storedTreeShownRef(trees, species, std::move(treeId)); };
    return {std::make_shared<DeletePhotoTool>(photos, plantName), std::make_shared<DeleteAllPhotosForTreeTool>(photos, plantName)};
}

AiToolList scheduleTools(StateContainer& c, const QString& domainId)
{
    // Tested before the repository is read, because reading the generic one fails while signed
    // out; with the feature off that read does not happen.
    if (!c.read(userSettingsEnabledFeatureIdsProvider).value().contains(QStringLiteral("schedules")))
        return {};
    std::shared_ptr<ScheduleRepository> repository = c.read(scheduleRepositoryFamily(domainId));
    return {
        std::make_shared<CreateScheduleTaskTool>(domainId, repository),
        std::make_shared<ListScheduleTasksTool>(domainId, repository),
        std::make_shared<CompleteScheduleTaskTool>(domainId, repository),
        std::make_shared<ArchiveScheduleTaskTool>(domainId, repository),
    };
}

} // namespace

AiToolList CapabilityToolBuilders::build(const QString& domainId, const QSet<CapabilityType>& capabilities, StateContainer& container,
                                         const CurrentUserIdFn& currentUser, const QString& conversationId)
{
    // The order comes from the tests below, not from the set, whose iteration order is
    // unspecified. With inventory and schedule requested and the schedules feature on, the list
    // holds four inventory tools followed by four schedule tools.
    AiToolList tools;
    if (capabilities.contains(CapabilityType::inventory))
        tools += inventoryTools(container, currentUser, conversationId);
    if (capabilities.contains(CapabilityType::photo))
        tools += photoTools(container);
    if (capabilities.contains(CapabilityType::episodes))
        tools += episodeTools(container, currentUser, conversationId);
    if (capabilities.contains(CapabilityType::schedule))
        tools += scheduleTools(container, domainId);
    return tools;
}

} // namespace tallisk
