#pragma once

#include "keybindings/app_edit_intent.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

// What a menu renderer gets from the host besides the tree.
struct AppMenuCallbacks {
    std::function<void(const QString& commandId, const std::optional<Json>& args)> runCommand;
    std::function<void(AppEditIntent intent)> runIntent;
    std::function<void()> onMenuOpened;
    std::function<void()> onMenuClosed;
};

} // namespace tallisk
