#pragma once

#include "services/sync/dodedov_chat/dodedov_chat_repository.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

// The signed-in user's repository, rebuilt (pins forgotten) whenever the store, the sync or the
// user changes. Reading it before sign-in, or without the transcript sync, throws.
extern const Provider<std::shared_ptr<DodedovChatRepository>> dodedovChatRepositoryProvider;

} // namespace tallisk
