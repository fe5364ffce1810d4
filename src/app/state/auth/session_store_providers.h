#pragma once

#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

class SecureStore;
class SessionCleanup;
class SessionMetadataCache;
class SessionStore;

// The application's secure store (applicationSecureStore()); the session store keeps the
// installation id there.
SecureStore& processSecureStoreOrMemory();

// The signed-in user's metadata rows in local.db; null while nobody is signed in.
extern const Provider<std::shared_ptr<SessionMetadataCache>> dodedovChatSessionMetadataCacheProvider;
// The signed-in user's transcripts; null while nobody is signed in.
extern const Provider<std::shared_ptr<SessionStore>> dodedovChatSessionStoreProvider;
// The signed-in user's transcript clean-up (30 days, the system clock); null while nobody is.
extern const Provider<std::shared_ptr<SessionCleanup>> dodedovChatSessionCleanupProvider;
// How a changed transcript is handed to the transcript sync; empty while there is none.
extern const Provider<SessionStoreDodedovChatRepository::MarkDirty> dodedovChatSyncServiceProvider;

} // namespace tallisk
