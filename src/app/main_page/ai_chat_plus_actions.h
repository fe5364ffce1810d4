#pragma once

#include "app/command_bar/plus_dock.h"

#include <functional>

class QWidget;

namespace tallisk {

class StateContainer;

// The AI chat's plus menu: "Photos" first, then what the enabled features add ("Plants" with the
// plant library, whose photos go to the active conversation while screen is shown).
QList<CommandBarPlusAction> aiChatPlusActions(StateContainer& container, std::function<void()> onPhotos, QWidget* screen = nullptr);

} // namespace tallisk
