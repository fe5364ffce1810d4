#include "plugins/shared/capability_tools.h"

#include "app/state/auth/local_database_provider.h"
#include "app/state/conversation_sources.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/shared/tools/episode_tools.h"
#include "plugins/shared/user_tables.h"
#include "utils/state/state_container.h"

namespace tallisk {

namespace {

AiToolList episodeTools(StateContainer& c, const CurrentUserIdFn& currentUser, const QString& conversationId)
{
    const bool episodesOn = c.read(userSettingsEpisodesEnabledProvider).value();
    const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
    if (!episodesOn || !enabled.contains(QStringLiteral("general_episodes")))
        return {};
    std::shared_ptr<LocalDatabase> db = c.read(localDatabaseProvider);
    std::shared_ptr<GenericSyncService> sync = c.read(genericSyncServiceProvider);
    if (!db || !sync)
        return {};
    auto repository = std::make_shared<EpisodeRepository>(db, tableReadiness(c));
    StateContainer* container = &c;
    // Read when a save runs, so the quote is checked against the turn as it stands then.
    CurrentMessagesFn messages = [container, conversationId]() -> QList<MessagePtr> {
        std::shared_ptr<ConversationSources> sources = container->read(conversationSourcesProvider);
        return sources && sources->conversationMessages ? sources->conversationMessages(conversationId) : QList<MessagePtr>{};
    };
    return {
        std::make_shared<SaveEpisodeTool>(db, sync, repository, currentUser, messages, conversationId),
        std::make_shared<QueryEpisodesTool>(repository, currentUser),
        std::make_shared<DeleteEpisodeTool>(db, sync, currentUser),
    };
}

} // namespace

AiToolList CapabilityToolBuilders::build(const QString& domainId, const QSet<CapabilityType>& capabilities, StateContainer& container,
                                         const CurrentUserIdFn& currentUser, const QString& conversationId)
{
    AiToolList tools;
    // The inventory, photo and schedule families come with their repositories; until then a
    // domain that declares them gets none of their tools.
    if (capabilities.contains(CapabilityType::episodes))
        tools += episodeTools(container, currentUser, conversationId);
    return tools;
}

} // namespace tallisk
