#pragma once

#include "utils/async/task.h"

#include <QtCore/QString>

#include <functional>

namespace tallisk {

class StateContainer;

// "INSTRUCTIONS.md", or a Markdown file under "rules/" (either slash).
bool isProjectInstructionPath(const QString& relativePath);

// Told after a file tool wrote or deleted a file; completes once the notice it chose is done.
using MemoryFileHook = std::function<Task<void>(QString absolutePath)>;

// A memory note goes to the project's memory service; an instructions file of the project
// folder to the project files sync; anything else is left alone. The services are those of the
// moment the hook is built.
MemoryFileHook buildMemoryWriteHook(StateContainer& container, std::function<QString()> userId, QString projectId);
MemoryFileHook buildMemoryDeleteHook(StateContainer& container, std::function<QString()> userId, QString projectId);

} // namespace tallisk
