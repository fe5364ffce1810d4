#pragma once

#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

enum class ToolCategory { search, read, lsp, list, bash, write, browser, memoryWrite, memoryRead, memorySearch, memoryDelete, meta };

ToolCategory toolCategory(const QString& toolName, const Json& arguments);
// "read 3 files", "Searching for 1 pattern"; "" for a count of 0 and for meta tools.
QString categoryToolLabel(int count, ToolCategory category, bool running);

// While the "memory_detail_ui" flag is on, memory calls show as the ordinary tools they are.
// The composition root installs the flag's reader; without one the flag reads as off.
void setMemoryDetailUiFlagReader(std::function<bool()> reader);

bool isMemoryWriteOrEdit(const QString& toolName, const Json& arguments);
bool isMemoryDelete(const QString& toolName, const Json& arguments);
bool isMemoryRead(const QString& toolName, const Json& arguments);
bool isMemorySearch(const QString& toolName, const Json& arguments);

// Memory note: a ".md" file (any letter case) other than MEMORY.md directly in "memory/" or
// "projects/<id>/memory/" (either slash). With a user id the note must lie in that user's
// folder, "user_<id>/projects/<id>/memory/", and a bare "memory/" does not count.
bool isMemoryNotePath(const QString& path, const std::optional<QString>& userId = std::nullopt);
// A path inside an "agent-memory" or "agent-memory-local" folder.
bool isAgentMemoryPath(const QString& path);
// A path inside (or naming) a memory folder as memory notes place it.
bool isInMemoryFolder(const QString& path);

} // namespace tallisk
