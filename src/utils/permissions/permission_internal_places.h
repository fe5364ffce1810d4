#pragma once

#include <QtCore/QString>

#include <functional>

namespace tallisk {

// Places the agent keeps its own notes in; writes there need no question.
struct PermissionInternalPlaces {
    std::function<bool(const QString& path)> isMemoryNote;
    std::function<bool(const QString& path)> isAgentMemoryPath;
};

// The signed-in user's note places: the memory notes of their projects and their agent memory
// folders, under their own folder of the app-data root. Nobody signed in (an empty id): none.
PermissionInternalPlaces userInternalPlaces(std::function<QString()> userId);

} // namespace tallisk
