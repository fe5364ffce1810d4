#pragma once

#include "utils/async/task.h"

#include <QtCore/QStringList>

#include <functional>

namespace tallisk {

// Cut is a copy that also removes the selection.
enum class AppEditIntent { undo, redo, cut, copy, paste, selectAll };

// Routes an edit command to the explorer's undo history, the active editor's target or the
// focused control's own action.
void dispatchAppEditIntent(AppEditIntent intent);

struct AppEditExplorerUndo {
    std::function<bool(bool redo)> canHandle;
    // The error texts of the step; empty on success.
    std::function<Task<QStringList>(bool redo)> perform;
};

// One slot, replaced by each registration; the returned operation empties it only while it
// still holds this registration.
[[nodiscard]] std::function<void()> registerAppEditExplorerUndo(AppEditExplorerUndo registration);

} // namespace tallisk
