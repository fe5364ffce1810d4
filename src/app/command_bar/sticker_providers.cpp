/*
 * Joins the user's id, local database, sync service, backend client and an image cache into the
 * favourites controller, or yields null when one of the inputs is absent.
 */
#include "app/command_bar/sticker_providers.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/local_database_provider.h"
#include "app/state/sync/sync_providers.h"
#include "utils/state/state_container.h"

namespace tallisk {

const Provider<std::shared_ptr<ChatStickerFavoritesController>> chatStickerFavoritesControllerProvider(
    QStringLiteral("chatStickerFavoritesControllerProvider"), [](StateContainer& c) -> std::shared_ptr<ChatStickerFavoritesController> {
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        std::shared_ptr<LocalDatabase> db = c.track(localDatabaseProvider);
        std::shared_ptr<GenericSyncService> sync = c.track(genericSyncServiceProvider);
        // Read, not tracked: a change of the client alone does not rebuild the controller.
        BackendClient* client = c.read(supabaseClientProvider);
        // An empty user id counts as signed out, like none at all.
        if (!user || user->isEmpty() || !db || !sync || !client)
            return nullptr;
        auto cache = std::make_shared<StickerMediaCache>(StickerMediaCache::rootFor(*user), backendDownloader(client));
        auto store = std::make_shared<SyncedStickerFavoritesStore>(std::move(db), std::move(sync), client, std::move(cache));
        return std::make_shared<ChatStickerFavoritesController>(*user, std::move(store));
    });

} // namespace tallisk
