#pragma once

#include "app/command_bar/chat_sticker_favorites.h"
#include "utils/state/provider.h"

#include <memory>

namespace tallisk {

// The signed-in user's favourite stickers: none without a user, a local database or a sync
// service. Rebuilt when one of them changes.
extern const Provider<std::shared_ptr<ChatStickerFavoritesController>> chatStickerFavoritesControllerProvider;

} // namespace tallisk
