#pragma once

#include "app/command_bar/plus_dock.h"

#include <functional>

namespace tallisk {

class StateContainer;

// The AI chat's plus menu: "Photos" first, then what the enabled persona's domains add.
QList<CommandBarPlusAction> aiChatPlusActions(StateContainer& container, std::function<void()> onPhotos);

} // namespace tallisk
