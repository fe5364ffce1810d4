#pragma once

#include "memdir/memory_paths.h"
#include "utils/json.h"

#include <QtCore/QString>

#include <functional>
#include <optional>

namespace tallisk {

enum class ToolCategory { search, read, lsp, list, bash, write, browser, memoryWrite, memoryRead, memorySearch, memoryDelete, meta };

ToolCategory toolCategory(const QString& toolName, const Json& arguments);
// "read 3 files", "Searching for 1 pattern", in the catalog's language; "" for a count of 0
// and for meta tools.
QString categoryToolLabel(int count, ToolCategory category, bool running);
// "rejected 1 bash command": calls that a permission answer or a hook refused, so never ran.
QString rejectedToolLabel(int count, ToolCategory category);

// While the "memory_detail_ui" flag is on, memory calls show as the ordinary tools they are.
// The composition root installs the flag's reader; without one the flag reads as off.
void setMemoryDetailUiFlagReader(std::function<bool()> reader);

bool isMemoryWriteOrEdit(const QString& toolName, const Json& arguments);
bool isMemoryDelete(const QString& toolName, const Json& arguments);
bool isMemoryRead(const QString& toolName, const Json& arguments);
bool isMemorySearch(const QString& toolName, const Json& arguments);

// A path inside an "agent-memory" or "agent-memory-local" folder.
bool isAgentMemoryPath(const QString& path);

} // namespace tallisk
