/*
 * Builds the chat repository from three tracked inputs: the session store, the sync's callback for
 * marking changes and the current user's id.
 */
#include "app/dodedov_chat/dodedov_chat_repository_provider.h"

#include "app/state/auth/auth_providers.h"
#include "app/state/auth/session_store_providers.h"
#include "utils/state/state_container.h"

#include <stdexcept>

namespace tallisk {

const Provider<std::shared_ptr<DodedovChatRepository>> dodedovChatRepositoryProvider{
    QStringLiteral("dodedovChatRepositoryProvider"), [](StateContainer& c) -> std::shared_ptr<DodedovChatRepository> {
        std::shared_ptr<SessionStore> store = c.track(dodedovChatSessionStoreProvider);
        SessionStoreDodedovChatRepository::MarkDirty markDirty = c.track(dodedovChatSyncServiceProvider);
        const std::optional<QString> user = c.track(currentUserIdProvider).value();
        // All three are checked before the moves and the dereference of user below, so the
        // repository is never built with one of them missing.
        if (!store || !markDirty || !user)
            throw std::logic_error("dodedovChatRepositoryProvider read before sign-in (no SessionStore).");
        return std::make_shared<SessionStoreDodedovChatRepository>(std::move(store), std::move(markDirty), *user);
    }};

} // namespace tallisk
