/*
 * Assembles the services an episode extractor needs, or gives null when a setting, the database or
 * the sync service is missing. Chat clients are awaited last and may be absent.
 */
#include "plugins/shared/episode_extraction.h"

#include "app/state/auth/local_database_provider.h"
#include "app/state/permission_context_providers.h"
#include "app/state/small_fast_providers.h"
#include "app/state/sync/sync_providers.h"
#include "plugins/shared/user_tables.h"
#include "utils/state/async_value.h"
#include "utils/state/state_container.h"

namespace tallisk {

Task<std::shared_ptr<EpisodeExtractor>> buildEpisodeExtractor(StateContainer& c, QString conversationId, ResolvedProject project,
                                                              CurrentUserIdFn currentUser, EpisodeExtractor::SharedPrefix sharedPrefix)
{
    const bool episodesOn = c.read(userSettingsEpisodesEnabledProvider).value();
    const QStringList enabled = c.read(userSettingsEnabledFeatureIdsProvider).value();
    if (!episodesOn || !enabled.contains(QStringLiteral("general_episodes")))
        co_return nullptr;
    EpisodeExtractor::Inputs in;
    in.db = c.read(localDatabaseProvider);
    in.sync = c.read(genericSyncServiceProvider);
    if (!in.db || !in.sync)
        co_return nullptr;
    in.repository = std::make_shared<EpisodeRepository>(in.db, tableReadiness(c));
    in.sharedPrefix = std::move(sharedPrefix);
    in.currentUser = std::move(currentUser);
    in.cost = c.read(sessionCostAccumulatorProvider(conversationId));
    in.conversationId = conversationId;
    // Built anew on each call, so the permissions are those of that moment. The id and project are
    // copied, but the container is held by address and must outlive the extractor.
    in.permissionContext = [container = &c, conversationId, project]() -> std::optional<QvPermissionContext> {
        return buildSessionPermissionContext(*container, conversationId, project);
    };
    // A failed lookup leaves in.clients as it was default-constructed and the extractor is still
    // returned, so callers must not take a non-null result as proof of a model.
    try {
        Task<ChatClients> clients = firstAsyncData(c, smallFastChatClientsProvider);
        in.clients = co_await std::move(clients);
    } catch (...) {
        // Without an auxiliary model the extractor simply makes no call.
    }
    co_return std::make_shared<EpisodeExtractor>(std::move(in));
}

} // namespace tallisk
