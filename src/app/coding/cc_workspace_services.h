#pragma once

class QObject;

namespace tallisk {

class StateContainer;

// Keeps the process-wide workspace services on the active project while owner lives: the file
// watcher on its root and the folders of open files outside it, a warm file index, the icon
// registry, and moves open tabs along with undone or redone explorer moves (the undo history
// itself is kept across project switches).
void attachWorkspaceServices(StateContainer& container, QObject* owner);

} // namespace tallisk
